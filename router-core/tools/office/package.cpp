#include "tools/office/package.hpp"

#include "tools/file_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <functional>
#include <memory>

namespace plexa::tools::office {

namespace fs = std::filesystem;

namespace {

constexpr zip_uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr zip_uint16_t kDosMidnight = 0;

base::Error zip_failure(zip_error_t* error) {
  return base::Error(std::string(zip_error_strerror(error)));
}

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceFree>;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole archive in memory: the parts are small XML texts and pictures,
// and a finished buffer lets the temporary file be written in one piece.
base::Result<std::string> build_archive(const std::vector<PackageEntry>& entries) {
  if (entries.empty()) {
    // libzip removes an archive without entries; the end of central
    // directory record alone is the valid empty zip.
    std::string empty("PK\x05\x06", 4);
    empty.append(18, '\0');
    return empty;
  }
  zip_error_t error;
  zip_error_init(&error);
  SourcePtr buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) {
    base::Error e = zip_failure(&error);
    zip_error_fini(&error);
    return e;
  }
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    base::Error e = zip_failure(&error);
    zip_error_fini(&error);
    return e;
  }
  zip_error_fini(&error);
  // The archive takes a reference on close; keep ours to read the result.
  zip_source_keep(buffer.get());

  auto fail = [&]() -> base::Error {
    base::Error e = zip_failure(zip_get_error(archive));
    zip_discard(archive);
    return e;
  };
  for (const PackageEntry& entry : entries) {
    zip_source_t* data =
        zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    if (data == nullptr) return fail();
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      return fail();
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 6) < 0) return fail();
    if (zip_file_set_dostime(archive, i, kDosMidnight, kDosDate1980, 0) < 0) return fail();
  }
  if (zip_close(archive) < 0) return fail();

  std::string bytes;
  if (zip_source_open(buffer.get()) < 0) return zip_failure(zip_source_error(buffer.get()));
  char chunk[1 << 14];
  for (;;) {
    const zip_int64_t n = zip_source_read(buffer.get(), chunk, sizeof chunk);
    if (n < 0) {
      base::Error e = zip_failure(zip_source_error(buffer.get()));
      zip_source_close(buffer.get());
      return e;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  zip_source_close(buffer.get());
  return bytes;
}

base::Status write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return base::ok();
}

}  // namespace

fs::path temporary_package_path(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("tmp-office");
  return temp;
}

namespace {

// `at` and `temp_at` are the names the calls use relative to `dir_fd`;
// `temp` is the temporary file as messages show it.
base::Status place_at(int dir_fd, const fs::path& at, const fs::path& temp_at, const fs::path& temp,
                      const std::function<base::Result<std::string>()>& make_bytes) {
  // Created exclusively: whatever sits at the temporary name is never
  // opened, so a link or FIFO planted there cannot carry the write
  // elsewhere. Only a regular file left by an earlier failed write is
  // cleared away, once, so that one failure does not block the name for good.
  // The mode is the one write_file gives, 0666 less the umask, since the
  // file becomes the user's document as it is.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  constexpr mode_t kMode = 0666;
  Fd file{::openat(dir_fd, temp_at.c_str(), kFlags, kMode)};
  if (file.fd < 0 && errno == EEXIST) {
    struct stat st;
    if (::fstatat(dir_fd, temp_at.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::unlinkat(dir_fd, temp_at.c_str(), 0) == 0) {
      file.fd = ::openat(dir_fd, temp_at.c_str(), kFlags, kMode);
    } else {
      errno = EEXIST;
    }
  }
  if (file.fd < 0) return os_error(errno).context("creating " + temp.string());

  const std::string bytes = PLEXA_TRY(make_bytes());
  PLEXA_TRY(write_all(file.fd, bytes));
  if (::fsync(file.fd) != 0) return os_error(errno);
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return os_error(errno);

  if (::renameat(dir_fd, temp_at.c_str(), dir_fd, at.c_str()) != 0) return os_error(errno);
  return base::ok();
}

}  // namespace

base::Status write_package(const fs::path& target, const std::vector<PackageEntry>& entries) {
  const fs::path temp = temporary_package_path(target);
  return place_at(AT_FDCWD, target, temp, temp, [&] { return build_archive(entries); });
}

base::Status write_package(int folder_fd, const fs::path& target,
                           const std::vector<PackageEntry>& entries) {
  if (folder_fd == AT_FDCWD) return write_package(target, entries);
  const fs::path temp = temporary_package_path(target);
  return place_at(folder_fd, target.filename(), temp.filename(), temp,
                  [&] { return build_archive(entries); });
}

base::Status place_file(int folder_fd, const fs::path& target, const std::string& bytes) {
  const fs::path temp = temporary_package_path(target);
  return place_at(folder_fd, target.filename(), temp.filename(), temp,
                  [&]() -> base::Result<std::string> { return bytes; });
}

}  // namespace plexa::tools::office
