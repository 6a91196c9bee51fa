#include "base/proc_stat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

namespace plexa::base {

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[2048];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buf, static_cast<std::size_t>(n));
  // "<pid> (<name>) <state> <ppid> …": the name may hold spaces and
  // parentheses, so the fields after it count from its last ')' (field 3,
  // the state, follows it).
  const auto open = stat.find('(');
  const auto paren = stat.rfind(')');
  if (open == std::string_view::npos || paren == std::string_view::npos || paren < open) return std::nullopt;
  ProcStat out;
  out.name = std::string(stat.substr(open + 1, paren - open - 1));
  stat.remove_prefix(paren + 1);
  for (int field = 3; field <= 52; ++field) {
    const auto start = stat.find_first_not_of(" \n");
    // Kernels before 3.5 end the line before the exit code.
    if (start == std::string_view::npos) {
      if (field > 22) break;
      return std::nullopt;
    }
    stat.remove_prefix(start);
    const std::string_view value = stat.substr(0, stat.find_first_of(" \n"));
    if (field == 3) {
      out.state = value.empty() ? '?' : value[0];
    } else if (field == 4 || field == 5 || field == 22 || field == 52) {
      std::uint64_t number = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      if (ec != std::errc() || end == value.data()) return std::nullopt;
      if (field == 4) out.parent = static_cast<pid_t>(number);
      else if (field == 5) out.group = static_cast<pid_t>(number);
      else if (field == 22) out.start_ticks = number;
      else out.exit_raw = static_cast<int>(number);
    }
    stat.remove_prefix(value.size());
  }
  return out;
}

}  // namespace plexa::base
