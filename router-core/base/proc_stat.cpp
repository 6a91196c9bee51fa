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
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buf, static_cast<std::size_t>(n));
  // "<pid> (<name>) <state> <ppid> …": the name may hold spaces and
  // parentheses, so the fields after it count from its last ')' (field 3,
  // the state, follows it).
  const auto paren = stat.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  stat.remove_prefix(paren + 1);
  ProcStat out;
  for (int field = 3; field <= 22; ++field) {
    const auto start = stat.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    stat.remove_prefix(start);
    const std::string_view value = stat.substr(0, stat.find(' '));
    if (field == 3) {
      out.state = value.empty() ? '?' : value[0];
    } else if (field == 4 || field == 22) {
      std::uint64_t number = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      if (ec != std::errc() || end == value.data()) return std::nullopt;
      if (field == 4) out.parent = static_cast<pid_t>(number);
      else out.start_ticks = number;
    }
    stat.remove_prefix(value.size());
  }
  return out;
}

}  // namespace plexa::base
