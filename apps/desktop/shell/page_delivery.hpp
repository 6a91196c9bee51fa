#pragma once
// Channel messages on their way to the window's page. Engine threads queue
// them; the main loop takes all that queued since its last turn as one script
// for the page, so a burst of stream events costs one script, not one each.
//
// One script at a time is with the page: what comes while the page runs it
// waits here and goes as the next script once the page is done. Scripts
// handed over faster than the page runs them would pile up in the page's
// process, and the last event of a stream (and the answer to a Stop, which
// travels behind them) would reach the page only when the pile is worked off.
//
// A stream's end is the one exception: what waits goes at once beside the
// script the page runs. The page runs scripts in the order they were handed
// over, so it takes the end right after the one it is busy with; waiting for
// the page to report back first cost a round trip, and often a whole frame
// the page drew in between, after the model's last byte.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace plexa::shell {

class PageDelivery {
 public:
  // The message (one JSON text) that carries a run of text pieces of one
  // kind as one.
  using PieceMessage = std::function<std::string(std::uint8_t kind, std::string_view text)>;

  PageDelivery() = default;
  explicit PageDelivery(PieceMessage piece_message) : piece_message_(std::move(piece_message)) {}

  // What the caller has to ask of the main loop after a call.
  enum class Take {
    None,   // a take is asked for already, or the page's script will ask for it
    Paced,  // a take, at the pace of the page's frames
    Now,    // a take on the loop's next turn: a stream ended
  };

  // Queues one message (one JSON text) of a channel of page `page`.
  Take push(std::uint64_t page, std::uint32_t channel, std::string_view json_text);

  // Queues a piece of text (an answer's or a thought's next words) of a
  // channel of page `page`, whose own message is `json_text`. Pieces of one
  // kind that follow one another on one channel while they wait go as one
  // message (piece_message of their kind and joined text): a model that sends
  // its answer at once would cost the page a message per word. Without
  // piece_message, a piece goes as its own message.
  Take push_piece(std::uint64_t page, std::uint32_t channel, std::uint8_t kind, std::string_view text,
                  std::string_view json_text);

  // A channel has sent its last message: what waits goes at once instead of
  // at the next frame.
  Take channel_ended();

  // What waits for `page`, in the order it was queued, as one call of the
  // page bridge's deliver hook; empty when nothing waits or the page is
  // still busy: with a script, unless a stream's end waits and that script
  // is the only one. A script handed over is with the page until `finished`
  // with its ticket. Messages queued for any other page are dropped: the page
  // they were for has gone.
  std::string take_script(std::uint64_t page, std::uint64_t* ticket = nullptr);

  // The page is done with the script of `ticket` (or has been given up on).
  // A ticket that is not one with the page changes nothing.
  Take finished(std::uint64_t ticket);

 private:
  // A take may hand a script over now (the lock is held).
  bool may_take() const;
  // What the caller asks of the main loop after queueing (the lock is held).
  Take after_push();
  // Puts the waiting pieces in the batch as their message (the lock is held).
  void close_pieces();
  void append(std::uint32_t channel, std::string_view json_text);
  void switch_page(std::uint64_t page);

  std::mutex mu_;
  std::uint64_t page_ = 0;
  std::string batch_;  // "[id,\"text\"]," per message
  PieceMessage piece_message_;
  std::string pieces_;              // the joined text of the pieces that wait, after the batch
  std::uint32_t pieces_channel_ = 0;
  std::uint8_t pieces_kind_ = 0;
  bool has_pieces_ = false;
  bool asked_ = false;              // a take is asked of the main loop
  std::uint64_t with_page_[2] = {};  // tickets of the scripts the page has, oldest first
  std::size_t in_flight_ = 0;        // how many of them
  std::uint64_t next_ticket_ = 1;
  bool ended_ = false;              // a stream ended since the last script
};

}  // namespace plexa::shell
