#include "base/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace plexa::base {
namespace {

namespace fs = std::filesystem;

// Cleared for good by the first ENOSYS; the tests switch it off on purpose.
std::atomic<bool> g_openat2_usable{true};

// The names of `relative`, or none when it holds a root or "..": callers pass
// paths they built below a folder, so such a path is a caller's mistake.
std::optional<std::vector<std::string>> plain_names(const fs::path& relative) {
  if (relative.has_root_path()) return std::nullopt;
  std::vector<std::string> names;
  for (const fs::path& part : relative) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::nullopt;
    names.push_back(s);
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out.empty() ? "." : out;
}

// An O_PATH|O_NOFOLLOW open of a link gives the link itself; it still counts
// as a link on the way.
int refuse_link(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
    ::close(fd);
    errno = ELOOP;
    return -1;
  }
  return fd;
}

// openat for one folder on the way, never through a link.
int open_step(int dir_fd, const std::string& name) {
  int fd = ::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int err = errno;
  struct stat st;
  if (err == ENOTDIR && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    errno = ELOOP;
  } else {
    errno = err;
  }
  return -1;
}

int open_walking(int dir_fd, const std::vector<std::string>& names, int flags, mode_t mode) {
  if (names.empty()) return refuse_link(::openat(dir_fd, ".", flags, mode));
  UniqueFd held;
  int at = dir_fd;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    int next = open_step(at, names[i]);
    if (next < 0) return -1;
    held = UniqueFd(next);
    at = held.get();
  }
  int fd = ::openat(at, names.back().c_str(), flags, mode);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    // O_DIRECTORY with O_NOFOLLOW reports a link as "not a directory".
    if (err == ENOTDIR && ::fstatat(at, names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    } else {
      errno = err;
    }
    return -1;
  }
  return (flags & O_PATH) != 0 ? refuse_link(fd) : fd;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Error errno_error(int err) {
  const char* desc = ::strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "Unknown error " + std::to_string(err);
  return Error(text + " (os error " + std::to_string(err) + ")");
}

void set_openat2_allowed(bool allowed) { g_openat2_usable.store(allowed); }

Result<UniqueFd> open_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  return UniqueFd(fd);
}

Result<UniqueFd> open_beneath(int dir_fd, const fs::path& relative, int flags, mode_t mode) {
  const auto names = plain_names(relative);
  if (!names) return errno_error(EXDEV);
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if ((flags & (O_CREAT | O_TMPFILE)) == 0) mode = 0;

  if (g_openat2_usable.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const std::string path = joined(*names);
    for (int attempt = 0;; ++attempt) {
      long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
      if (fd >= 0) {
        int own = static_cast<int>(fd);
        if ((flags & O_PATH) != 0) own = refuse_link(own);
        if (own < 0) return errno_error(errno);
        return UniqueFd(own);
      }
      // EAGAIN: the kernel saw a rename race and asks for another try.
      if (errno == EAGAIN && attempt < 8) continue;
      // The walk tells a link from a file where openat2 says "not a
      // directory" for both, and takes paths longer than the kernel takes
      // in one piece, one name at a time; it is as safe, only slower.
      if (errno == ENOTDIR || errno == ENAMETOOLONG) break;
      if (errno != ENOSYS) return errno_error(errno);
      g_openat2_usable.store(false);
      break;
    }
  }

  int fd = open_walking(dir_fd, *names, flags, mode);
  if (fd < 0) return errno_error(errno);
  return UniqueFd(fd);
}

Result<UniqueFd> make_folders_beneath(int dir_fd, const fs::path& relative) {
  const auto names = plain_names(relative);
  if (!names) return errno_error(EXDEV);
  UniqueFd held(::openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!held.valid()) return errno_error(errno);
  for (const std::string& name : *names) {
    if (::mkdirat(held.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return errno_error(errno);
    }
    int next = open_step(held.get(), name);
    if (next < 0) return errno_error(errno);
    held = UniqueFd(next);
  }
  return held;
}

namespace {

// An entry reached by following every link, with the canonical path it has.
struct Walked {
  fs::path path;
  UniqueFd fd;  // O_PATH
};

constexpr int kMaxLinks = 40;  // as the kernel counts them

// fs::canonical one name at a time from "/", so no call is given more than
// one name (or one link's target) and the length of the whole path does not
// matter. A link's target is walked in its place; ".." goes up from the
// canonical path reached so far, as the kernel does.
Result<Walked> walk_canonical(const fs::path& path) {
  if (!path.is_absolute()) return errno_error(EINVAL);
  std::deque<std::string> todo;
  for (const fs::path& part : path.relative_path()) todo.push_back(part.native());
  Walked at{"/", UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))};
  if (!at.fd.valid()) return errno_error(errno);
  bool folder = true;
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    if (!folder) return errno_error(ENOTDIR);
    if (name == "..") {
      if (at.path.has_relative_path()) at.path = at.path.parent_path();
      at.fd = UniqueFd(::openat(at.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!at.fd.valid()) return errno_error(errno);
      continue;
    }
    struct stat st;
    if (::fstatat(at.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_error(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return errno_error(ELOOP);
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
      for (;;) {
        const ssize_t n = ::readlinkat(at.fd.get(), name.c_str(), target.data(), target.size());
        if (n < 0) return errno_error(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
          target.resize(static_cast<std::size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      const fs::path to(target);
      std::vector<std::string> parts;
      for (const fs::path& part : to.relative_path()) parts.push_back(part.native());
      todo.insert(todo.begin(), parts.begin(), parts.end());
      if (to.is_absolute()) {
        at = Walked{"/", UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))};
        if (!at.fd.valid()) return errno_error(errno);
      }
      continue;
    }
    UniqueFd next(::openat(at.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return errno_error(errno);
    at.fd = std::move(next);
    at.path /= name;
    folder = S_ISDIR(st.st_mode);
  }
  return at;
}

}  // namespace

Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  if (ec.value() != ENAMETOOLONG) return errno_error(ec.value());
  Walked walked = PLEXA_TRY(walk_canonical(path));
  return std::move(walked.path);
}

bool entry_exists(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENAMETOOLONG || !path.has_relative_path()) return false;
  auto parent = walk_canonical(path.parent_path());
  return parent.ok() &&
         ::fstatat(parent->fd.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace plexa::base
