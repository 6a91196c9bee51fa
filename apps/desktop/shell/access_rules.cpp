/*
 * Decides from strings alone whether a page's call or a navigation may proceed, keeping no state
 * between calls. The call check picks its tests by kind of call, and the origin test and the grant
 * list serve it as building blocks. Names and addresses are compared exactly, case included, and
 * whatever matches nothing is refused.
 */
#include "shell/access_rules.hpp"

#include <array>

#include "shell/app_config.hpp"

namespace plexa::shell {
namespace {

// The shell's default read-only and event facilities, the updater's defaults
// and the process plugin's restart. Nothing of the opener.
constexpr std::array<std::string_view, 42> kGranted = {
    "core:path|join", "core:path|normalize", "core:path|resolve", "core:path|basename",
    "core:path|dirname", "core:path|extname", "core:path|resolve_directory", "core:path|is_absolute",
    "core:event|emit", "core:event|emit_to", "core:event|listen", "core:event|unlisten",
    "core:window|inner_position", "core:window|outer_position", "core:window|inner_size",
    "core:window|outer_size", "core:window|current_monitor", "core:window|available_monitors",
    "core:window|is_maximized", "core:window|is_minimized", "core:window|is_focused",
    "core:window|is_visible", "core:window|title", "core:window|theme", "core:window|toggle_maximize",
    "core:webview|webview_position", "core:webview|webview_size", "core:webview|get_all_webviews",
    "core:webview|internal_toggle_devtools", "core:image|from_bytes", "core:image|size",
    "core:resources|close", "core:app|name", "core:app|version", "core:app|identifier",
    "core:app|bundle_type", "core:app|shell_version",
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
    "plugin:updater|download_and_install", "plugin:process|restart",
};

}  // namespace

bool is_local_page(std::string_view url) {
  std::string_view origin = config::kOrigin;
  // substr clamps, so an address shorter than the origin, even an empty one, compares unequal
  // instead of throwing.
  if (url.substr(0, origin.size()) != origin) return false;
  // "plexa://localhost" must not be a prefix of "plexa://localhost.evil".
  return url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' ||
         url[origin.size()] == '#';
}

bool window_may_navigate(std::string_view uri, bool first_load_done) {
  return !first_load_done && uri == config::kEntryUrl;
}

bool is_granted(std::string_view operation) {
  // The array's declared size must equal its entries: a spare slot would be an empty name,
  // granting the default empty operation.
  for (auto g : kGranted)
    if (g == operation) return true;
  return false;
}

bool allows(CallKind kind, const CallOrigin& origin, std::string_view operation) {
  switch (kind) {
    case CallKind::ChannelDelivery:
      return true;
    case CallKind::AppCommand:
      return is_local_page(origin.page_url);
    case CallKind::ShellOperation:
      return origin.window_label == config::kMainWindowLabel && is_local_page(origin.page_url) &&
             is_granted(operation);
  }
  // Reached only by a value outside the enumerators.
  return false;
}

std::string_view refusal_prefix() { return "not allowed: "; }

}  // namespace plexa::shell
