// The cloud account commands. Their arguments are read as they will be, so
// the page already gets the right argument errors; their bodies arrive with
// the cloud work.

#include "commands/command_table.hpp"

namespace plexa::commands {
namespace {

base::Error not_yet(const Args& args) {
  return base::Error("the command " + args.command() + " is not available in this version yet");
}

Answer no_args(AppState&, const Args& args, const CallContext&) { return not_yet(args); }

Answer select_workspace(AppState&, const Args& args, const CallContext&) {
  PLEXA_TRY(args.required<std::string>("workspaceId"));
  return not_yet(args);
}

Answer link_deployment(AppState&, const Args& args, const CallContext&) {
  PLEXA_TRY(args.required<std::string>("deploymentId"));
  PLEXA_TRY(args.required<std::string>("apiKey"));
  return not_yet(args);
}

Answer open_console(AppState&, const Args& args, const CallContext&) {
  PLEXA_TRY(args.required<std::string>("path"));
  return not_yet(args);
}

}  // namespace

void add_later_commands(std::vector<Command>& t) {
  t.insert(t.end(), {{"tenvo_account", no_args},
                     {"tenvo_login", no_args},
                     {"tenvo_login_cancel", no_args},
                     {"tenvo_logout", no_args},
                     {"tenvo_select_workspace", select_workspace},
                     {"tenvo_deployments", no_args},
                     {"tenvo_link_deployment", link_deployment},
                     {"tenvo_open_console", open_console}});
}

}  // namespace plexa::commands
