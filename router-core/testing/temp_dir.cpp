/*
 * Creates a uniquely named folder for a test, offers file helpers below it, and deletes the tree
 * when the object dies. Deletion works relative to open folder descriptors and recurses one level
 * at a time, trying a plain unlink before it treats a name as a folder. The helpers report
 * failures to the running test through ADD_FAILURE and return normally, so the caller continues.
 * An empty stored path means that creation failed, and the destructor then removes nothing.
 */
#include "testing/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace plexa::testing {
namespace {

// Removes `name` inside the folder `dir_fd`: a non-folder (a link too) is
// unlinked; a folder is opened with O_NOFOLLOW, made writable, emptied and
// removed. Never follows a link.
bool remove_at(int dir_fd, const char* name) {
  // Without AT_REMOVEDIR this call removes files and links but refuses folders. A name that is
  // already gone counts as success.
  if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return true;
  // Linux reports EISDIR for a folder and POSIX names EPERM; EACCES may come from permissions.
  // Other errors end the attempt.
  if (errno != EISDIR && errno != EPERM && errno != EACCES) return false;
  int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A folder we may not read: make it ours first.
    ::fchmodat(dir_fd, name, 0700, 0);
    fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
  }
  ::fchmod(fd, 0700);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    // fdopendir takes over the descriptor only on success, so this path closes it itself;
    // otherwise closedir does.
    return false;
  }
  // Names are gathered before anything is deleted, because changing a folder during readdir leaves
  // it unspecified which entries are still returned.
  std::vector<std::string> entries;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    entries.emplace_back(entry->d_name);
  }
  bool ok = true;
  // The recursive call stands left of && so that one failure does not keep the remaining entries
  // from being tried.
  for (const auto& entry : entries) ok = remove_at(::dirfd(dir), entry.c_str()) && ok;
  ::closedir(dir);
  return ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 && ok;
}

}  // namespace

bool remove_tree(const std::filesystem::path& path) {
  if (path.empty()) return true;
  // AT_FDCWD makes a relative path start at the working directory; an absolute path ignores it.
  return remove_at(AT_FDCWD, path.c_str());
}

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  std::filesystem::path base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp overwrites the six X characters in place, so it needs a writable, NUL-terminated
  // buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = buffer.data();  // mkdtemp makes it 0700
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree(path_);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const {
  std::filesystem::path file = path_ / relative;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // Checked after close() so that an error in the final flush is caught too. A failed folder
  // creation also ends up here, since the file then cannot be opened.
  if (!out) ADD_FAILURE() << "writing " << file;
  return file;
}

std::filesystem::path TempDir::write_executable(std::string_view relative, std::string_view content) const {
  auto file = write(relative, content);
  if (::chmod(file.c_str(), 0755) != 0) ADD_FAILURE() << "chmod " << file << ": " << std::strerror(errno);
  return file;
}

std::filesystem::path TempDir::mkdir(std::string_view relative) const {
  std::filesystem::path dir = path_ / relative;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) ADD_FAILURE() << "mkdir " << dir << ": " << ec.message();
  return dir;
}

std::string TempDir::read(std::string_view relative) const {
  std::ifstream in(path_ / relative, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool TempDir::exists(std::string_view relative) const {
  struct stat st {};
  // lstat looks at the link itself, so a dangling link still exists.
  return ::lstat((path_ / relative).c_str(), &st) == 0;
}

}  // namespace plexa::testing
