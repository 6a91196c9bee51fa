#pragma once
// The few fields of /proc/<pid>/stat that this program reads: whether a
// process is a zombie, whose child it is, its group, its name, when it
// started and, once it has ended, how.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace plexa::base {

struct ProcStat {
  char state = '?';              // 'R', 'S', 'T', 'Z', …
  pid_t parent = 0;
  pid_t group = 0;
  std::string name;               // the kernel's short name (comm), up to 15 bytes
  std::uint64_t start_ticks = 0;  // since boot, in clock ticks
  // A zombie's wait status as waitpid() would give it (0 while it runs, and
  // when the reader may not see it).
  int exit_raw = 0;
};

// None when the process is gone or its line cannot be read.
std::optional<ProcStat> read_proc_stat(pid_t pid);

}  // namespace plexa::base
