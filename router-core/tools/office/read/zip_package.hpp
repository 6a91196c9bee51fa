#pragma once
// An office package opened for reading: the file is opened first (so a
// missing or unreadable file reads as such), then read as a zip archive.

#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct zip;

namespace plexa::tools::office::read {

struct XmlEvent;

// A package of a few hundred kilobytes can inflate to gigabytes. The reader
// shows a few hundred kilobytes of text, or 4000 cells of a sheet, so no
// entry is inflated beyond kMaxEntryInflate (about a million cells of a
// worksheet) and no package beyond kMaxPackageInflate in all; what lies past
// them is not read.
inline constexpr std::uint64_t kMaxEntryInflate = 32ull << 20;
inline constexpr std::uint64_t kMaxPackageInflate = 128ull << 20;

// How reading an entry piece by piece ended.
enum class EntryEnd {
  Whole,    // every byte was read
  Missing,  // absent, cannot be decompressed, or not UTF-8
  Stopped,  // the reader said it had enough
  Cut,      // the inflate bounds were reached first
};

// How walking an XML entry ended: the XML reader's first error, if any.
struct XmlEntry {
  EntryEnd end = EntryEnd::Whole;
  base::Status xml = base::ok();
};

class ZipPackage {
 public:
  // "opening <path>: <system error>" or "not a valid Office file (it isn't a
  // zip package): <zip error>".
  static base::Result<ZipPackage> open(const std::filesystem::path& path);
  // The same with the file's or the zip reader's own error, no context.
  static base::Result<ZipPackage> open_archive(const std::filesystem::path& path);

  // The entry with exactly this name read whole as UTF-8 text; none when it
  // is absent, cannot be decompressed or is not UTF-8.
  // An entry cut by the inflate bounds counts as unreadable.
  std::optional<std::string> read_entry(const std::string& name) const;
  // The entry's bytes in pieces as they are inflated (the last one, flagged,
  // may be empty); take returns false once it has enough. Pieces are checked
  // as UTF-8 before they are handed on.
  EntryEnd stream_entry(const std::string& name, const std::function<bool(std::string_view, bool)>& take) const;
  // The entry's XML events as it is inflated; enough is asked after every
  // piece. After an XML error the rest is still checked as UTF-8 (within the
  // bounds), so an entry that is not UTF-8 reads as missing either way.
  XmlEntry walk_entry(const std::string& name, const std::function<void(const XmlEvent&)>& visit,
                      const std::function<bool()>& enough = nullptr) const;
  // Bytes inflated so far from this package.
  std::uint64_t inflated() const { return *inflated_; }
  // Entry names in package order.
  std::vector<std::string> entry_names() const;

 private:
  struct Close {
    void operator()(struct zip* z) const;
  };
  explicit ZipPackage(struct zip* z) : zip_(z), inflated_(std::make_unique<std::uint64_t>(0)) {}
  std::unique_ptr<struct zip, Close> zip_;
  std::unique_ptr<std::uint64_t> inflated_;
};

}  // namespace plexa::tools::office::read
