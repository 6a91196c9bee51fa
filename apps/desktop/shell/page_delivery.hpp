#pragma once
// Channel messages on their way to the window's page. Engine threads queue
// them; the main loop takes all that queued since its last turn as one script
// for the page, so a burst of stream events costs one script, not one each.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace plexa::shell {

class PageDelivery {
 public:
  // Queues one message (one JSON text) of a channel of page `page`. Answers
  // true when nothing was waiting, i.e. when the caller has to have the main
  // loop take the queue; later messages join the same script until then.
  bool push(std::uint64_t page, std::uint32_t channel, std::string_view json_text);

  // What waits for `page`, in the order it was queued, as one call of the
  // page bridge's deliver hook; empty when nothing waits. Messages queued for
  // any other page are dropped: the page they were for has gone.
  std::string take_script(std::uint64_t page);

 private:
  std::mutex mu_;
  std::uint64_t page_ = 0;
  std::string batch_;  // "[id,\"text\"]," per message
};

}  // namespace plexa::shell
