#pragma once
// Which shell facilities a page may call. The page's own commands need no
// grant but must come from the program's own local page; every shell or
// plugin operation must also be granted to the calling window.

#include <string_view>

namespace plexa::shell {

struct CallOrigin {
  std::string_view window_label;  // the window the call came from
  std::string_view page_url;      // the address of the calling page
};

enum class CallKind {
  ChannelDelivery,  // hands queued channel messages to the page
  AppCommand,       // one of the program's own commands
  ShellOperation,   // "plugin:<name>|<op>" or "core:<area>|<op>"
};

// True when the page address is the program's own local origin.
bool is_local_page(std::string_view page_url);

// Whether the window may go to `uri`: only the entry page, and only as the
// first load of the window. Every other navigation would throw the page away
// (and with it every answer it is streaming), so links are the page's to
// hand to the host, never the web view's to follow.
bool window_may_navigate(std::string_view uri, bool first_load_done);

// The operation names follow "<facility>|<operation>", e.g.
// "plugin:updater|check", "plugin:process|restart", "core:app|version".
bool is_granted(std::string_view operation);

// The check applied to every call from a page.
bool allows(CallKind kind, const CallOrigin& origin, std::string_view operation = {});

// The refusal text the page sees.
std::string_view refusal_prefix();

}  // namespace plexa::shell
