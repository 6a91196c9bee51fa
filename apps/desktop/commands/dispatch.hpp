#pragma once
// The dispatcher behind every page transport: matches the name exactly and
// runs the command on a thread of its own, never on the caller's thread.
// Commands never wait for each other: a `cancel_stream` or an `approve`
// starts at once however many slow listings or handshakes are in flight
// (see base/worker_pool.hpp for the bound).

#include <atomic>
#include <chrono>
#include <memory>

#include "base/worker_pool.hpp"
#include "commands/app_state.hpp"
#include "commands/dispatcher.hpp"

namespace plexa::commands {

class CommandDispatcher final : public Dispatcher {
 public:
  // Far more than a page keeps in flight; calls past it wait for a thread.
  static constexpr std::size_t kMaxCommandThreads = 128;
  // `cancel_stream` and `approve` have threads of their own, so they never
  // wait behind commands held at the bound; each takes a lock for one step,
  // so a few threads serve any number of them.
  static constexpr std::size_t kMaxControlThreads = 8;

  explicit CommandDispatcher(std::shared_ptr<AppState> state, std::size_t max_threads = kMaxCommandThreads,
                             base::WorkerPool::ThreadStarter start_thread = {});
  // Finishes the commands already taken; streams run on.
  ~CommandDispatcher() override;

  void dispatch(const std::string& name, const nlohmann::json& args, const CallContext& ctx, Reply reply) override;
  void page_closed(std::uint64_t page_id) override;
  // Stops every stream as `cancel_stream` would and waits for their threads.
  bool shutdown(std::chrono::milliseconds limit) override;

  const std::shared_ptr<AppState>& state() const { return state_; }

 private:
  std::shared_ptr<AppState> state_;
  std::atomic<bool> closing_{false};  // set by shutdown: no new command starts
  base::WorkerPool pool_;
  base::WorkerPool control_pool_;
};

// True for the 42 names the page may call.
bool is_command(std::string_view name);

}  // namespace plexa::commands
