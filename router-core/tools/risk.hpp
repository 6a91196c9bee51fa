#pragma once
// Risk classes of tools and the approval gate built on them. The approval
// modes and answers themselves are records of the store (store/roles.hpp).

#include "store/roles.hpp"

#include <string_view>

namespace plexa::tools {

enum class ToolRisk { Read = 0, Change = 1, Critical = 2 };

// Unknown names, plugin tools included, are Critical: a tool nobody vouched
// for is treated as the most dangerous kind.
ToolRisk risk(std::string_view tool_name);

using store::Approval;
using store::ApprovalMode;

// Whether the mode holds the call for the user. The agent's auto_approve list
// is applied by the engine on top of this.
bool needs_approval(ApprovalMode mode, std::string_view tool_name);

}  // namespace plexa::tools
