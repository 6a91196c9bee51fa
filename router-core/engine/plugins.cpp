// Plugin records, their secrets, and the cache of running plugin servers.

#include "engine/plugins.hpp"

#include "base/json.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "engine/agent_folders.hpp"
#include "tools/mcp/naming.hpp"

namespace plexa::engine {
namespace {

base::Result<std::vector<store::PluginConfig>> stored_plugins(store::Store& s) {
  auto list = PLEXA_TRY(s.get_json<std::vector<store::PluginConfig>>(kPluginsKey));
  return list ? std::move(*list) : std::vector<store::PluginConfig>{};
}

void blank_values(store::PluginConfig& plugin) {
  for (auto& [name, value] : plugin.env) value.clear();
}

bool blank(std::string_view text) { return base::utf8::trim(text).empty(); }

// A server that exits during its handshake says why on its error output; the
// reader of that stream gets this long to catch up.
constexpr auto kErrorOutputGrace = std::chrono::milliseconds(500);

}  // namespace

std::string plugin_secret_name(std::string_view id) { return "plugin:" + std::string(id); }

std::string plugin_id_from_name(std::string_view name) {
  std::string id = agent_folder_name(name, "plugin");
  for (char& c : id)
    if (c == '-') c = '_';
  return id;
}

base::Result<std::optional<std::map<std::string, std::string>>> read_plugin_secret(base::SecretStore& secrets,
                                                                                 std::string_view id) {
  using Values = std::optional<std::map<std::string, std::string>>;
  auto text = PLEXA_TRY(secrets.read(plugin_secret_name(id)));
  if (!text) return Values();
  auto value = base::json::parse_value(*text);
  if (!value.ok() || !value->is_object()) return Values();
  std::map<std::string, std::string> out;
  for (const auto& [name, v] : value->items()) {
    if (!v.is_string()) return Values();
    out[name] = v.get<std::string>();
  }
  return Values(std::move(out));
}

base::Result<std::shared_ptr<tools::mcp::McpPlugin>> Engine::connect_plugin(const std::string& id, bool restart,
                                                                            std::stop_token stop) {
  auto list = PLEXA_TRY(with_store(stored_plugins));
  std::optional<store::PluginConfig> config;
  for (auto& p : list) {
    if (p.id == id && p.enabled) {
      config = std::move(p);
      break;
    }
  }
  if (!config) return std::shared_ptr<tools::mcp::McpPlugin>();
  if (auto values = read_plugin_secret(*secrets_, id); values.ok() && *values)
    for (auto& [name, value] : **values) config->env[name] = value;

  RunningPlugin stale;  // its process ends once no turn holds it, outside the lock
  {
    std::lock_guard lock(plugins_mu_);
    if (auto it = plugins_.find(id); it != plugins_.end()) {
      if (!restart && it->second.config == *config && it->second.plugin->is_running()) return it->second.plugin;
      stale = std::move(it->second);
      plugins_.erase(it);
    }
  }
  // The handshake runs without the table lock, so a slow or silent server
  // holds up only the caller that started it, and a stop ends it at once.
  auto started = PLEXA_TRY(tools::mcp::McpPlugin::start(*config));
  const auto limit = options_.plugin_start_limit;
  const auto deadline = tools::mcp::Clock::now() + limit;
  tools::mcp::ListingProgress progress;
  auto listed = tools::mcp::mcp_initialize(*started.plugin, deadline, stop, &progress);
  if (stop.stop_requested()) return base::Error("cancelled");
  if (!listed.ok()) {
    // A request cut off by the start-up limit ends right at the deadline.
    // A server that was still sending pages did answer: the error says so.
    if (tools::mcp::Clock::now() >= deadline && progress.pages > 0)
      return base::Error("the plugin's tool list did not end within " + tools::mcp::seconds_text(limit) + " (" +
                         std::to_string(progress.pages) + " pages, " + std::to_string(progress.tools) +
                         " tools so far). " + tools::mcp::stderr_tail(*started.tail));
    if (tools::mcp::Clock::now() >= deadline)
      return base::Error("the plugin didn't answer within " + tools::mcp::seconds_text(limit) + ". " +
                         tools::mcp::stderr_tail(*started.tail));
    started.tail->wait_closed(kErrorOutputGrace);
    return std::move(listed).take_error().context(tools::mcp::stderr_tail(*started.tail));
  }
  started.plugin->set_tools(tools::mcp::kept_definitions(started.plugin->prefix(), *listed));
  RunningPlugin replaced;
  std::lock_guard lock(plugins_mu_);
  auto& slot = plugins_[id];
  // Another start of the same server may have finished first; either one
  // serves, and the later one is kept only for a restart or a changed record.
  if (!restart && slot.plugin && slot.config == *config && slot.plugin->is_running()) return slot.plugin;
  replaced = std::move(slot);
  slot = RunningPlugin{std::move(*config), started.plugin};
  return started.plugin;
}

void Engine::drop_plugin(const std::string& id) {
  RunningPlugin gone;
  {
    std::lock_guard lock(plugins_mu_);
    auto it = plugins_.find(id);
    if (it == plugins_.end()) return;
    gone = std::move(it->second);
    plugins_.erase(it);
  }
  // `gone` ends here, outside the lock: the last holder waits for the
  // process to die and its readers to finish.
}

base::Result<std::vector<store::PluginConfig>> list_plugins(Engine& engine) {
  auto list = PLEXA_TRY(engine.with_store(stored_plugins));
  for (auto& p : list) blank_values(p);
  return list;
}

base::Result<store::PluginConfig> save_plugin(Engine& engine, store::PluginConfig plugin) {
  if (blank(plugin.name) || blank(plugin.command)) return base::Error("a plugin needs a name and a command");
  if (blank(plugin.id)) plugin.id = plugin_id_from_name(plugin.name);

  base::SecretStore& secrets = *engine.secrets();
  const std::string secret = plugin_secret_name(plugin.id);
  // A keyring that fails to answer is not an empty one: its values would be
  // replaced by only those sent now, so the save stops with its error.
  std::map<std::string, std::string> values =
      PLEXA_TRY(read_plugin_secret(secrets, plugin.id)).value_or(std::map<std::string, std::string>{});
  std::erase_if(values, [&](const auto& kv) { return !plugin.env.contains(kv.first); });
  for (const auto& [name, value] : plugin.env)
    if (!value.empty()) values[name] = value;
  if (values.empty()) {
    (void)secrets.remove(secret);
  } else {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, value] : values) object[name] = value;
    PLEXA_TRY(secrets.set(secret, base::json::to_text(object)));
  }
  blank_values(plugin);

  PLEXA_TRY(engine.with_store([&](store::Store& s) -> base::Status {
    auto list = PLEXA_TRY(stored_plugins(s));
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.id == plugin.id; });
    if (it != list.end())
      *it = plugin;
    else
      list.push_back(plugin);
    return s.put_json(kPluginsKey, list);
  }));
  return plugin;
}

base::Status delete_plugin(Engine& engine, const std::string& id) {
  PLEXA_TRY(engine.with_store([&](store::Store& s) -> base::Status {
    auto list = PLEXA_TRY(stored_plugins(s));
    std::erase_if(list, [&](const auto& p) { return p.id == id; });
    return s.put_json(kPluginsKey, list);
  }));
  (void)engine.secrets()->remove(plugin_secret_name(id));
  engine.drop_plugin(id);
  return base::ok();
}

base::Result<std::vector<store::ToolDef>> test_plugin(Engine& engine, const std::string& id) {
  // A server that never answers its handshake must not hold the end of the
  // program until the start-up limit: the test ends with the engine.
  auto plugin = PLEXA_TRY(engine.connect_plugin(id, true, engine.stopping()));
  if (!plugin) return base::Error("plugin not found or switched off");
  return plugin->definitions();
}

}  // namespace plexa::engine
