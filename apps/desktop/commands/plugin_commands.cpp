// The user's MCP plugins: list, save, delete and test.

#include "commands/command_table.hpp"
#include "engine/plugins.hpp"

namespace plexa::commands {
namespace {

// Each command reads its arguments, makes one call to the engine's plugin functions and answers
// with the result as JSON. PLEXA_TRY returns at the first error, so a refused argument never
// reaches the engine.
Answer plugins(AppState& state, const Args&, const CallContext&) {
  return answer_json(PLEXA_TRY(engine::list_plugins(*state.engine)));
}

Answer save_plugin(AppState& state, const Args& args, const CallContext&) {
  // The whole plugin is converted here, so a missing or mistyped field is reported as an error of
  // the `plugin` argument.
  auto plugin = PLEXA_TRY(args.required<store::PluginConfig>("plugin"));
  return answer_json(PLEXA_TRY(engine::save_plugin(*state.engine, std::move(plugin))));
}

Answer delete_plugin(AppState& state, const Args& args, const CallContext&) {
  auto id = PLEXA_TRY(args.required<std::string>("id"));
  PLEXA_TRY(engine::delete_plugin(*state.engine, id));
  // Also the answer for an id that no plugin has.
  return kNull;
}

Answer test_plugin(AppState& state, const Args& args, const CallContext&) {
  auto id = PLEXA_TRY(args.required<std::string>("id"));
  return answer_json(PLEXA_TRY(engine::test_plugin(*state.engine, id)));
}

}  // namespace

void add_plugin_commands(std::vector<Command>& t) {
  t.insert(t.end(), {{"plugins", plugins},
                     {"save_plugin", save_plugin},
                     {"delete_plugin", delete_plugin},
                     {"test_plugin", test_plugin}});
}

}  // namespace plexa::commands
