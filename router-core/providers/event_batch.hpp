#pragma once
// The events a streaming client decodes from what has arrived leave for the
// engine together: one hand-off and one wake-up of the engine's reader per
// wait for the network, where sending each delta by itself cost a thread
// switch per delta. The events, and their order, are exactly those that
// one-by-one sends would give.

#include <stop_token>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "providers/provider.hpp"
#include "providers/sse.hpp"

namespace plexa::providers {

class EventBatch {
 public:
  EventBatch(EventSender& events, std::stop_token stop) : events_(events), stop_(std::move(stop)) {}

  // Queues an event; false once the receiver is known to be gone, where a
  // send would have failed. A long run of what has already arrived leaves in
  // parts of half the queue, so the engine starts on it while the rest is
  // decoded.
  bool push(store::StreamEvent&& event) {
    if (gone_) return false;
    pending_.push_back(std::move(event));
    if (pending_.size() >= kMostHeld) return flush();
    return true;
  }

  // Hands the queued events over (waiting while the queue is full); false
  // when the receiver is gone or the chat was stopped.
  bool flush() {
    if (gone_) return false;
    if (!pending_.empty() && !events_.send_all(pending_, stop_)) gone_ = true;
    return !gone_;
  }

  // Called before each line: the queued events leave before the reader waits
  // for the network, so nothing decoded is held back while the server is
  // silent. False as for flush().
  bool before_line(sse::LineReader& reader) { return reader.line_ready() || flush(); }

  // The chat's result once its stream loop has ended: the queued events leave
  // first, and when nobody receives any more the chat ends with success, as
  // it did at the first failed send (the engine had stopped listening before
  // any later error could matter).
  base::Status finish(base::Status status) {
    if (!flush()) return base::ok();
    return status;
  }

 private:
  static constexpr std::size_t kMostHeld = base::kStreamQueueCapacity / 2;
  EventSender& events_;
  std::stop_token stop_;
  std::vector<store::StreamEvent> pending_;
  bool gone_ = false;
};

}  // namespace plexa::providers
