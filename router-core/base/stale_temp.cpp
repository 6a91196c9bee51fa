#include "base/stale_temp.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "base/proc_stat.hpp"

namespace plexa::base {
namespace {

std::optional<std::uint64_t> leading_number(std::string_view& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// When the system started, in seconds since 1970.
std::optional<std::uint64_t> boot_time() {
  std::ifstream in("/proc/stat");
  std::string word;
  while (in >> word) {
    if (word == "btime") {
      std::uint64_t t = 0;
      if (in >> t) return t;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// When process `pid` started, in seconds since 1970; none when it is gone
// (or cannot be read).
std::optional<std::uint64_t> start_time(pid_t pid, std::uint64_t boot) {
  const auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  return boot + stat->start_ticks / static_cast<std::uint64_t>(hz > 0 ? hz : 100);
}

// Whether the process that made an entry at `made_ns` under `pid` is gone.
bool maker_gone(std::uint64_t pid, std::uint64_t made_ns, std::optional<std::uint64_t> boot) {
  if (pid == 0 || pid > 0x3fffffff) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  if (!boot) return false;
  const auto started = start_time(static_cast<pid_t>(pid), *boot);
  if (!started) return false;
  // Seconds only, and the wall clock may have been set since: a margin, so
  // a live maker is never taken for a reused id.
  return *started > made_ns / 1'000'000'000 + 2;
}

}  // namespace

std::vector<std::filesystem::path> stale_temp_entries(std::string_view prefix, bool directories,
                                                      const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> stale;
  std::error_code ec;
  const std::filesystem::path dir = folder.empty() ? std::filesystem::temp_directory_path(ec) : folder;
  if (ec) return stale;
  const auto boot = boot_time();
  const uid_t self = ::geteuid();
  for (std::filesystem::directory_iterator it(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto pid = leading_number(rest);
    if (!pid || !rest.starts_with('-')) continue;
    rest.remove_prefix(1);
    const auto made_ns = leading_number(rest);
    if (!made_ns) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != self) continue;
    if (directories ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
    if (maker_gone(*pid, *made_ns, boot)) stale.push_back(it->path());
  }
  return stale;
}

}  // namespace plexa::base
