#pragma once
// The processors this program may run on, for the web engine's thread pools.

namespace plexa::shell {

// WebKit sizes its compiler and collector thread pools by the processors
// online, not by those this process may run on. Where the process is held to
// fewer (a container's cpuset, taskset), those threads would crowd the
// page's own on the few it has; this tells the engine the usable count.
// A count the user set stays. Runs before any thread starts: it sets the
// environment, which the web process inherits.
void fit_web_engine_to_cpu_set();

}  // namespace plexa::shell
