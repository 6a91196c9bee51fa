#include "store/roles.hpp"

#include "store/enum_names.hpp"

namespace plexa::store {

namespace {
constexpr std::string_view kRoles[] = {"system", "user", "assistant", "tool"};
constexpr std::string_view kModes[] = {"ask_all", "ask_changes", "ask_critical", "auto"};
constexpr std::string_view kApprovals[] = {"allow", "always", "deny"};
constexpr std::string_view kSearch[] = {"auto", "ollama", "tavily", "brave", "searxng"};
// Readers also accept the retired name, which stands for auto.
constexpr std::string_view kSearchRead[] = {"auto", "duck_duck_go", "ollama", "tavily", "brave", "searxng"};
}  // namespace

std::string_view name(Role v) { return kRoles[static_cast<int>(v)]; }
std::string_view name(ApprovalMode v) { return kModes[static_cast<int>(v)]; }
std::string_view name(Approval v) { return kApprovals[static_cast<int>(v)]; }
std::string_view name(SearchProvider v) { return kSearch[static_cast<int>(v)]; }

base::Result<Role> role_from_name(std::string_view n) { return enum_from_name<Role>(n, kRoles); }
base::Result<ApprovalMode> approval_mode_from_name(std::string_view n) { return enum_from_name<ApprovalMode>(n, kModes); }
base::Result<Approval> approval_from_name(std::string_view n) { return enum_from_name<Approval>(n, kApprovals); }
base::Result<SearchProvider> search_provider_from_name(std::string_view n) {
  const std::size_t i = PLEXA_TRY(name_index(n, kSearchRead));
  return i == 0 ? SearchProvider::Auto : static_cast<SearchProvider>(i - 1);
}

}  // namespace plexa::store
