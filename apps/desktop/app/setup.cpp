/*
 * Turns a data folder path into a running backend: older data is migrated, the folder made sure
 * of, the model folder looked up in it, and the opener then answers the dispatcher.
 */
#include "app/setup.hpp"

#include <system_error>

#include "router/model_path.hpp"
#include "shell/data_dirs.hpp"

namespace fs = std::filesystem;

namespace plexa::app {

base::Result<std::shared_ptr<commands::Dispatcher>> setup_app(const BackendOpener& open_backend,
                                                              std::shared_ptr<base::SecretStore> secrets,
                                                              std::ostream& err) {
  fs::path data_dir = PLEXA_TRY(shell::app_data_dir());
  // Runs before create_directories, so it sees the data folder as the last run left it, possibly
  // absent.
  shell::migrate_legacy_data_dir(data_dir, err);
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return base::Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  // A path that exists but is no directory ends the setup before the backend opens.
  if (!fs::is_directory(data_dir, ec))
    return base::Error("File exists (os error 17)");
  auto model_dir = router::resolve_router_model_path(data_dir, shell::resource_dir());
  return open_backend(SetupInputs{data_dir, model_dir, std::move(secrets)});
}

}  // namespace plexa::app
