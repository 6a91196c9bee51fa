#pragma once
// How a server's listed tools become the definitions a model sees: every name
// gets the plugin's prefix, and the schema keeps the listed name under
// "x-mcp-name" for the call, hidden again whenever definitions are handed out.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.hpp"

namespace plexa::tools::mcp {

inline constexpr std::string_view kListedNameKey = "x-mcp-name";
inline constexpr std::size_t kPrefixIdChars = 20;
inline constexpr std::size_t kDescriptionChars = 1000;

// Every character other than an ASCII letter, digit, "-" or "_" becomes one
// "_", however many bytes it takes.
std::string sanitize_name(std::string_view text);
// The sanitised id cut to 20 characters, then "__".
std::string tool_prefix(std::string_view plugin_id);
// None for a listed tool without a string "name".
std::optional<ToolDef> tool_def(std::string_view prefix, const nlohmann::json& listed);
// The definitions a plugin keeps, in listed order, each schema holding the
// listed name under "x-mcp-name".
std::vector<ToolDef> kept_definitions(std::string_view prefix, const std::vector<nlohmann::json>& listed);
// Copies without "x-mcp-name".
std::vector<ToolDef> public_definitions(const std::vector<ToolDef>& kept);

}  // namespace plexa::tools::mcp
