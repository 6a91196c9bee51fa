#pragma once
// Files and folders a run of this program leaves in the system's temporary
// folder under a name "<prefix><pid>-<nanoseconds since 1970>..." (a chat's
// scratch folder, a command's script) stay there when the program is killed.
// stale_temp_entries finds the ones whose maker is gone, so a later run can
// remove them:
//
//   for (const auto& dir : base::stale_temp_entries("router-cli-", true)) remove_tree(dir);
//
// An entry counts only when its name has that form, it is ours (owned by our
// user, not a symbolic link), of the kind asked for, and no process that
// existed when it was made still runs under that id: the id is free, or the
// process holding it started after the entry's time (the id was reused).

#include <filesystem>
#include <string_view>
#include <vector>

namespace plexa::base {

// In `folder` (the system's temporary folder when empty); `directories`
// chooses folders, otherwise regular files.
std::vector<std::filesystem::path> stale_temp_entries(std::string_view prefix, bool directories,
                                                      const std::filesystem::path& folder = {});

}  // namespace plexa::base
