#pragma once
// The small enumerations shared by records, database columns and commands.
// Each value has one exact, case-sensitive name; the numbering is internal.

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace plexa::store {

enum class Role { System, User, Assistant, Tool };
enum class ApprovalMode { AskAll, AskChanges, AskCritical, Auto };
enum class Approval { Allow, Always, Deny };
// "duck_duck_go" is read as Auto and never written.
enum class SearchProvider { Auto, Ollama, Tavily, Brave, Searxng };

std::string_view name(Role value);
std::string_view name(ApprovalMode value);
std::string_view name(Approval value);
std::string_view name(SearchProvider value);

// Name to value, or the reader's unknown-variant error listing every name.
base::Result<Role> role_from_name(std::string_view name);
base::Result<ApprovalMode> approval_mode_from_name(std::string_view name);
base::Result<Approval> approval_from_name(std::string_view name);
base::Result<SearchProvider> search_provider_from_name(std::string_view name);

// JSON readers: a string holding a name, or an object whose only member is a
// name with the value null.
base::Result<Role> role_from_json(std::string_view text);
base::Result<Role> role_from_value(const nlohmann::json& value);
base::Result<ApprovalMode> approval_mode_from_json(std::string_view text);
base::Result<ApprovalMode> approval_mode_from_value(const nlohmann::json& value);
base::Result<Approval> approval_from_json(std::string_view text);
base::Result<Approval> approval_from_value(const nlohmann::json& value);
base::Result<SearchProvider> search_provider_from_json(std::string_view text);
base::Result<SearchProvider> search_provider_from_value(const nlohmann::json& value);

}  // namespace plexa::store
