#include "tools/office/read/zip_package.hpp"

#include "base/utf8.hpp"
#include "tools/file_tools.hpp"
#include "tools/office/office_common.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <variant>

namespace plexa::tools::office::read {

void ZipPackage::Close::operator()(struct zip* z) const { zip_discard(z); }

namespace {

struct ZipOpenError {
  bool file = false;  // the file itself could not be opened
  base::Error error;
};

std::variant<struct zip*, ZipOpenError> open_zip(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ZipOpenError{true, os_error(errno)};
  int code = 0;
  struct zip* z = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (z != nullptr) return z;
  ::close(fd);
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  base::Error e(std::string(zip_error_strerror(&error)));
  zip_error_fini(&error);
  return ZipOpenError{false, std::move(e)};
}

}  // namespace

base::Result<ZipPackage> ZipPackage::open(const std::filesystem::path& path) {
  auto opened = open_zip(path);
  if (auto* z = std::get_if<struct zip*>(&opened)) return ZipPackage(*z);
  ZipOpenError& failure = std::get<ZipOpenError>(opened);
  return std::move(failure.error)
      .context(failure.file ? opening_context(path) : "not a valid Office file (it isn't a zip package)");
}

base::Result<ZipPackage> ZipPackage::open_archive(const std::filesystem::path& path) {
  auto opened = open_zip(path);
  if (auto* z = std::get_if<struct zip*>(&opened)) return ZipPackage(*z);
  return std::move(std::get<ZipOpenError>(opened).error);
}

std::optional<std::string> ZipPackage::read_entry(const std::string& name) const {
  const zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), 0);
  if (index < 0) return std::nullopt;
  zip_file_t* file = zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) return std::nullopt;
  std::string out;
  char chunk[1 << 15];
  zip_int64_t n;
  while ((n = zip_fread(file, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  const bool failed = n < 0;
  zip_fclose(file);
  if (failed || !base::utf8::is_valid(out)) return std::nullopt;
  return out;
}

std::vector<std::string> ZipPackage::entry_names() const {
  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(zip_.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // libzip decodes names that are not UTF-8 (CP437) by itself.
    const char* name = zip_get_name(zip_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name != nullptr) names.emplace_back(name);
  }
  return names;
}

}  // namespace plexa::tools::office::read
