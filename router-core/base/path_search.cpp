/*
 * Resolves a command name to an executable file by trying the folders of a PATH text in order and
 * returning the first match, while a name with a slash is checked directly.
 */
#include "base/path_search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace plexa::base {
namespace {

bool is_executable_file(const std::filesystem::path& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return false;
  // Folders usually carry the execute bit too, so `access` alone would accept them.
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(candidate.c_str(), X_OK) == 0;
}

std::filesystem::path absolute_of(const std::filesystem::path& p) {
  // Normalising works on the text only: `..` is folded away without resolving links.
  if (p.is_absolute()) return p.lexically_normal();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // Without a current folder the path is returned still relative.
  if (ec) return p;
  return (cwd / p).lexically_normal();
}

}  // namespace

std::optional<std::filesystem::path> find_in_path(std::string_view name,
                                                  std::optional<std::string_view> path_value) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path direct{std::string(name)};
    if (is_executable_file(direct)) return absolute_of(direct);
    return std::nullopt;
  }
  std::string path_text;
  if (path_value) {
    path_text = std::string(*path_value);
  } else {
    const char* env = std::getenv("PATH");
    if (env == nullptr) return std::nullopt;
    path_text = env;
  }
  if (path_text.empty()) return std::nullopt;
  std::size_t start = 0;
  // `<=` lets a trailing colon count: in `/bin:` the last round starts at 5, the text's length,
  // and sees an empty entry.
  while (start <= path_text.size()) {
    std::size_t end = path_text.find(':', start);
    if (end == std::string::npos) end = path_text.size();
    std::string_view entry = std::string_view(path_text).substr(start, end - start);
    if (entry.empty()) entry = ".";  // POSIX: an empty entry is the current folder
    std::filesystem::path candidate = std::filesystem::path(entry) / name;
    if (is_executable_file(candidate)) return absolute_of(candidate);
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace plexa::base
