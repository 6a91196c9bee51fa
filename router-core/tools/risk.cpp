/*
 * Sorts a tool name by exact, case-sensitive lookup in two fixed tables, then lets the approval
 * mode decide whether that class is held. A tool added to neither table is held under every mode
 * but Auto.
 */
#include "tools/risk.hpp"

#include <algorithm>
#include <array>

namespace plexa::tools {

namespace {

constexpr std::array<std::string_view, 7> kReadTools = {
    "read_file", "list_files", "search_files", "web_search", "web_fetch", "open_chunk",
    "list_routines"};
constexpr std::array<std::string_view, 6> kChangeTools = {
    "write_file",         "edit_file",           "create_document",
    "create_spreadsheet", "create_presentation", "create_routine"};

template <class Table>
bool contains(const Table& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

}  // namespace

ToolRisk risk(std::string_view tool_name) {
  if (contains(kReadTools, tool_name)) return ToolRisk::Read;
  if (contains(kChangeTools, tool_name)) return ToolRisk::Change;
  return ToolRisk::Critical;
}

bool needs_approval(ApprovalMode mode, std::string_view tool_name) {
  switch (mode) {
    case ApprovalMode::AskAll:
      // Does not consult the tables, so unlisted names are held too and open_chunk is the single
      // exemption.
      return tool_name != "open_chunk";
    case ApprovalMode::AskChanges:
      return risk(tool_name) != ToolRisk::Read;
    case ApprovalMode::AskCritical:
      return risk(tool_name) == ToolRisk::Critical;
    case ApprovalMode::Auto:
      return false;
  }
  // Reached only when mode matches no case above; the call is then held.
  return true;
}

}  // namespace plexa::tools
