#include "shell/cpu_set.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace plexa::shell {

void fit_web_engine_to_cpu_set() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  const int usable = CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (usable <= 0 || usable >= online) return;
  setenv("WTF_numberOfProcessorCores", std::to_string(usable).c_str(), 0);
}

}  // namespace plexa::shell
