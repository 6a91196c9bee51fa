#pragma once
// Running streams: each send or rerun runs its engine task on a thread of its
// own and a forwarder on another, joined by a bounded queue of 512 events.
// The registry maps (page, stream id) to the task's abort handle, so a page
// that numbers its streams from 1 again after a reload never replaces, and
// never loses the means to stop, a stream of another page load.
//
// Locking: the registry's mutex is held for one insertion, one removal or one
// cancellation, never while an event is sent or a task is waited for.

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <vector>

#include "base/error.hpp"
#include "base/task.hpp"
#include "commands/dispatcher.hpp"
#include "engine/engine.hpp"

namespace plexa::commands {

struct StreamKey {
  std::uint64_t page = 0;
  std::uint32_t id = 0;
  auto operator<=>(const StreamKey&) const = default;
};

class StreamRegistry {
 public:
  // Registers a stream; the returned ticket lets its forwarder remove exactly
  // this registration later.
  std::uint64_t insert(StreamKey key, base::AbortHandle handle);
  // Removes this registration only (a newer stream under the same key stays).
  void remove(StreamKey key, std::uint64_t ticket);
  // Stops every stream registered under the key; false when there was none.
  bool cancel(StreamKey key);
  // Stops this registration only, as a cancel would: its page can no longer
  // take what it says.
  void cancel(StreamKey key, std::uint64_t ticket);
  // Stops every stream of a page that has gone, and every one that a late
  // command of that page starts afterwards.
  void cancel_page(std::uint64_t page);
  // Stops every stream, as the program ends; so is every stream inserted
  // afterwards.
  void cancel_all();
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t ticket;
    base::AbortHandle handle;
  };
  mutable std::mutex mu_;
  std::map<StreamKey, std::vector<Entry>> entries_;
  std::uint64_t next_ticket_ = 1;
  bool closed_ = false;
  std::set<std::uint64_t> closed_pages_;  // a few per reload of the page
};

// Counts the stream threads still running, so shutdown and tests can wait
// for them.
class ThreadCount {
 public:
  void add();
  void done();
  // True when all finished within the time.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
};

// What runs inside a stream. It gets its own copy of the event sender; a
// failure it returns is logged, and when the page got no closing event it
// gets one error event.
using EngineTask =
    std::function<base::Status(engine::Engine&, const engine::EventSender& events, std::stop_token stop)>;

struct StreamContext {
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<StreamRegistry> registry;
  std::shared_ptr<ThreadCount> threads;
};

// Registers the stream, starts the engine task and the forwarder, and
// returns without waiting for either. Fails, with nothing left running,
// when no thread can be started for them.
base::Status start_stream(const StreamContext& ctx, StreamKey key, std::shared_ptr<Channel> channel,
                          EngineTask task);

// Carries every event to the page in order until the queue is closed and
// drained or the channel fails. When the engine side ended with `failure` and
// no `done` or `error` reached the page, sends one `error` event with it.
// When the channel fails, `page_gone` runs while the queue is still open, so
// the turn is stopped before any send of it can fail: a turn that only saw
// its queue close would keep the answer cut where the page left, as if whole.
struct StreamEnd {
  std::mutex mu;
  std::optional<std::string> failure;
};
void forward_stream_events(base::Receiver<store::StreamEvent> events, Channel& channel, StreamEnd& end,
                           const std::function<void()>& page_gone = {});

}  // namespace plexa::commands
