#pragma once
// Small helpers for the JSON that model servers send and receive. Request
// bodies are nlohmann values (keys in byte order); answers are read leniently,
// a member of the wrong type counting as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace plexa::providers {

// Compact text with keys in byte order, numbers as the records write them.
std::string compact(const nlohmann::json& value);

// Strict parse (no comments) of a server's text, nested at most
// base::json::kMaxDepth levels; none when the text is not one JSON document.
std::optional<nlohmann::json> parse_json(std::string_view text);
// As parse_json, with the parser's message (or base::json::kTooDeep) as the
// error.
base::Result<nlohmann::json> parse_json_or_error(std::string_view text);

// A member that may be missing or of another type.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// A string member, or none.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key);
// A count: a non-negative integer taken as its low 32 bits; anything else none.
std::optional<std::uint32_t> count_member(const nlohmann::json& object, std::string_view key);
std::optional<std::uint32_t> as_count(const nlohmann::json& value);

// A nested member by its path of keys, or null when any step is missing.
const nlohmann::json* member_at(const nlohmann::json& value, std::initializer_list<std::string_view> keys);
std::optional<std::string> string_at(const nlohmann::json& value, std::initializer_list<std::string_view> keys);
std::optional<std::uint32_t> count_at(const nlohmann::json& value, std::initializer_list<std::string_view> keys);

}  // namespace plexa::providers
