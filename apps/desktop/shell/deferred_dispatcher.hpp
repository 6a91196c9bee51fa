#pragma once
// Stands in for the command layer while the backend opens. Commands and page
// ends that arrive before then wait, and are handed to the backend in their
// order once it is there; afterwards everything goes straight through. So the
// page can start before the engine is open, and every command it sends still
// finds the engine.

#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "commands/dispatcher.hpp"

namespace plexa::shell {

class DeferredDispatcher final : public commands::Dispatcher {
 public:
  void dispatch(const std::string& name, const nlohmann::json& args, const commands::CallContext& ctx,
                commands::Reply reply) override;
  void page_closed(std::uint64_t page_id) override;
  bool shutdown(std::chrono::milliseconds limit) override;

  // Hands over what waited, in order, then forwards everything to `backend`.
  // Called once; calls racing with it still keep their order.
  void open(std::shared_ptr<commands::Dispatcher> backend);

 private:
  struct Call {
    std::string name;
    nlohmann::json args;
    commands::CallContext ctx;
    commands::Reply reply;
  };
  struct PageClosed {
    std::uint64_t page_id;
  };
  using Waiting = std::variant<Call, PageClosed>;

  std::mutex mu_;
  std::shared_ptr<commands::Dispatcher> backend_;  // set once the queue is empty
  std::vector<Waiting> waiting_;
  std::mutex handover_mu_;  // one hand-over at a time
};

}  // namespace plexa::shell
