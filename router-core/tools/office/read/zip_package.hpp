#pragma once
// An office package opened for reading: the file is opened first (so a
// missing or unreadable file reads as such), then read as a zip archive.

#include "base/error.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct zip;

namespace plexa::tools::office::read {

class ZipPackage {
 public:
  // "opening <path>: <system error>" or "not a valid Office file (it isn't a
  // zip package): <zip error>".
  static base::Result<ZipPackage> open(const std::filesystem::path& path);
  // The same with the file's or the zip reader's own error, no context.
  static base::Result<ZipPackage> open_archive(const std::filesystem::path& path);

  // The entry with exactly this name read whole as UTF-8 text; none when it
  // is absent, cannot be decompressed or is not UTF-8.
  std::optional<std::string> read_entry(const std::string& name) const;
  // Entry names in package order.
  std::vector<std::string> entry_names() const;

 private:
  struct Close {
    void operator()(struct zip* z) const;
  };
  explicit ZipPackage(struct zip* z) : zip_(z) {}
  std::unique_ptr<struct zip, Close> zip_;
};

}  // namespace plexa::tools::office::read
