#pragma once
// Where the program keeps its data: the application data folder, the folder
// of the earlier identifier beside it, and the classifier model folder.

#include <filesystem>
#include <optional>
#include <ostream>

#include "base/error.hpp"

namespace plexa::shell {

// $XDG_DATA_HOME (or ~/.local/share) joined with the identifier; an error
// "unknown path" when neither is set.
base::Result<std::filesystem::path> app_data_dir();
// The folder that holds the running executable.
std::optional<std::filesystem::path> resource_dir();

// Moves the earlier identifier's data into data_dir when only the old folder
// holds a database. Never fails: problems go to `err` as one line each.
void migrate_legacy_data_dir(const std::filesystem::path& data_dir, std::ostream& err);

}  // namespace plexa::shell
