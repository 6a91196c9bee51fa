#pragma once
// Search for executables on the PATH (the Linux stand-in for the Windows
// search with PATHEXT: no extensions are tried, a name matches only itself).
//
// Rules:
//  - The PATH value is split at ':'; an empty entry means the current folder
//    (POSIX), and relative entries are taken from the current folder, so the
//    result is always an absolute path.
//  - A candidate matches when it is a regular file (links followed) that the
//    process may execute (access X_OK); folders and non-executable files are
//    skipped and the search goes on.
//  - A name that contains '/' is not searched: it is returned (made absolute)
//    when it names an executable file, otherwise none.
//  - An empty name, an empty PATH text, or a PATH that is unset (when
//    `path_value` is none and the environment has no PATH), gives none.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plexa::base {

// `path_value`: the PATH text to search; none = this process's PATH.
std::optional<std::filesystem::path> find_in_path(
    std::string_view name, std::optional<std::string_view> path_value = std::nullopt);

}  // namespace plexa::base
