#include "commands/dispatch.hpp"

#include <exception>

#include "commands/command_table.hpp"

namespace plexa::commands {

const std::vector<Command>& command_table() {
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
const Command* find_command(std::string_view name) {
  for (const auto& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}
}  // namespace

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

CommandDispatcher::CommandDispatcher(std::shared_ptr<AppState> state, std::size_t max_threads)
    : state_(std::move(state)), pool_(max_threads) {}

CommandDispatcher::~CommandDispatcher() = default;

void CommandDispatcher::dispatch(const std::string& name, const nlohmann::json& args, const CallContext& ctx,
                                 Reply reply) {
  const Command* command = find_command(name);
  if (!command) {
    reply(base::Error("Command " + name + " not found"));
    return;
  }
  auto job = [state = state_, handler = command->handler, name, args, ctx, reply]() {
    Answer answer = base::Error("the command did not answer");
    try {
      Args reader(name, args);
      answer = handler(*state, reader, ctx);
    } catch (const std::exception& e) {
      answer = base::Error(std::string("command ") + name + " failed: " + e.what());
    }
    reply(std::move(answer));
  };
  if (!pool_.submit(std::move(job))) reply(base::Error("the application is shutting down"));
}

void CommandDispatcher::page_closed(std::uint64_t) {
  // The old page's channels fail on their next send, which ends their
  // forwarders; the turns themselves run to their end.
}

}  // namespace plexa::commands
