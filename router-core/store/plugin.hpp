#pragma once
// One MCP server the user added as a plugin; the list is stored under
// "plugins" with every env value empty (the values live in the secret store).

#include "base/error.hpp"
#include "base/record.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::store {

struct PluginConfig {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // ascending by name
  bool enabled = true;

  std::string serialize() const;
  static base::Result<PluginConfig> from_json(std::string_view text);
  static base::Result<PluginConfig> from_value(const nlohmann::json& value);
  static base::Result<std::vector<PluginConfig>> list_from_json(std::string_view text);
  static std::string serialize_list(const std::vector<PluginConfig>& list);

  bool operator==(const PluginConfig&) const = default;
};

}  // namespace plexa::store

template <>
struct plexa::base::record::Schema<plexa::store::PluginConfig> {
  using T = plexa::store::PluginConfig;
  static constexpr std::string_view name = "PluginConfig";
  static constexpr auto fields =
      std::tuple{field("id", &T::id, with_default), field("name", &T::name),
                 field("command", &T::command),     field("args", &T::args, with_default),
                 field("env", &T::env, with_default), field("enabled", &T::enabled, default_value(true))};
};
