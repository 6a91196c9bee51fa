/*
 * Rewrites a saved workbook by copying its zip entries, in order, into a second archive next to
 * it. The application part and the sheets with typed results are read, changed in memory and added
 * from buffers, while other entries pass through still compressed. libzip reads its sources only
 * when the new archive is closed, so the source archive and the buffers must live until then. The
 * rename comes last, after a successful close.
 */
#include "tools/office/xlsx/patch.hpp"

#include "base/utf8.hpp"

#include <zip.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace plexa::tools::office::xlsx {

namespace {

constexpr std::string_view kAppPart = "docProps/app.xml";
// Matched exactly; if the text is absent, the part is copied with its content unchanged.
constexpr std::string_view kFrom = "<Application>Microsoft Excel</Application>";
constexpr std::string_view kTo = "<Application>Plexa</Application>";

base::Error zip_failure(zip_error_t* e) { return base::Error(zip_error_strerror(e)); }
base::Error archive_failure(zip_t* z) { return zip_failure(zip_get_error(z)); }

// Frees the handle without writing, so each early return abandons the pending changes.
struct Discard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Archive = std::unique_ptr<zip_t, Discard>;

base::Result<Archive> open_archive(const std::filesystem::path& path, int flags) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), flags, &code);
  if (z == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    // Built before zip_error_fini, which may free the message text.
    base::Error err = zip_failure(&e);
    zip_error_fini(&e);
    return err;
  }
  return Archive(z);
}

base::Result<std::string> read_entry(zip_t* z, zip_uint64_t index) {
  zip_stat_t st;
  if (zip_stat_index(z, index, 0, &st) != 0) return archive_failure(z);
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (f == nullptr) return archive_failure(z);
  std::string data(st.size, '\0');
  zip_int64_t n = zip_fread(f, data.data(), st.size);
  base::Error err;
  // A short read counts as a failure too. The error belongs to the open entry, so it is fetched
  // before zip_fclose.
  bool failed = n < 0 || zip_uint64_t(n) != st.size;
  if (failed) err = zip_failure(zip_file_get_error(f));
  zip_fclose(f);
  if (failed) return err;
  return data;
}

// "xl/worksheets/sheet3.xml" is the third sheet.
std::optional<std::size_t> sheet_position(std::string_view name) {
  constexpr std::string_view kPrefix = "xl/worksheets/sheet", kSuffix = ".xml";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // Six digits at most, so the number below cannot overflow.
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  std::size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + std::size_t(c - '0');
  }
  return n;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Continues after the inserted text, so a replacement that contains the search text is not
    // replaced again. The search text must not be empty.
    at += to.size();
  }
  return text;
}

}  // namespace

// Each search starts where the last changed cell ended, so the list must be in the order of the
// cells in the XML. An entry that does not match is skipped without moving that point.
std::string retype_results(std::string xml, const std::vector<TypedResult>& typed) {
  std::size_t at = 0;
  for (const TypedResult& t : typed) {
    // The writer puts the reference first: <c r="B2" s="1" t="str"><f>..</f><v>..</v></c>.
    std::string open = "<c r=\"" + t.ref + "\"";
    std::size_t c = xml.find(open, at);
    if (c == std::string::npos) continue;
    std::size_t tag_end = xml.find('>', c);
    std::size_t close = xml.find("</c>", c);
    if (tag_end == std::string::npos || close == std::string::npos) continue;
    std::size_t type = xml.find(" t=\"str\"", c);
    // An attribute beyond the tag's end belongs to a later cell, so this cell is left alone.
    if (type == std::string::npos || type > tag_end) continue;
    std::string new_type = std::string(" t=\"") + t.type + "\"";
    xml.replace(type, 8, new_type);
    // The old attribute has 8 characters and the new one 6, so the cell's end moves back by 2.
    close = close - 8 + new_type.size();
    std::size_t v = xml.find("<v>", c);
    std::size_t v_end = xml.find("</v>", c);
    // Makes sure the value found is this cell's own. It is replaced without escaping, so the new
    // text must already be valid in XML.
    if (v != std::string::npos && v_end != std::string::npos && v_end < close) {
      xml.replace(v + 3, v_end - v - 3, t.value);
      close = xml.find("</c>", c);
    }
    at = close;
  }
  return xml;
}

base::Status patch_app_xml(const std::filesystem::path& workbook, const TypedResults& typed) {
  std::filesystem::path temp = workbook;
  // Stays in the same directory, so the final rename does not cross file systems.
  temp.replace_extension("tmp-xlsx");
  Archive src = PLEXA_TRY(open_archive(workbook, ZIP_RDONLY | ZIP_CHECKCONS));
  Archive dst = PLEXA_TRY(open_archive(temp, ZIP_CREATE | ZIP_TRUNCATE));
  // The rewritten parts are held here until the archive is finished.
  std::string app_xml;
  // The sources point into these strings without copying them; a map keeps its elements in place
  // as more sheets are added.
  std::map<std::string, std::string> sheets;
  zip_int64_t count = zip_get_num_entries(src.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(src.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) return archive_failure(src.get());
    zip_source_t* source = nullptr;
    if (name == kAppPart) {
      std::string text = PLEXA_TRY(read_entry(src.get(), zip_uint64_t(i)));
      if (!base::utf8::is_valid(text)) return base::Error("docProps/app.xml is not valid UTF-8");
      app_xml = replace_all(std::move(text), kFrom, kTo);
      source = zip_source_buffer(dst.get(), app_xml.data(), app_xml.size(), 0);
    } else if (auto sheet = sheet_position(name); sheet && typed.contains(*sheet)) {
      std::string text = PLEXA_TRY(read_entry(src.get(), zip_uint64_t(i)));
      std::string& held = sheets[name] = retype_results(std::move(text), typed.at(*sheet));
      source = zip_source_buffer(dst.get(), held.data(), held.size(), 0);
    } else {
      source = zip_source_zip(dst.get(), src.get(), zip_uint64_t(i), ZIP_FL_COMPRESSED, 0, -1);
    }
    if (source == nullptr) return archive_failure(dst.get());
    // The archive takes over the source only on success; after a failure it must be freed here.
    if (zip_file_add(dst.get(), name, source, ZIP_FL_ENC_RAW) < 0) {
      zip_source_free(source);
      return archive_failure(dst.get());
    }
  }
  // A successful close frees the handle, so it is then released to avoid a second free. After a
  // failure it is still open for reading the error, and Discard cleans up.
  if (zip_close(dst.get()) != 0) return archive_failure(dst.get());
  (void)dst.release();
  std::error_code ec;
  std::filesystem::rename(temp, workbook, ec);
  if (ec) return base::Error(ec.message());
  return base::ok();
}

}  // namespace plexa::tools::office::xlsx
