#pragma once
// The signed-in cloud account as last seen, stored under "tenvo_account". The
// session token is not part of it.

#include "base/error.hpp"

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
