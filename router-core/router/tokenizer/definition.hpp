#pragma once
// Reading a tokenizer definition: the document is large and external, so it
// is walked with nlohmann's tree, and every shape problem is raised as a
// DefinitionError that the loader turns into one error value.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plexa::router::tokenizer {

using Json = nlohmann::json;

struct DefinitionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& message) { throw DefinitionError(message); }

// The "type" of a component object; `what` names the component in messages.
inline std::string type_of(const Json& j, std::string_view what) {
  if (!j.is_object()) fail(std::string(what) + " is not an object");
  auto it = j.find("type");
  if (it == j.end() || !it->is_string()) fail(std::string(what) + " has no \"type\"");
  return it->get<std::string>();
}

inline const Json* field(const Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

inline std::string get_string(const Json& j, std::string_view key, std::string fallback) {
  const Json* v = field(j, key);
  if (!v) return fallback;
  if (!v->is_string()) fail("\"" + std::string(key) + "\" is not a string");
  return v->get<std::string>();
}

inline std::optional<std::string> get_opt_string(const Json& j, std::string_view key) {
  const Json* v = field(j, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail("\"" + std::string(key) + "\" is not a string");
  return v->get<std::string>();
}

inline bool get_bool(const Json& j, std::string_view key, bool fallback) {
  const Json* v = field(j, key);
  if (!v) return fallback;
  if (!v->is_boolean()) fail("\"" + std::string(key) + "\" is not a boolean");
  return v->get<bool>();
}

inline std::uint64_t get_uint(const Json& j, std::string_view key, std::uint64_t fallback) {
  const Json* v = field(j, key);
  if (!v) return fallback;
  if (!v->is_number_unsigned()) fail("\"" + std::string(key) + "\" is not an unsigned integer");
  return v->get<std::uint64_t>();
}

inline std::uint32_t as_id(const Json& v, std::string_view what) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFull) fail(std::string(what) + " is not a token id");
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

inline const Json& require(const Json& j, std::string_view key, std::string_view what) {
  const Json* v = field(j, key);
  if (!v) fail(std::string(what) + " has no \"" + std::string(key) + "\"");
  return *v;
}

// The one character of a text field such as a replacement character.
inline std::string get_char(const Json& j, std::string_view key, std::string fallback) {
  std::string s = get_string(j, key, fallback);
  std::size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  if (n != 1) fail("\"" + std::string(key) + "\" is not one character");
  return s;
}

}  // namespace plexa::router::tokenizer
