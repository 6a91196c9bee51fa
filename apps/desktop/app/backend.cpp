// The backend of the program: the engine over the data folder, the command
// layer over it and the routine scheduler.

#include "app/setup.hpp"
#include "commands/dispatch.hpp"
#include "engine/routines.hpp"
#include "providers/cli_agent.hpp"
#include "providers/factory.hpp"
#include "tools/command.hpp"

namespace plexa::app {

BackendOpener default_backend() {
  return [](const SetupInputs& in) -> base::Result<std::shared_ptr<commands::Dispatcher>> {
    // What an earlier run killed mid-chat or mid-command left behind.
    providers::cli_agent::clear_stale_scratch();
    tools::clear_stale_command_scripts();
    engine::EngineOptions options;
    options.build_provider = [](const store::ProviderConfig& c) { return providers::build_provider(c); };
    auto engine = PLEXA_TRY(engine::Engine::open(in.data_dir, in.model_dir, in.secrets, options));
    auto state = std::make_shared<commands::AppState>();
    state->engine = engine;
    state->opener = commands::desktop_opener();
    state->cloud = std::make_shared<tenvo_account::CloudAccount>(engine);
    state->local.ollama_url = options.local_ollama_url;
    state->scheduler = engine::start_scheduler(engine);
    return std::shared_ptr<commands::Dispatcher>(std::make_shared<commands::CommandDispatcher>(std::move(state)));
  };
}

}  // namespace plexa::app
