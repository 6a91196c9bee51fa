#pragma once
// Risk classes of tools and the approval modes that gate them.

#include "base/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace plexa::tools {

enum class ToolRisk { Read = 0, Change = 1, Critical = 2 };

// Unknown names, plugin tools included, are Critical: a tool nobody vouched
// for is treated as the most dangerous kind.
ToolRisk risk(std::string_view tool_name);

enum class ApprovalMode { ask_all = 0, ask_changes = 1, ask_critical = 2, auto_ = 3 };

// Whether the mode holds the call for the user. The agent's auto_approve list
// is applied by the engine on top of this.
bool needs_approval(ApprovalMode mode, std::string_view tool_name);

std::string_view to_string(ApprovalMode mode);
std::optional<ApprovalMode> parse_approval_mode(std::string_view text);

enum class Approval { allow = 0, always = 1, deny = 2 };

std::string_view to_string(Approval approval);
std::optional<Approval> parse_approval(std::string_view text);

}  // namespace plexa::tools
