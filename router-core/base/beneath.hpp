#pragma once
// Opening paths beneath a folder descriptor without following links.
//
// A path that was checked by name and then opened by name again can be
// redirected in between: a folder on the way swapped for a link leads the
// open anywhere. These calls take the folder as an open descriptor and a
// path relative to it, and refuse a symbolic link at every component, so no
// swap can carry them outside that folder; a swap at worst makes them fail.
//
//   UniqueFd root = PLEXA_TRY(open_folder("/home/u/Agents/bot"));
//   UniqueFd file = PLEXA_TRY(open_beneath(root.get(), "docs/a.md", O_RDONLY));
//
// Linux 5.6 and later do it in one openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS) call; where the kernel lacks openat2 (ENOSYS), or the
// path is longer than it takes in one call (ENAMETOOLONG), the path is
// walked one component at a time with openat(O_NOFOLLOW). Either way
// a link anywhere on the path fails with "Too many levels of symbolic links
// (os error 40)" and errors read as the system's text and errno.

#include <sys/types.h>

#include <filesystem>
#include <utility>

#include "base/error.hpp"

namespace plexa::base {

// One owned descriptor, closed on drop.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// "No such file or directory (os error 2)".
Error errno_error(int err);

// The folder at an absolute path, opened as a handle for the calls below
// (O_PATH), following links on its own path as the caller's canonical path
// already did.
Result<UniqueFd> open_folder(const std::filesystem::path& folder);

// Opens `relative` beneath the folder open at `dir_fd`. `relative` holds
// plain names only (no root, no ".."); empty or "." is the folder itself.
// O_NOFOLLOW and O_CLOEXEC are always added; `mode` applies with O_CREAT.
Result<UniqueFd> open_beneath(int dir_fd, const std::filesystem::path& relative, int flags,
                              mode_t mode = 0);

// Opens every folder of `relative` beneath `dir_fd`, creating the missing ones
// (mode 0777 before the umask), and gives the last one as a handle. An entry
// on the way that is a link or not a folder fails the call; folders created
// before a failure stay.
Result<UniqueFd> make_folders_beneath(int dir_fd, const std::filesystem::path& relative);

// Paths of any length. The kernel refuses a path longer than PATH_MAX in
// one call ("File name too long"); these then go one name at a time, so a
// file that could be written below a deep folder can be found again.
//
// fs::canonical: links resolved, the entry must exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// Whether lstat finds the entry (a dangling link counts).
bool entry_exists(const std::filesystem::path& path);

// Tests only: false makes open_beneath take the component walk even where
// openat2 is there, so both ways are tested on one kernel.
void set_openat2_allowed(bool allowed);

}  // namespace plexa::base
