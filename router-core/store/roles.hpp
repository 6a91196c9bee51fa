#pragma once
// The small enumerations shared by records, database columns and commands.
// Each value has one exact, case-sensitive name; the numbering is internal.

#include "base/error.hpp"
#include "base/record.hpp"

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

// A name to the enumeration's value through its declared name table.
template <base::record::EnumType E>
base::Result<E> enum_from_name(std::string_view found) {
  E out{};
  if (base::record::detail::enum_from_name(found, out)) return out;
  const auto& l = base::record::detail::enum_names_v<E>;
  return base::Error(
      base::record::detail::unknown_variant_message(found, l.names, base::record::detail::enum_count<E>()));
}

}  // namespace plexa::store

template <>
struct plexa::base::record::Schema<plexa::store::Role> {
  using E = plexa::store::Role;
  static constexpr EnumName<E> names[] = {
      {E::System, "system"}, {E::User, "user"}, {E::Assistant, "assistant"}, {E::Tool, "tool"}};
};

template <>
struct plexa::base::record::Schema<plexa::store::ApprovalMode> {
  using E = plexa::store::ApprovalMode;
  static constexpr EnumName<E> names[] = {
      {E::AskAll, "ask_all"}, {E::AskChanges, "ask_changes"}, {E::AskCritical, "ask_critical"}, {E::Auto, "auto"}};
};

template <>
struct plexa::base::record::Schema<plexa::store::Approval> {
  using E = plexa::store::Approval;
  static constexpr EnumName<E> names[] = {{E::Allow, "allow"}, {E::Always, "always"}, {E::Deny, "deny"}};
};

// The retired name stands in the table (and so in the error's list) right
// after "auto"; writing finds "auto" first.
template <>
struct plexa::base::record::Schema<plexa::store::SearchProvider> {
  using E = plexa::store::SearchProvider;
  static constexpr EnumName<E> names[] = {{E::Auto, "auto"},     {E::Auto, "duck_duck_go"}, {E::Ollama, "ollama"},
                                          {E::Tavily, "tavily"}, {E::Brave, "brave"},       {E::Searxng, "searxng"}};
};
