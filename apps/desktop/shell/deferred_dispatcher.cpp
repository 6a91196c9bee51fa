#include "shell/deferred_dispatcher.hpp"

namespace plexa::shell {

void DeferredDispatcher::dispatch(const std::string& name, const nlohmann::json& args,
                                  const commands::CallContext& ctx, commands::Reply reply) {
  std::shared_ptr<commands::Dispatcher> backend;
  {
    std::lock_guard lock(mu_);
    if (!backend_) {
      waiting_.emplace_back(Call{name, args, ctx, std::move(reply)});
      return;
    }
    backend = backend_;
  }
  backend->dispatch(name, args, ctx, std::move(reply));
}

void DeferredDispatcher::page_closed(std::uint64_t page_id) {
  std::shared_ptr<commands::Dispatcher> backend;
  {
    std::lock_guard lock(mu_);
    if (!backend_) {
      waiting_.emplace_back(PageClosed{page_id});
      return;
    }
    backend = backend_;
  }
  backend->page_closed(page_id);
}

bool DeferredDispatcher::shutdown(std::chrono::milliseconds limit) {
  std::shared_ptr<commands::Dispatcher> backend;
  {
    std::lock_guard lock(mu_);
    backend = backend_;
  }
  // Without a backend no stream ever started.
  return backend ? backend->shutdown(limit) : true;
}

void DeferredDispatcher::open(std::shared_ptr<commands::Dispatcher> backend) {
  if (!backend) return;
  std::lock_guard handover(handover_mu_);
  // Calls keep queueing while a batch is handed over; the backend takes
  // them directly only once the queue is seen empty, so none overtakes one
  // that waited.
  for (;;) {
    std::vector<Waiting> batch;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        backend_ = backend;
        return;
      }
      batch.swap(waiting_);
    }
    for (auto& item : batch) {
      if (auto* call = std::get_if<Call>(&item))
        backend->dispatch(call->name, call->args, call->ctx, std::move(call->reply));
      else
        backend->page_closed(std::get<PageClosed>(item).page_id);
    }
  }
}

}  // namespace plexa::shell
