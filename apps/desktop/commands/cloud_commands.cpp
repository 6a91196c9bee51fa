// The Tenvo cloud account commands: sign-in through the browser, the account
// status the page polls, the workspace choice, the deployment listing and
// linking, and console pages opened in the browser.

#include "base/trace.hpp"
#include "commands/command_table.hpp"
#include "tenvo_account/cloud_account.hpp"

namespace plexa::commands {
namespace {

base::Result<tenvo_account::CloudAccount*> cloud(AppState& state) {
  if (!state.cloud) return base::Error("the cloud account is not available");
  return state.cloud.get();
}

Answer account(AppState& state, const Args&, const CallContext&) {
  auto* c = PLEXA_TRY(cloud(state));
  return answer_json(PLEXA_TRY(c->account_status()));
}

Answer login(AppState& state, const Args&, const CallContext&) {
  auto* c = PLEXA_TRY(cloud(state));
  const std::string address = PLEXA_TRY(c->start_sign_in());
  // The page offers the address as a link, so a browser that did not open
  // does not fail the sign-in.
  auto opened = state.opener ? state.opener->open(address) : base::Status(base::Error("no opener is available"));
  if (!opened.ok()) base::trace::warn("couldn't open the browser: " + opened.error().to_string());
  return nlohmann::json(address).dump();
}

Answer login_cancel(AppState& state, const Args&, const CallContext&) {
  auto* c = PLEXA_TRY(cloud(state));
  c->cancel_sign_in();
  return kNull;
}

Answer logout(AppState& state, const Args&, const CallContext&) {
  auto* c = PLEXA_TRY(cloud(state));
  PLEXA_TRY(c->sign_out());
  return kNull;
}

Answer select_workspace(AppState& state, const Args& args, const CallContext&) {
  auto id = PLEXA_TRY(args.required<std::string>("workspaceId"));
  auto* c = PLEXA_TRY(cloud(state));
  PLEXA_TRY(c->select_workspace(id));
  return kNull;
}

Answer deployments(AppState& state, const Args&, const CallContext&) {
  auto* c = PLEXA_TRY(cloud(state));
  return answer_json(PLEXA_TRY(c->cloud_deployments()));
}

Answer link_deployment(AppState& state, const Args& args, const CallContext&) {
  auto id = PLEXA_TRY(args.required<std::string>("deploymentId"));
  auto key = PLEXA_TRY(args.required<std::string>("apiKey"));
  auto* c = PLEXA_TRY(cloud(state));
  PLEXA_TRY(c->link_deployment(id, key));
  return kNull;
}

Answer open_console(AppState& state, const Args& args, const CallContext&) {
  auto path = PLEXA_TRY(args.required<std::string>("path"));
  // "//host" would make the address name another site.
  if (path.empty() || path[0] != '/' || path.rfind("//", 0) == 0) return base::Error("not a console path");
  const std::string base = state.cloud ? state.cloud->console_address() : tenvo_account::console_url();
  if (!state.opener) return base::Error("no opener is available");
  PLEXA_TRY(state.opener->open(base + path));
  return kNull;
}

}  // namespace

void add_cloud_commands(std::vector<Command>& t) {
  t.insert(t.end(), {{"tenvo_account", account},
                     {"tenvo_login", login},
                     {"tenvo_login_cancel", login_cancel},
                     {"tenvo_logout", logout},
                     {"tenvo_select_workspace", select_workspace},
                     {"tenvo_deployments", deployments},
                     {"tenvo_link_deployment", link_deployment},
                     {"tenvo_open_console", open_console}});
}

}  // namespace plexa::commands
