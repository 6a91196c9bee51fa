#pragma once
// The user's plugins: the stored list (variable names only), the variable
// values in the secret store under "plugin:" + id, and the operations behind
// the page's plugin commands. Starting and reusing servers is
// Engine::connect_plugin.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "store/plugin.hpp"

namespace plexa::engine {

inline constexpr std::string_view kPluginsKey = "plugins";

std::string plugin_secret_name(std::string_view id);
// The id a plugin saved without one gets: the folder name of its name
// ("plugin" when nothing is left) with "_" for "-".
std::string plugin_id_from_name(std::string_view name);
// The stored values of a plugin's variables; none when there is no secret or
// its text is not a JSON object of texts.
base::Result<std::optional<std::map<std::string, std::string>>> read_plugin_secret(base::SecretStore& secrets,
                                                                                 std::string_view id);

// The stored list, every variable value empty.
base::Result<std::vector<store::PluginConfig>> list_plugins(Engine& engine);
// Stores a plugin from the page: values sent go to the secret store (an empty
// value keeps the stored one), the list keeps only the names. The record as
// saved, values empty. Running servers are not touched.
base::Result<store::PluginConfig> save_plugin(Engine& engine, store::PluginConfig plugin);
// Removes every record with the id, its secret and its running server.
base::Status delete_plugin(Engine& engine, const std::string& id);
// A fresh start of the plugin's server; its tools as the model sees them.
base::Result<std::vector<store::ToolDef>> test_plugin(Engine& engine, const std::string& id);

}  // namespace plexa::engine
