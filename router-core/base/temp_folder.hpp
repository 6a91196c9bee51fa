#pragma once
// The folder for temporary files: the system's (TMPDIR and its kin, checked
// to be a folder), or /tmp when that names no folder. A TMPDIR naming a
// missing folder makes std::filesystem::temp_directory_path() throw, which
// nothing should have to catch; what is made under the answer can still fail
// on its own, with an error.

#include <filesystem>

namespace plexa::base {

std::filesystem::path temp_folder();

}  // namespace plexa::base
