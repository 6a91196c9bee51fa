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

// The temporary file that write_package uses for `target`.
std::filesystem::path temporary_package_path(const std::filesystem::path& target);

}  // namespace plexa::tools::office
