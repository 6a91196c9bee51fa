#pragma once
// The setup step: prepares the data folder, finds the classifier folder,
// makes the secret store and opens the backend that answers the page.

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

#include "base/error.hpp"
#include "base/secret_store.hpp"
#include "commands/dispatcher.hpp"

namespace plexa::app {

struct SetupInputs {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> model_dir;
  std::shared_ptr<base::SecretStore> secrets;
};

// Opens the engine and answers the dispatcher that serves the page.
using BackendOpener =
    std::function<base::Result<std::shared_ptr<commands::Dispatcher>>(const SetupInputs&)>;

// The backend linked into the program.
BackendOpener default_backend();

// Steps of the setup in order; `err` receives the non-fatal problems.
base::Result<std::shared_ptr<commands::Dispatcher>> setup_app(const BackendOpener& open_backend,
                                                              std::shared_ptr<base::SecretStore> secrets,
                                                              std::ostream& err);

}  // namespace plexa::app
