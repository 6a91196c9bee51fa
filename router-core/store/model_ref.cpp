/*
 * Reads model references, alone, optional or in lists, from JSON text or parsed values, and writes
 * one as text. The Schema in the header decides which keys are required.
 */
#include "store/model_ref.hpp"

namespace plexa::store {

namespace rec = base::record;

std::string ModelRef::to_json_text() const { return rec::to_text(*this); }

base::Result<ModelRef> ModelRef::deserialize(std::string_view text) { return rec::from_text<ModelRef>(text); }
base::Result<ModelRef> ModelRef::deserialize(const nlohmann::json& value) { return rec::from_value<ModelRef>(value); }

base::Result<std::optional<ModelRef>> ModelRef::deserialize_option(std::string_view text) {
  return rec::from_text<std::optional<ModelRef>>(text);
}

base::Result<std::optional<ModelRef>> ModelRef::deserialize_option(const nlohmann::json* value) {
  // An absent argument counts as none and must be caught before the dereference; a JSON null is
  // left to the optional reader below.
  if (!value) return std::optional<ModelRef>();
  return rec::from_value<std::optional<ModelRef>>(*value);
}

base::Result<std::vector<ModelRef>> ModelRef::deserialize_list(std::string_view text) {
  return rec::from_text<std::vector<ModelRef>>(text);
}

base::Result<std::vector<ModelRef>> ModelRef::deserialize_list(const nlohmann::json& value) {
  return rec::from_value<std::vector<ModelRef>>(value);
}

}  // namespace plexa::store
