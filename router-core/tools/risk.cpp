#include "tools/risk.hpp"

#include <array>
#include <utility>

namespace plexa::tools {

namespace {

constexpr std::array<std::string_view, 7> kReadTools = {
    "read_file", "list_files", "search_files", "web_search", "web_fetch", "open_chunk",
    "list_routines"};
constexpr std::array<std::string_view, 6> kChangeTools = {
    "write_file",         "edit_file",           "create_document",
    "create_spreadsheet", "create_presentation", "create_routine"};

constexpr std::array<std::pair<ApprovalMode, std::string_view>, 4> kModeNames = {{
    {ApprovalMode::ask_all, "ask_all"},
    {ApprovalMode::ask_changes, "ask_changes"},
    {ApprovalMode::ask_critical, "ask_critical"},
    {ApprovalMode::auto_, "auto"},
}};

constexpr std::array<std::pair<Approval, std::string_view>, 3> kApprovalNames = {{
    {Approval::allow, "allow"},
    {Approval::always, "always"},
    {Approval::deny, "deny"},
}};

template <class Table>
bool contains(const Table& table, std::string_view name) {
  for (std::string_view t : table)
    if (t == name) return true;
  return false;
}

template <class E, std::size_t N>
std::string_view name_of(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [v, name] : table)
    if (v == value) return name;
  return {};
}

template <class E, std::size_t N>
std::optional<E> value_of(const std::array<std::pair<E, std::string_view>, N>& table,
                          std::string_view text) {
  for (const auto& [v, name] : table)
    if (name == text) return v;
  return std::nullopt;
}

}  // namespace

ToolRisk risk(std::string_view tool_name) {
  if (contains(kReadTools, tool_name)) return ToolRisk::Read;
  if (contains(kChangeTools, tool_name)) return ToolRisk::Change;
  return ToolRisk::Critical;
}

bool needs_approval(ApprovalMode mode, std::string_view tool_name) {
  switch (mode) {
    case ApprovalMode::ask_all:
      return tool_name != "open_chunk";
    case ApprovalMode::ask_changes:
      return risk(tool_name) != ToolRisk::Read;
    case ApprovalMode::ask_critical:
      return risk(tool_name) == ToolRisk::Critical;
    case ApprovalMode::auto_:
      return false;
  }
  return true;
}

std::string_view to_string(ApprovalMode mode) { return name_of(kModeNames, mode); }
std::optional<ApprovalMode> parse_approval_mode(std::string_view text) {
  return value_of(kModeNames, text);
}
std::string_view to_string(Approval approval) { return name_of(kApprovalNames, approval); }
std::optional<Approval> parse_approval(std::string_view text) {
  return value_of(kApprovalNames, text);
}

}  // namespace plexa::tools
