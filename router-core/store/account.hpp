#pragma once
// The signed-in cloud account as last seen, stored under "tenvo_account". The
// session token is not part of it.

#include "base/error.hpp"
#include "base/record.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::store {

struct Workspace {
  std::string id;
  std::string name;
  std::string role;

  std::string serialize() const;
  static base::Result<Workspace> from_json(std::string_view text);
  static std::string serialize_list(const std::vector<Workspace>& list);
  static base::Result<std::vector<Workspace>> list_from_json(std::string_view text);

  bool operator==(const Workspace&) const = default;
};

struct AccountInfo {
  std::optional<std::string> email;
  std::vector<Workspace> workspaces;
  std::optional<std::string> workspace_id;  // null or one of workspaces' ids

  std::string serialize() const;
  static base::Result<AccountInfo> from_json(std::string_view text);

  bool operator==(const AccountInfo&) const = default;
};

// The record that stands in when nothing is stored, and that signing out writes.
inline AccountInfo empty_account() { return {}; }

}  // namespace plexa::store

namespace plexa::base::record {

template <>
struct Schema<store::Workspace> {
  using T = store::Workspace;
  static constexpr std::string_view name = "Workspace";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("name", &T::name), field("role", &T::role, with_default)};
};

// email and workspace_id are none when missing from an object but must be
// given (as null if need be) in the array form.
template <>
struct Schema<store::AccountInfo> {
  using T = store::AccountInfo;
  static constexpr std::string_view name = "AccountInfo";
  static constexpr auto fields = std::tuple{field("email", &T::email), field("workspaces", &T::workspaces),
                                            field("workspace_id", &T::workspace_id)};
};

}  // namespace plexa::base::record
