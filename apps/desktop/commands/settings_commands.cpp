// Settings, the route preview, connections, search keys and the catalogue
// facts the page's forms need.

#include "base/utf8.hpp"
#include "commands/command_table.hpp"
#include "engine/connection_services.hpp"
#include "providers/factory.hpp"
#include "router/route.hpp"

namespace plexa::commands {
namespace {

// Handlers that turn the page's arguments into calls on the shared engine and hand back its result
// as text. A handler with input first reads typed values out of the arguments, and a value that
// can't be read ends the call through PLEXA_TRY before the engine is touched. The handlers keep no
// state between calls; what lasts lives behind the application state. The function at the end puts
// them into the command table under the names the page calls.
Answer get_settings(AppState& state, const Args&, const CallContext&) { return state.engine->settings().to_json(); }

Answer update_settings(AppState& state, const Args& args, const CallContext&) {
  auto settings = PLEXA_TRY(args.required<store::Settings>("settings"));
  PLEXA_TRY(state.engine->update_settings(std::move(settings)));
  return kNull;
}

// Wraps the text in a request with a single user message and asks the router about it, so the page
// can see where such a message would go. The handler itself stores no message and starts no
// stream.
Answer preview_route(AppState& state, const Args& args, const CallContext&) {
  auto text = PLEXA_TRY(args.required<std::string>("text"));
  providers::ChatRequest request;
  providers::ChatMessage message;
  message.role = store::Role::User;
  message.content = std::move(text);
  request.messages.push_back(std::move(message));
  auto router = state.engine->router();
  // Taken as a copy, so the routing below works from one set of settings even if an update arrives
  // meanwhile.
  const store::Settings settings = state.engine->settings();
  auto candidates = state.engine->candidates(std::nullopt);
  auto decision = PLEXA_TRY(router::route(*router, request, candidates, settings));
  return decision.to_ipc_response();
}

// A key that is left out is no error here: the value goes on to the engine as it was read.
Answer set_search_key(AppState& state, const Args& args, const CallContext&) {
  auto provider = PLEXA_TRY(args.required<store::SearchProvider>("provider"));
  auto key = PLEXA_TRY(args.optional<std::string>("key"));
  PLEXA_TRY(engine::set_search_key(*state.engine, provider, key));
  return kNull;
}

Answer meta(AppState& state, const Args&, const CallContext&) {
  nlohmann::json presets = nlohmann::json::array();
  for (const auto& p : providers::presets())
    presets.push_back({{"base_url", std::string(p.base_url)}, {"name", std::string(p.name)}});
  // nlohmann keeps object keys in byte order, which is the answer's order.
  nlohmann::json out;
  out["classifiers"] = engine::classifier_names(*state.engine);
  out["openai_presets"] = std::move(presets);
  out["search_chain"] = engine::search_chain(*state.engine);
  out["search_keys"] = engine::search_providers_with_key(*state.engine);
  out["workspaces_root"] = base::utf8::decode_lossy(state.engine->agents_dir().native());
  // Compact output with non-ASCII text left as it is. The replace handler puts U+FFFD for bytes
  // that aren't valid UTF-8, where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Answer connections(AppState& state, const Args&, const CallContext&) {
  return answer_json(PLEXA_TRY(engine::connections(*state.engine)));
}

Answer add_provider(AppState& state, const Args& args, const CallContext&) {
  auto cfg = PLEXA_TRY(args.required<store::ProviderConfig>("cfg"));
  PLEXA_TRY(state.engine->add_provider(std::move(cfg)));
  return kNull;
}

Answer remove_provider(AppState& state, const Args& args, const CallContext&) {
  auto id = PLEXA_TRY(args.required<std::string>("id"));
  PLEXA_TRY(engine::remove_provider(*state.engine, id));
  return kNull;
}

// The count goes out as plain decimal digits, which is already valid JSON: one new entry answers
// 1.
Answer rescan(AppState& state, const Args&, const CallContext&) {
  return std::to_string(PLEXA_TRY(engine::rescan(*state.engine, state.local)));
}

}  // namespace

void add_settings_commands(std::vector<Command>& t) {
  t.insert(t.end(), {{"get_settings", get_settings},
                     {"update_settings", update_settings},
                     {"preview_route", preview_route},
                     {"set_search_key", set_search_key},
                     {"meta", meta},
                     {"connections", connections},
                     {"add_provider", add_provider},
                     {"remove_provider", remove_provider},
                     {"rescan", rescan}});
}

}  // namespace plexa::commands
