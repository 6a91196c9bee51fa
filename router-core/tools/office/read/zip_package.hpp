#pragma once
// An office package opened for reading: the file is opened first (so a
// missing or unreadable file reads as such), then read as a zip archive.

#include "base/beneath.hpp"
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
struct ReadContext;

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
  Stopped,  // the reader said it had enough, or the read was stopped
  Cut,      // the inflate bounds were reached first
  TooDeep,  // the XML nests deeper than kMaxXmlDepth: what came before was read
};

// How walking an XML entry ended: the XML reader's first error, if any.
struct XmlEntry {
  EntryEnd end = EntryEnd::Whole;
  base::Status xml = base::ok();
};

class ZipPackage {
 public:
  // The package in the open file, which it then owns: "not a valid Office
  // file (it isn't a zip package): <zip error>". With a context, every piece
  // inflated is counted in its stats, and its stop ends a read.
  static base::Result<ZipPackage> open(base::UniqueFd file, ReadContext* context = nullptr);
  // The same with the zip reader's own error, no context.
  static base::Result<ZipPackage> open_archive(base::UniqueFd file, ReadContext* context = nullptr);
  // Opening by name, for tests: "opening <path>: <system error>" first.
  static base::Result<ZipPackage> open(const std::filesystem::path& path);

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
  ZipPackage(struct zip* z, ReadContext* context)
      : zip_(z), inflated_(std::make_unique<std::uint64_t>(0)), context_(context) {}
  std::unique_ptr<struct zip, Close> zip_;
  std::unique_ptr<std::uint64_t> inflated_;
  ReadContext* context_ = nullptr;
};

}  // namespace plexa::tools::office::read
