/*
 * Route decisions and task categories pass to and from JSON through the schemas declared with
 * them, and bare category names use the shared exact lookup.
 */
#include "store/route.hpp"

#include "base/record_compact.hpp"
#include "store/compact_text.hpp"
#include "store/roles.hpp"

namespace plexa::store {

namespace rec = base::record;

std::string_view name(Category value) { return rec::name_of(value); }
base::Result<Category> category_from_name(std::string_view n) { return enum_from_name<Category>(n); }
base::Result<Category> category_from_json(std::string_view text) { return rec::from_text<Category>(text); }
base::Result<Category> category_from_value(const nlohmann::json& value) { return rec::from_value<Category>(value); }

// Writing returns a Result, so callers must check it before using the text.
base::Result<std::string> RouteDecision::to_json() const { return compact_text(*this); }

// Stored text has its own reader, from_stored_text, unlike categories, which use from_text.
base::Result<RouteDecision> RouteDecision::deserialize(std::string_view text) {
  return rec::from_stored_text<RouteDecision>(text);
}

base::Result<RouteDecision> RouteDecision::from_value(const nlohmann::json& value) {
  return rec::from_value<RouteDecision>(value);
}

}  // namespace plexa::store
