/*
 * Answers whether a model may be used and converts the settings to and from JSON text.
 */
#include "store/settings.hpp"

#include "store/compact_text.hpp"

namespace plexa::store {

namespace rec = base::record;

// Either set alone disables a model; a disabled provider covers all its models.
bool Settings::is_enabled(const ModelRef& model) const {
  return !disabled_providers.contains(model.provider_id) && !disabled_models.contains(model.key());
}

std::string Settings::to_json() const { return compact_text(*this); }

base::Result<Settings> Settings::from_json(std::string_view text) { return rec::from_text<Settings>(text); }
base::Result<Settings> Settings::from_value(const nlohmann::json& value) { return rec::from_value<Settings>(value); }

}  // namespace plexa::store
