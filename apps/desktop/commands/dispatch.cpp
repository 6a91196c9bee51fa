/*
 * Looks a command up by name, runs its handler on one of two thread pools and passes the result to
 * the caller's reply. Unknown names, calls made after shutdown has begun and jobs that cannot
 * start are answered on the calling thread, the rest from a pool thread. Shutdown refuses new
 * commands first, then cancels what runs and waits for it within one deadline.
 */
#include "commands/dispatch.hpp"

#include <algorithm>
#include <exception>

#include "base/trace.hpp"

#include "commands/command_table.hpp"

namespace plexa::commands {

const std::vector<Command>& command_table() {
  // Built once, on first use, and const from then on, so the pointers find_command() returns stay
  // valid while commands run.
  static const std::vector<Command> table = [] {
    std::vector<Command> t;
    add_chat_commands(t);
    add_agent_commands(t);
    add_settings_commands(t);
    add_plugin_commands(t);
    add_cloud_commands(t);
    return t;
  }();
  return table;
}

namespace {
// A linear search in which the first match wins: if two parts added the same name, the later one
// would never be reached.
const Command* find_command(std::string_view name) {
  for (const auto& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}
}  // namespace

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

// Both pools get the same thread starter, so a starter that refuses threads affects control
// commands as well.
CommandDispatcher::CommandDispatcher(std::shared_ptr<AppState> state, std::size_t max_threads,
                                     base::WorkerPool::ThreadStarter start_thread)
    : state_(std::move(state)),
      pool_(max_threads, 4, std::chrono::seconds(30), start_thread),
      control_pool_(kMaxControlThreads, 1, std::chrono::seconds(30), start_thread) {}

CommandDispatcher::~CommandDispatcher() = default;

void CommandDispatcher::dispatch(const std::string& name, const nlohmann::json& args, const CallContext& ctx,
                                 Reply reply) {
  const Command* command = find_command(name);
  if (!command) {
    reply(base::Error("Command " + name + " not found"));
    return;
  }
  if (closing_.load()) {
    reply(base::Error("the application is shutting down"));
    return;
  }
  // Everything is captured by value because the caller's references may be gone when the job runs,
  // and the shared state outlives the dispatcher if a job still holds it.
  auto job = [state = state_, handler = command->handler, name, args, ctx, reply]() {
    Answer answer = base::Error("the command did not answer");
    try {
      Args reader(name, args);
      answer = handler(*state, reader, ctx);
    } catch (const std::exception& e) {
      // Turned into an answer here; otherwise the exception would skip the reply below and leave
      // the page's call waiting.
      answer = base::Error(std::string("command ") + name + " failed: " + e.what());
    }
    reply(std::move(answer));
  };
  // These two let a waiting turn go on or stop. In the shared pool they would queue behind slow
  // commands, such as sixteen held `connections` calls.
  const bool control = name == "cancel_stream" || name == "approve";
  auto started = (control ? control_pool_ : pool_).try_submit(std::move(job));
  // Answered here, on the caller's thread: the job was never run.
  if (!started.ok()) reply(std::move(started).take_error().context("command " + name + " could not start"));
}

void CommandDispatcher::page_closed(std::uint64_t page_id) {
  // Nobody is left to read the answers: each turn ends as Stop ends it, so
  // none is stored cut short as if it were whole.
  state_->streams->cancel_page(page_id);
}

bool CommandDispatcher::shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Set before the streams are cancelled, so that a `send` arriving afterwards is refused instead
  // of starting a turn the cancel has missed.
  closing_.store(true);
  // The held commands (status checks, listings) and the routine runs are
  // cancelled with the streams, and all are waited for within one bound.
  state_->streams->cancel_all();
  const engine::Engine::ShutdownReport engine_left =
      state_->engine ? state_->engine->shutdown(deadline) : engine::Engine::ShutdownReport{};
  const auto now = std::chrono::steady_clock::now();
  // The stream threads get what the engine left of the limit: of 3 s with 2 s used, 1 s remains.
  // Past the deadline the difference is negative and is raised to zero.
  const bool streams_done = state_->threads->wait_idle(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::max(deadline - now, decltype(deadline - now)::zero())));
  if (streams_done && engine_left.clean()) return true;
  base::trace::warn("shutdown: not everything stopped in time",
                    {{"limit_ms", std::to_string(limit.count())},
                     {"streams", streams_done ? "stopped" : "still running"},
                     {"routine_runs", std::to_string(engine_left.routine_runs)},
                     {"listings", std::to_string(engine_left.listings)}});
  return false;
}

}  // namespace plexa::commands
