#pragma once
// Writes an Office Open XML package (a zip of parts) so that the target is
// never half-written: the archive goes to "<stem>.tmp-office" beside the
// target, which then takes the target's place by one rename.

#include "base/error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace plexa::tools::office {

struct PackageEntry {
  std::string name;     // zip path of the part, e.g. "word/document.xml"
  std::string content;  // bytes
};

// Entries go into the zip in list order, deflated at level 6, stamped
// 1980-01-01 00:00. A repeated name fails. On any failure the target keeps
// its old content and the temporary file is left where it is.
base::Status write_package(const std::filesystem::path& target,
                           const std::vector<PackageEntry>& entries);
// As above, with the temporary file created, and renamed onto the target,
// by name inside the folder open at `folder_fd` (the handle of target's
// parent), so a folder on the way swapped for a link after the folder was
// opened can not carry the write elsewhere. `target` names the file in
// messages; only its file name is used beneath the folder. AT_FDCWD writes
// by the whole path as above.
base::Status write_package(int folder_fd, const std::filesystem::path& target,
                           const std::vector<PackageEntry>& entries);

// Puts finished bytes at `target` beneath `folder_fd` as write_package(int,...)
// does its archive, through the same temporary file.
base::Status place_file(int folder_fd, const std::filesystem::path& target, const std::string& bytes);

// The temporary file that write_package uses for `target`.
std::filesystem::path temporary_package_path(const std::filesystem::path& target);

}  // namespace plexa::tools::office
