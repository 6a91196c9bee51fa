#pragma once
// The boundary between a page transport (the window's script bridge, the
// loopback test bridge) and the command layer. A transport hands over a
// command name, its JSON arguments and a way to open the page's channels;
// the command answers once with JSON text or an error text.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace plexa::commands {

// What a piece of streamed text adds to: the answer, or the model's thinking.
enum class PieceKind : std::uint8_t { Answer, Thinking };

// A channel to the page. Messages are JSON texts delivered in order. send
// fails once the page is gone (reloaded, closed, or the channel dropped).
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(const std::string& json_text) = 0;
  // A message (json_text) that only adds `piece` to the text of the one
  // before it of its kind: an answer's or a thought's next words. A channel
  // may join such messages of one kind while they wait for the page.
  virtual bool send_piece(const std::string& json_text, const std::string& piece, PieceKind kind) {
    (void)piece;
    (void)kind;
    return send(json_text);
  }
  // Nothing more follows on this channel: what waits for the page may go at
  // once instead of with the next batch.
  virtual void end() {}
};

// Opens the channel that the page named "__CHANNEL__:<id>" in the arguments.
using ChannelOpener = std::function<std::shared_ptr<Channel>(std::uint32_t id)>;

// The command's answer: JSON text ("null" when there is nothing), or the
// error whose text rejects the page's call.
using Reply = std::function<void(base::Result<std::string>)>;

struct CallContext {
  ChannelOpener open_channel;
  // Distinguishes pages: a reload gets a new one, so the streams of one page
  // are never confused with those of the next.
  std::uint64_t page_id = 0;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // May answer on any thread; transports move the answer to where the page
  // lives.
  virtual void dispatch(const std::string& name, const nlohmann::json& args, const CallContext& ctx,
                        Reply reply) = 0;
  // The page behind page_id is gone: its channels are closed and its
  // streams stop as a cancel stops them.
  virtual void page_closed(std::uint64_t page_id) {}
  // The program is ending: every running stream ends as a cancel ends it,
  // and this returns once their threads are done, or after `limit`; false
  // when something still ran at the limit.
  virtual bool shutdown(std::chrono::milliseconds limit) { return true; }
};

}  // namespace plexa::commands
