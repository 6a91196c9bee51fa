/*
 * Turns workspaces and the account record into JSON text and back through the record layer, which
 * takes key names, key order and defaults from the Schema specialisations in the header.
 */
#include "store/account.hpp"

namespace plexa::store {

namespace rec = base::record;

std::string Workspace::serialize() const { return rec::to_text(*this); }
// A missing role reads as empty text, while a missing id or name fails the read.
base::Result<Workspace> Workspace::from_json(std::string_view text) { return rec::from_text<Workspace>(text); }
std::string Workspace::serialize_list(const std::vector<Workspace>& list) { return rec::to_text(list); }
base::Result<std::vector<Workspace>> Workspace::list_from_json(std::string_view text) {
  return rec::from_text<std::vector<Workspace>>(text);
}

std::string AccountInfo::serialize() const { return rec::to_text(*this); }
base::Result<AccountInfo> AccountInfo::from_json(std::string_view text) { return rec::from_text<AccountInfo>(text); }

}  // namespace plexa::store
