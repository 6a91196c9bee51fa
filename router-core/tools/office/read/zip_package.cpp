/*
 * Reads entries of a zip archive through libzip, inflating them in chunks under a bound for each
 * entry and one for the whole package. Everything goes through stream_entry, which counts the
 * bytes, checks them as UTF-8 and hands them to a callback: read_entry collects them into a
 * string, and walk_entry feeds them to an XmlStream. The package count and the context's
 * statistics grow with every read, so an entry read earlier leaves less room for later ones, and
 * reading the same entry twice counts twice.
 */
#include "tools/office/read/zip_package.hpp"

#include "base/utf8.hpp"
#include "tools/file_tools.hpp"
#include "tools/office/office_common.hpp"
#include "tools/office/read/office_reader.hpp"
#include "tools/office/read/xml_events.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <variant>

namespace plexa::tools::office::read {

// Closes the archive without writing anything back.
void ZipPackage::Close::operator()(struct zip* z) const { zip_discard(z); }

namespace {

base::Result<struct zip*> open_zip(base::UniqueFd file) {
  int code = 0;
  // The descriptor is lent with get, not released, because libzip takes it over only on success.
  // On failure the UniqueFd still owns it and closes it on return.
  struct zip* z = zip_fdopen(file.get(), ZIP_RDONLY, &code);
  if (z != nullptr) {
    (void)file.release();  // the archive closes it
    return z;
  }
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text is copied before zip_error_fini, which may free the string it came from.
  base::Error e(std::string(zip_error_strerror(&error)));
  zip_error_fini(&error);
  return e;
}

}  // namespace

base::Result<ZipPackage> ZipPackage::open(base::UniqueFd file, ReadContext* context) {
  struct zip* z = PLEXA_TRY_CTX(open_zip(std::move(file)), "not a valid Office file (it isn't a zip package)");
  return ZipPackage(z, context);
}

base::Result<ZipPackage> ZipPackage::open_archive(base::UniqueFd file, ReadContext* context) {
  struct zip* z = PLEXA_TRY(open_zip(std::move(file)));
  return ZipPackage(z, context);
}

base::Result<ZipPackage> ZipPackage::open(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno).context(opening_context(path));
  return open(std::move(fd));
}

namespace {

// UTF-8 checked across piece boundaries: a character split between two
// pieces is held back until its last byte arrives.
class Utf8Pieces {
 public:
  // The valid text to hand on, or none at the first invalid byte.
  std::optional<std::string_view> take(std::string_view piece, bool last) {
    // What the last call returned is dropped only now, so a returned view holds until the next
    // call to take.
    joined_.erase(0, handed_);
    joined_.append(piece);
    std::size_t keep = 0;
    if (!last) {
      // Looks back for the lead byte of the last character. Three bytes are enough, since a
      // longest character of four bytes lacks at least one when it is split.
      for (std::size_t i = 1; i <= std::min<std::size_t>(3, joined_.size()); ++i) {
        const auto b = static_cast<unsigned char>(joined_[joined_.size() - i]);
        if ((b & 0xC0) == 0x80) continue;
        // If a piece ends in E2 82, the lead E2 is found at i = 2 and needs 3 bytes, so both are
        // held back until the third arrives. In the last piece nothing is held, and a character
        // broken off there fails the check below.
        const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (need > i) keep = i;
        break;
      }
    }
    handed_ = joined_.size() - keep;
    const std::string_view out(joined_.data(), handed_);
    if (!base::utf8::is_valid(out)) return std::nullopt;
    return out;
  }

 private:
  std::string joined_;
  std::size_t handed_ = 0;
};

}  // namespace

EntryEnd ZipPackage::stream_entry(const std::string& name,
                                  const std::function<bool(std::string_view, bool)>& take) const {
  const zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), 0);
  if (index < 0) return EntryEnd::Missing;
  zip_file_t* file = zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) return EntryEnd::Missing;
  // Closes the entry on every way out of the loop below.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(file, zip_fclose);
  Utf8Pieces utf8;
  std::uint64_t entry = 0;
  std::string chunk(1 << 16, '\0');
  for (;;) {
    // The smaller of what the entry and the package may still inflate. After 120 MiB from other
    // entries a new one gets 8 MiB, not 32. The inner min keeps the unsigned subtraction from
    // wrapping.
    const std::uint64_t room = std::min(kMaxEntryInflate - entry, kMaxPackageInflate - std::min(*inflated_, kMaxPackageInflate));
    if (room == 0) return EntryEnd::Cut;
    if (context_ != nullptr && context_->stopped()) return EntryEnd::Stopped;
    // Asking for no more than room keeps both counts within their bounds.
    const zip_int64_t n = zip_fread(file, chunk.data(), std::min<std::uint64_t>(chunk.size(), room));
    if (n < 0) return EntryEnd::Missing;
    entry += static_cast<std::uint64_t>(n);
    *inflated_ += static_cast<std::uint64_t>(n);
    if (context_ != nullptr) context_->stats.inflated += static_cast<std::uint64_t>(n);
    const auto text = utf8.take(std::string_view(chunk.data(), static_cast<std::size_t>(n)), n == 0);
    if (!text) return EntryEnd::Missing;
    // At the end of the entry the answer of take no longer matters: all was read, so the result is
    // Whole.
    if (!take(*text, n == 0) && n > 0) return EntryEnd::Stopped;
    if (n == 0) return EntryEnd::Whole;
  }
}

std::optional<std::string> ZipPackage::read_entry(const std::string& name) const {
  std::string out;
  const EntryEnd end = stream_entry(name, [&](std::string_view piece, bool) {
    out.append(piece);
    return true;
  });
  // A partly read text is discarded, so callers never mistake it for the full entry.
  if (end != EntryEnd::Whole) return std::nullopt;
  return out;
}

XmlEntry ZipPackage::walk_entry(const std::string& name, const std::function<void(const XmlEvent&)>& visit,
                                const std::function<bool()>& enough) const {
  XmlStream stream(visit);
  XmlEntry result;
  bool failed = false;
  result.end = stream_entry(name, [&](std::string_view piece, bool last) {
    // Returning true keeps the bytes coming for the UTF-8 check without feeding the parser, and
    // result.xml keeps the first error.
    if (failed) return true;
    result.xml = stream.feed(piece, last);
    if (!result.xml.ok()) failed = true;
    if (stream.too_deep()) return false;
    // A failed parse reads on without asking enough; an absent enough means the whole entry is
    // wanted.
    return failed || !enough || !enough();
  });
  // stream_entry sees only that the callback had enough, so the real reason is put in here.
  if (stream.too_deep()) result.end = EntryEnd::TooDeep;
  return result;
}

std::vector<std::string> ZipPackage::entry_names() const {
  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(zip_.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // libzip decodes names that are not UTF-8 (CP437) by itself.
    const char* name = zip_get_name(zip_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    // An entry without a readable name is left out, so positions in this list need not equal
    // archive indexes.
    if (name != nullptr) names.emplace_back(name);
  }
  return names;
}

}  // namespace plexa::tools::office::read
