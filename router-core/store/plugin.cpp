/*
 * Converts plugin configurations, single or as a list, between JSON and the struct, with the
 * header's Schema supplying key names and defaults.
 */
#include "store/plugin.hpp"

namespace plexa::store {

namespace rec = base::record;

std::string PluginConfig::serialize() const { return rec::to_text(*this); }
base::Result<PluginConfig> PluginConfig::from_json(std::string_view text) { return rec::from_text<PluginConfig>(text); }
// For JSON that is already parsed; errors from here carry no line or column.
base::Result<PluginConfig> PluginConfig::from_value(const nlohmann::json& value) {
  return rec::from_value<PluginConfig>(value);
}
base::Result<std::vector<PluginConfig>> PluginConfig::list_from_json(std::string_view text) {
  return rec::from_text<std::vector<PluginConfig>>(text);
}
std::string PluginConfig::serialize_list(const std::vector<PluginConfig>& list) { return rec::to_text(list); }

}  // namespace plexa::store
