#pragma once
// How the web engine's threads share the processors this program may run on.

namespace plexa::shell {

// WebKit sizes its compiler and collector thread pools by the processors
// online, not by those this process may run on. Where the process is held to
// fewer (a container's cpuset, taskset), those threads would crowd the
// page's own on the few it has; this tells the engine the usable count.
// A count the user set stays. Runs before any thread starts: it sets the
// environment, which the web process inherits.
void fit_web_engine_to_cpu_set();

// WebKit raises its message threads (ReceiveQueue, EventDispatcher) to
// round-robin real-time scheduling whenever the process may: as root, with
// CAP_SYS_NICE or with a real-time priority limit above 0. Such a thread
// that waits on a core for one of the ordinary threads it shares the core
// with keeps the core until the kernel's real-time budget (0.95 s of every
// second) runs out: on two cores the window froze for a second at a send.
// This takes that right from the program and from all it starts, as a
// user's session has it, so that WebKit asks the desktop's RealtimeKit,
// which bounds a thread's real-time run, or goes without. Runs before any
// thread starts, so that the web engine's processes inherit it.
void keep_web_engine_off_realtime();

// JavaScriptCore's top compiler tier (FTL) spends more processor time
// compiling the page's and the markdown worker's functions than its faster
// code gives back over an answer: with it off, the compiler threads take
// about a third less time per answer and the page's thread and the worker
// no more. On a machine of few cores those compiler threads took the cores
// from the page's drawing. The lower tiers stay. A setting the user made
// stays. Runs before any thread starts, so that the web process inherits it.
void leave_out_web_engine_top_compiler_tier();

}  // namespace plexa::shell
