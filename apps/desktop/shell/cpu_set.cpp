#include "shell/cpu_set.hpp"

#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/process.hpp"

namespace plexa::shell {

namespace {

// A setting for the web engine that the user has not made: the web
// processes inherit it, the programs this program starts (an agent's
// commands among them) do not, so that a WebKit program among those runs
// as the user set it up.
void set_for_web_engine(const char* name, const std::string& value) {
  if (std::getenv(name) != nullptr) return;
  setenv(name, value.c_str(), 1);
  base::keep_out_of_children(name);
}

}  // namespace

void fit_web_engine_to_cpu_set() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  const int usable = CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (usable <= 0 || usable >= online) return;
  set_for_web_engine("WTF_numberOfProcessorCores", std::to_string(usable));
}

void keep_web_engine_off_realtime() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_RTPRIO, &none);
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &head, caps) != 0) return;
  constexpr unsigned word = CAP_SYS_NICE / 32;
  constexpr __u32 bit = 1u << (CAP_SYS_NICE % 32);
  if (((caps[word].effective | caps[word].permitted | caps[word].inheritable) & bit) == 0) return;
  // Out of the bounding set too: a program root starts gets every capability
  // that set still holds.
  prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
  caps[word].effective &= ~bit;
  caps[word].permitted &= ~bit;
  caps[word].inheritable &= ~bit;
  syscall(SYS_capset, &head, caps);
}

void leave_out_web_engine_top_compiler_tier() { set_for_web_engine("JSC_useFTLJIT", "false"); }

}  // namespace plexa::shell
