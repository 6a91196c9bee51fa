/*
 * Reads loosely shaped JSON without throwing on a missing or mistyped member. Lookups build on
 * member, which yields a pointer or null; the path versions repeat it key by key, and the typed
 * versions then check the type before converting. Parsing goes through the bounded parser, with or
 * without its error message.
 */
#include "providers/json_util.hpp"

#include "base/json.hpp"
#include "base/json_write.hpp"

namespace plexa::providers {

std::string compact(const nlohmann::json& value) { return base::json::to_text(value); }

std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto value = base::json::parse_bounded(text);
  if (!value.ok()) return std::nullopt;
  return std::move(value).take_value();
}

base::Result<nlohmann::json> parse_json_or_error(std::string_view text) { return base::json::parse_bounded(text); }

// The pointer refers into object, so it is valid only while that value lives unchanged. A member
// holding JSON null gives a non-null pointer, unlike a missing one.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  const auto* m = member(object, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::uint32_t> as_count(const nlohmann::json& value) {
  // Larger values wrap: 4294967297 becomes 1.
  if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  // Unsigned values have already returned, so this handles signed ones: 5 stored as signed counts,
  // -1 does not. A float such as 5.0 matches neither test and gives none.
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> count_member(const nlohmann::json& object, std::string_view key) {
  const auto* m = member(object, key);
  return m ? as_count(*m) : std::nullopt;
}

const nlohmann::json* member_at(const nlohmann::json& value, std::initializer_list<std::string_view> keys) {
  // With no keys the result is the value itself.
  const nlohmann::json* at = &value;
  for (auto k : keys) {
    at = member(*at, k);
    // Stops before the next round would dereference null.
    if (!at) return nullptr;
  }
  return at;
}

std::optional<std::string> string_at(const nlohmann::json& value, std::initializer_list<std::string_view> keys) {
  const nlohmann::json* at = member_at(value, keys);
  if (!at || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

std::optional<std::uint32_t> count_at(const nlohmann::json& value, std::initializer_list<std::string_view> keys) {
  const nlohmann::json* at = member_at(value, keys);
  return at ? as_count(*at) : std::nullopt;
}

}  // namespace plexa::providers
