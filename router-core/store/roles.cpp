/*
 * Thin wrappers give each shared enumeration the same set of calls over its name table. Writing
 * takes the name from the table, bare names are matched directly, and JSON goes through the record
 * reader, which also accepts the object form.
 */
#include "store/roles.hpp"

namespace plexa::store {

namespace rec = base::record;

std::string_view name(Role v) { return rec::name_of(v); }
std::string_view name(ApprovalMode v) { return rec::name_of(v); }
std::string_view name(Approval v) { return rec::name_of(v); }
std::string_view name(SearchProvider v) { return rec::name_of(v); }

// The argument is the bare name without JSON quotes; role_from_json expects "user" with its
// quotes.
base::Result<Role> role_from_name(std::string_view n) { return enum_from_name<Role>(n); }
base::Result<ApprovalMode> approval_mode_from_name(std::string_view n) { return enum_from_name<ApprovalMode>(n); }
base::Result<Approval> approval_from_name(std::string_view n) { return enum_from_name<Approval>(n); }
// Two names lead to Auto, so "duck_duck_go" comes back as "auto" when the result is written again.
base::Result<SearchProvider> search_provider_from_name(std::string_view n) {
  return enum_from_name<SearchProvider>(n);
}

base::Result<Role> role_from_json(std::string_view t) { return rec::from_text<Role>(t); }
base::Result<Role> role_from_value(const nlohmann::json& v) { return rec::from_value<Role>(v); }
base::Result<ApprovalMode> approval_mode_from_json(std::string_view t) { return rec::from_text<ApprovalMode>(t); }
base::Result<ApprovalMode> approval_mode_from_value(const nlohmann::json& v) {
  return rec::from_value<ApprovalMode>(v);
}
base::Result<Approval> approval_from_json(std::string_view t) { return rec::from_text<Approval>(t); }
base::Result<Approval> approval_from_value(const nlohmann::json& v) { return rec::from_value<Approval>(v); }
base::Result<SearchProvider> search_provider_from_json(std::string_view t) {
  return rec::from_text<SearchProvider>(t);
}
// Works on a value already parsed, so its errors have no text position to report.
base::Result<SearchProvider> search_provider_from_value(const nlohmann::json& v) {
  return rec::from_value<SearchProvider>(v);
}

}  // namespace plexa::store
