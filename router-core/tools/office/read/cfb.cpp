/*
 * Pulls one named stream out of a compound file held in memory. open() checks the header, gathers
 * the sector table (FAT) and loads the directory; stream() relies on all three, so it may run only
 * after open() has returned true. It looks the name up in the directory, then collects the data
 * from file sectors or, for small streams, from 64-byte mini sectors. Both routes go through
 * chain(), which follows sector numbers through a table and joins the bytes. Damage met on the way
 * ends in false or nullopt, not in partial data.
 */
#include "tools/office/read/cfb.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace plexa::tools::office::read {

namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;

// Little-endian, so the bytes 09 00 give 9. Going through unsigned char keeps bytes from 0x80 up
// from sign-extending. There is no range check: callers make sure the bytes exist.
std::uint16_t u16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
std::uint32_t u32(std::string_view s, std::size_t at) {
  return std::uint32_t{u16(s, at)} | std::uint32_t{u16(s, at + 2)} << 16;
}

class Compound {
 public:
  explicit Compound(std::string_view file) : file_(file) {}

  bool open() {
    static constexpr unsigned char kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    // 512 bytes cover every header read below: the last of the 109 FAT numbers sits at 0x4C + 4 *
    // 108 = 508.
    if (file_.size() < 512 || std::memcmp(file_.data(), kMagic, 8) != 0) return false;
    const std::uint16_t shift = u16(file_, 0x1E);
    const std::uint16_t mini_shift = u16(file_, 0x20);
    // Sectors are 512 or 4096 bytes. Mini sectors must be 64, the size stream() passes as a
    // literal.
    if ((shift != 9 && shift != 12) || mini_shift != 6) return false;
    sector_ = std::size_t{1} << shift;
    mini_cutoff_ = u32(file_, 0x38);
    sectors_ = (file_.size() + sector_ - 1) / sector_;  // the header counts as one

    // The FAT's own sectors: 109 in the header, the rest in a DIFAT chain.
    std::vector<std::uint32_t> fat_sectors;
    const std::uint32_t fat_count = u32(file_, 0x2C);
    for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(u32(file_, 0x4C + 4 * i));
    std::uint32_t difat = u32(file_, 0x44);
    for (std::size_t hops = 0; fat_sectors.size() < fat_count && difat < kEndOfChain; ++hops) {
      // A DIFAT chain that takes more steps than the file has sectors must be going round in a
      // loop.
      if (hops > sectors_) return false;
      const auto at = offset(difat);
      if (!at) return false;
      // The last number in a DIFAT sector links to the next one, leaving 127 FAT numbers in a
      // 512-byte sector.
      const std::size_t per = sector_ / 4 - 1;
      for (std::size_t i = 0; i < per && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(u32(file_, *at + 4 * i));
      difat = u32(file_, *at + 4 * per);
    }
    // Checked before the table is filled, so an inflated count in the header cannot make fat_
    // outgrow the file.
    if (fat_sectors.size() > sectors_) return false;
    for (const std::uint32_t s : fat_sectors) {
      const auto at = offset(s);
      if (!at) return false;
      for (std::size_t i = 0; i < sector_ / 4; ++i) fat_.push_back(u32(file_, *at + 4 * i));
    }
    directory_ = chain(fat_, u32(file_, 0x30), sector_, file_, true);
    // stream() reads the root entry from the first 128 bytes without checking again.
    if (!directory_ || directory_->size() < 128) return false;
    mini_fat_start_ = u32(file_, 0x3C);
    return true;
  }

  std::optional<std::string> stream(std::string_view wanted) {
    for (std::size_t e = 0; e + 128 <= directory_->size(); e += 128) {
      const std::string_view entry(directory_->data() + e, 128);
      const std::uint16_t name_bytes = u16(entry, 0x40);
      // The length counts the two-byte terminator and the name field holds 64 bytes. Type 2 marks
      // a stream, so storages and the root are passed over.
      if (name_bytes < 2 || name_bytes > 64 || entry[0x42] != 2) continue;
      std::string name;
      // Stops before the terminator: "Workbook" is stored with length 18 and yields 8 characters.
      for (std::size_t i = 0; i + 2 < name_bytes + 0u; i += 2) {
        const std::uint16_t c = u16(entry, i);
        name += c < 0x80 ? static_cast<char>(c) : '?';
      }
      if (!same_ascii(name, wanted)) continue;
      const std::uint32_t start = u32(entry, 0x74);
      const std::uint64_t size = u32(entry, 0x78);
      std::optional<std::string> data;
      if (size < mini_cutoff_) {
        // Small streams live in the mini stream, which the root entry holds.
        const std::string_view root(directory_->data(), 128);
        auto mini = chain(fat_, u32(root, 0x74), sector_, file_, true);
        auto mini_fat_bytes = chain(fat_, mini_fat_start_, sector_, file_, true);
        if (!mini || !mini_fat_bytes) return std::nullopt;
        std::vector<std::uint32_t> mini_fat;
        for (std::size_t i = 0; i + 4 <= mini_fat_bytes->size(); i += 4) mini_fat.push_back(u32(*mini_fat_bytes, i));
        data = chain(mini_fat, start, 64, *mini, false);
      } else {
        data = chain(fat_, start, sector_, file_, true);
      }
      // Chains come in whole sectors, so 4,100 bytes arrive as 9 sectors of 512, or 4,608 bytes,
      // and are trimmed. A chain shorter than the recorded size is refused.
      if (!data || data->size() < size) return std::nullopt;
      data->resize(static_cast<std::size_t>(size));
      return data;
    }
    return std::nullopt;
  }

 private:
  static bool same_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }

  std::optional<std::size_t> offset(std::uint32_t sector) const {
    // The header fills the place before sector 0, hence the + 1. Unlike chain(), this demands a
    // complete sector, because callers read it to its end.
    const std::size_t at = (std::size_t{sector} + 1) * sector_;
    if (sector >= sectors_ || at + sector_ > file_.size()) return std::nullopt;
    return at;
  }

  // The sectors of a chain joined. File sectors follow the header; mini
  // sectors start at 0 of the mini stream. A chain longer than its source
  // has sectors has a loop.
  std::optional<std::string> chain(const std::vector<std::uint32_t>& table, std::uint32_t start, std::size_t size,
                                   std::string_view source, bool file_sectors) const {
    std::string out;
    const std::size_t first = file_sectors ? size : 0;
    const std::size_t most = source.size() / size + 1;
    std::uint32_t s = start;
    for (std::size_t hops = 0; s != kEndOfChain; ++hops) {
      // Keeps table[s] in range, and also rejects the free-sector mark 0xFFFFFFFF.
      if (s >= table.size() || hops >= most) return std::nullopt;
      const std::size_t at = first + std::size_t{s} * size;
      // substr throws when it starts past the end, so this has to come first.
      if (at >= source.size()) return std::nullopt;
      // The last sector may run past the end of the source.
      out.append(source.substr(at, size));
      s = table[s];
    }
    return out;
  }

  // Borrowed from the caller, whose bytes must outlive this object.
  std::string_view file_;
  std::size_t sector_ = 512;
  std::size_t sectors_ = 0;
  std::uint32_t mini_cutoff_ = 4096;
  std::uint32_t mini_fat_start_ = kEndOfChain;
  std::vector<std::uint32_t> fat_;
  std::optional<std::string> directory_;
};

}  // namespace

std::optional<std::string> compound_stream(std::string_view file, std::string_view name) {
  Compound compound(file);
  if (!compound.open()) return std::nullopt;
  return compound.stream(name);
}

}  // namespace plexa::tools::office::read
