#pragma once
// The few fields of /proc/<pid>/stat that this program reads: whether a
// process is a zombie, whose child it is, and when it started.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace plexa::base {

struct ProcStat {
  char state = '?';              // 'R', 'S', 'T', 'Z', …
  pid_t parent = 0;
  std::uint64_t start_ticks = 0;  // since boot, in clock ticks
};

// None when the process is gone or its line cannot be read.
std::optional<ProcStat> read_proc_stat(pid_t pid);

}  // namespace plexa::base
