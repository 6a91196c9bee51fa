#include "base/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "base/path_search.hpp"
#include "base/proc_stat.hpp"

extern char** environ;

namespace plexa::base {
namespace {

using Clock = std::chrono::steady_clock;

std::string os_error_text(int err) {
  const char* desc = ::strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "Unknown error " + std::to_string(err);
  return text + " (os error " + std::to_string(err) + ")";
}

Error os_error(int err) { return Error(os_error_text(err)); }

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// An eventfd that becomes readable when `token` is stopped, for poll().
// The callback is destroyed before the descriptor, so it never writes to a
// closed (or reused) descriptor.
class StopWaker {
 public:
  explicit StopWaker(const std::stop_token& token) {
    if (!token.stop_possible()) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return;
    callback_.emplace(token, std::function<void()>([fd = fd_] {
                        std::uint64_t one = 1;
                        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
                      }));
  }
  ~StopWaker() {
    callback_.reset();
    close_fd(fd_);
  }
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// Milliseconds for poll(): -1 for no limit, rounded up so a wait never ends
// just before its deadline.
int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}


// ---------------------------------------------------------------- keeper
//
// A command does not run as our child directly. We fork a keeper, a copy of
// this program that runs only the code below, and the keeper forks an inner
// keeper that starts the command. Both are child subreapers: every
// descendant whose parent dies (a job that left the group with setsid, a
// daemon's double fork) is reparented to the inner keeper, and to the outer
// one if the inner keeper is gone, never to a process outside the tree. When
// the command exits, when we ask (SIGTERM) and when we die (the parent-death
// signal), the keepers kill the command's group and then every child they
// have, again and again, until none is left; only then do they exit, with
// the command's status.
//
// Two levels because the command can signal its own parent: `kill -9 $PPID`
// or `kill -STOP $PPID` reaches the inner keeper only, and the outer keeper,
// which the command does not see as its parent, then kills the inner one
// and takes and ends everything it held. Each keeper leads a process group
// of its own, so a command that kills its parent's group (or the command's)
// still reaches only one of them. A keeper that does not end when asked
// (stopped by someone) is ended from here (see Process::State): its tree is
// walked through /proc and killed, then the keeper itself. A command that
// hunts down both keepers still has its own process and group ended from
// here: the command reports its id before it runs anything, and the outer
// keeper says when it has ended the tree itself, so we know when it did not.
//
// The report comes from the command's process itself, between the fork and
// the exec: nothing the command runs can stop or kill a keeper before we
// know its id. It is {command, inner keeper, 0}, then {…, errno} when the
// start fails; end of file on the report pipe means the exec happened (the
// pipe closes with it) or the start died.
//
// Not a PID namespace: the command would see other process ids than /proc
// shows, and an unprivileged user needs a user namespace for one (setuid
// programs stop working, files of other users show as nobody, and some
// systems refuse it), so commands would behave differently on a desktop and
// on a machine that runs as root. Not this whole program as the subreaper:
// it would also collect the orphans of the web view's helpers and of the
// browsers xdg-open starts, with nothing to tell them from a command's.
//
// What the keepers cannot catch: a job in a new session that kills both
// keepers by id (`setsid sh -c "kill -9 $OUTER $PPID; sleep 1000"`). Once
// both are dead nothing above them lists its descendants: they left the
// command's group and their parents, and went to pid 1. So every process
// of a command carries a mark that it inherits and cannot take off: the
// command's process lowers the hard limit on POSIX message queue bytes
// (RLIMIT_MSGQUEUE, which programs hardly ever use) from the program's own
// hard limit to `base - k`, with k unique among the marks in use. Limits
// pass through fork, exec, setsid, double forks and env -i, and an
// unprivileged process can lower its hard limit but never raise it. At
// every end, once the keepers are reaped, /proc is searched for processes
// of our user with that mark, each pinned by a pidfd, its limit read again
// by id (the pinned process, if still alive when signalled, is the one the
// id named at the read) and killed through the pidfd, pass after pass until
// one finds none, within a bound that even a fork bomb cannot outrun (a
// process with SIGKILL pending cannot fork).
//
// The marks span kMarkSpan values below the base; commands get only the
// upper half, so a process that lowers its own limit a little (`ulimit -q`)
// still lies in the span. Any process in the span whose mark belongs to no
// live command of this run is a stray of some command (one that lowered its
// mark, or one of an earlier run that was killed with its keepers) and is
// killed at every end too, unless a live keeper still holds it: another run
// of this program (a second window, tests in parallel) has commands with
// marks in the same span. Walking up from a marked process, the first
// keeper on the way (keepers name themselves kKeeperName) is its own while
// its command lives; once its keepers are dead the way leads to pid 1 or a
// session's subreaper without one. A command that names itself so shields
// its descendants only until it is killed itself. A process never marked
// (everything the user runs outside our commands has the program's own
// limit) and other users' processes are never signalled. A command that lowers its
// limit below the span, or to another live command's mark, escapes this
// search: the mark catches what runs by accident, not what sets out to hide
// from it. With a base too small for the span there are no marks, and the
// keepers' guarantees are all there is.
//
// Why this limit: a command sees only a message queue allowance smaller by
// at most kMarkSpan bytes (`ulimit -q`; half a percent of the usual
// 819200), and nothing it runs uses that much. Not a cgroup, which cgroup.kill would end exactly: it needs a
// delegated subtree writable by the user, which systemd gives its user
// service but not an application's scope, and which containers and systems
// without systemd often lack. Every Process under a keeper is marked, so
// plugin servers and command-line agents get the same search when they end.
//
// Between fork and exit a keeper may only use async-signal-safe calls: no
// allocation, no locks; everything it needs is prepared before the fork.

constexpr int kMarkLimit = RLIMIT_MSGQUEUE;
constexpr rlim_t kMarkSpan = 4096;
constexpr char kKeeperName[] = "plexa-keeper";  // 15 bytes at most (the kernel's comm)

// The program's own hard limit, read at the first command: this program
// never lowers its own, so it stays what everything else of ours inherits.
rlim_t mark_base() {
  static const rlim_t base = [] {
    rlimit own{};
    return ::getrlimit(kMarkLimit, &own) == 0 ? own.rlim_max : rlim_t{0};
  }();
  return base;
}

bool marks_possible() { return mark_base() > 2 * kMarkSpan; }

bool in_mark_span(rlim_t value) {
  const rlim_t base = mark_base();
  return marks_possible() && value < base && value >= base - kMarkSpan;
}

// The calling process's mark, set before anything of the command runs.
void take_mark(rlim_t mark) {
  if (mark == 0) return;
  rlimit now{};
  if (::getrlimit(kMarkLimit, &now) != 0) return;
  rlimit marked{std::min(now.rlim_cur, mark), mark};
  ::setrlimit(kMarkLimit, &marked);
}

struct KeeperPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int child_fds[3] = {-1, -1, -1};
  bool merge_stderr = false;
  int cwd_fd = -1;
  const char* cwd = nullptr;
  int report_fd = -1;  // KeeperReport records, from the command's process
  int done_fd = -1;    // the outer keeper writes one byte once its tree is ended
  pid_t parent = -1;
  // A test's pause: the command's process writes its id to `pause_tell` and
  // waits for a byte on `pause_gate` before it reports.
  int pause_tell = -1;
  int pause_gate = -1;
  rlim_t mark = 0;  // the command's hard limit (see above); 0 for none
};

struct KeeperReport {
  pid_t command = -1;
  pid_t inner = -1;
  int error = 0;
};

bool write_full(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t read_full(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Closes every descriptor but `keep_a` and `keep_b`.
void close_all_but(int keep_a, int keep_b) {
  if (keep_a > keep_b) std::swap(keep_a, keep_b);
  unsigned lo = 0;
  for (int keep : {keep_a, keep_b}) {
    if (keep < 0) continue;
    if (static_cast<unsigned>(keep) > lo) ::close_range(lo, static_cast<unsigned>(keep) - 1, 0);
    lo = static_cast<unsigned>(keep) + 1;
  }
  ::close_range(lo, ~0U, 0);
}

// SIGKILL to every child of the keeper, as the kernel lists them.
void kill_own_children() {
  char path[64];
  const long self = ::syscall(SYS_getpid);
  // "/proc/self/task/<pid>/children": the keeper has one thread.
  int len = 0;
  const char prefix[] = "/proc/self/task/";
  for (const char* c = prefix; *c != '\0'; ++c) path[len++] = *c;
  char digits[24];
  int nd = 0;
  for (long v = self; v > 0; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  while (nd > 0) path[len++] = digits[--nd];
  const char suffix[] = "/children";
  for (const char* c = suffix; *c != '\0'; ++c) path[len++] = *c;
  path[len] = '\0';

  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  long pid = 0;
  bool in_number = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        in_number = true;
      } else if (in_number) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::close(fd);
}

// A fork whose child waits until the parent has closed what it must not
// hold (`close_all_but` after the fork): when the command starts, neither
// keeper holds its streams or its report, however soon the command stops
// or kills them. The parent's end closes with the rest; the child's read
// then sees end of file (also when the parent dies first).
pid_t fork_after_parent_lets_go() {
  int held[2];
  const bool gate = ::pipe2(held, O_CLOEXEC) == 0;
  const pid_t pid = ::fork();
  if (pid == 0 && gate) {
    ::close(held[1]);
    char byte;
    while (read_full(held[0], &byte, 1) == 1) {
    }
    ::close(held[0]);
  }
  if (pid != 0 && gate) ::close(held[0]);
  return pid;
}

// Signals that end a keeper's wait, blocked so that only sigtimedwait takes them.
void keeper_signals(sigset_t& wake) {
  sigemptyset(&wake);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&wake, sig);
}

// Kills `group` (when > 0) and every child of the calling keeper, reaping,
// until it has no child left. `*raw` gets the status of `watched` if it is
// reaped here and `*done` is still false.
void end_own_tree(pid_t group, pid_t watched, bool* done, int* raw) {
  sigset_t wake;
  keeper_signals(wake);
  if (group > 0) ::kill(-group, SIGKILL);
  for (;;) {
    kill_own_children();
    if (group > 0) ::kill(-group, SIGKILL);
    int status = 0;
    const pid_t p = ::waitpid(-1, &status, WNOHANG);
    if (p < 0 && errno == ECHILD) break;
    if (p > 0 && p == watched && !*done) {
      *done = true;
      *raw = status;
    }
    if (p == 0) {
      timespec tick{0, 2'000'000};
      ::sigtimedwait(&wake, nullptr, &tick);
    }
  }
}

// Exits the way `raw` (a wait status) says a process ended.
[[noreturn]] void exit_like(int raw) {
  if (WIFEXITED(raw)) ::_exit(WEXITSTATUS(raw));
  const int sig = WIFSIGNALED(raw) ? WTERMSIG(raw) : SIGKILL;
  // Ends the same way, without a core file of our own.
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, sig);
  ::kill(static_cast<pid_t>(::syscall(SYS_getpid)), sig);
  ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
  ::_exit(128 + sig);
}

// Waits, reaping every child that ends, until `watched` has ended, a keeper
// signal asks to stop, or `parent` is no longer the caller's parent.
// Gives whether `watched` ended, with its wait status in `*raw`.
bool keeper_wait(pid_t watched, pid_t parent, int* raw) {
  sigset_t wake;
  keeper_signals(wake);
  for (;;) {
    timespec second{1, 0};
    const int sig = ::sigtimedwait(&wake, nullptr, &second);
    for (;;) {
      int status = 0;
      const pid_t p = ::waitpid(-1, &status, WNOHANG);
      if (p <= 0) break;
      if (p == watched) {
        *raw = status;
        return true;
      }
    }
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) return false;
    if (::getppid() != parent) return false;
  }
}

[[noreturn]] void run_command_child(const KeeperPlan& plan, pid_t keeper) {
  // Marked before we can know its id, so nothing of the command is ever unmarked.
  take_mark(plan.mark);
  // Ends with the keeper, whichever way the keeper ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != keeper) ::_exit(127);
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  KeeperReport report;
  report.command = static_cast<pid_t>(::syscall(SYS_getpid));
  report.inner = keeper;
  if (plan.pause_tell >= 0) {
    write_full(plan.pause_tell, &report.command, sizeof report.command);
    char byte;
    read_full(plan.pause_gate, &byte, 1);
  }
  // One record, smaller than PIPE_BUF, so it never interleaves with another.
  write_full(plan.report_fd, &report, sizeof report);
  const int exec_report = plan.report_fd;

  // Out of the way of 0..2 first, so one stream's descriptor is never
  // overwritten by another's dup2.
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    fds[i] = plan.child_fds[i] >= 0 ? ::fcntl(plan.child_fds[i], F_DUPFD_CLOEXEC, 3) : -1;
  }
  int err = 0;
  for (int i = 0; i < 3 && err == 0; ++i) {
    if (fds[i] >= 0 && ::dup2(fds[i], i) < 0) err = errno;
  }
  if (err == 0 && plan.merge_stderr && ::dup2(1, 2) < 0) err = errno;
  if (err == 0 && plan.cwd_fd >= 0 && ::fchdir(plan.cwd_fd) != 0) err = errno;
  if (err == 0 && plan.cwd_fd < 0 && plan.cwd != nullptr && ::chdir(plan.cwd) != 0) err = errno;
  if (err == 0) {
    // Nothing of ours but the three streams reaches the command; the report
    // pipe closes itself at exec.
    if (exec_report > 3) ::close_range(3, static_cast<unsigned>(exec_report) - 1, 0);
    ::close_range(static_cast<unsigned>(exec_report) + 1, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    err = errno;
  }
  report.error = err;
  write_full(exec_report, &report, sizeof report);
  ::_exit(127);
}

// The inner keeper: the command's parent.
[[noreturn]] void run_inner_keeper(const KeeperPlan& plan, pid_t outer) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != outer) ::_exit(127);
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_NAME, kKeeperName);
  const pid_t self = static_cast<pid_t>(::syscall(SYS_getpid));

  const pid_t command = fork_after_parent_lets_go();
  if (command == 0) run_command_child(plan, self);
  if (command < 0) {
    KeeperReport report;
    report.inner = self;
    report.error = errno;
    write_full(plan.report_fd, &report, sizeof report);
    ::_exit(127);
  }
  // The streams and the report are the command's: holding them would keep
  // them open after it is gone.
  close_all_but(-1, -1);

  int command_raw = 0;
  bool command_done = keeper_wait(command, outer, &command_raw);
  // The group first (it may hold processes whose parents still live), then
  // every child, until none is left: each death hands its children to us.
  end_own_tree(command, command, &command_done, &command_raw);
  if (!command_done) ::_exit(127);
  exit_like(command_raw);
}

// The outer keeper: our child, the inner keeper's parent.
[[noreturn]] void run_keeper(const KeeperPlan& plan) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_NAME, kKeeperName);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);  // an inherited SIG_IGN would reap for us
  const pid_t self = static_cast<pid_t>(::syscall(SYS_getpid));

  // Our parent may have died before the signal was armed.
  if (::getppid() != plan.parent) ::_exit(127);
  const pid_t inner = fork_after_parent_lets_go();
  if (inner == 0) run_inner_keeper(plan, self);
  if (inner < 0) {
    KeeperReport report;
    report.error = errno;
    write_full(plan.report_fd, &report, sizeof report);
    ::_exit(127);
  }
  // The pipes and the report are the inner keeper's now: holding them would
  // keep the command's streams open after it is gone.
  close_all_but(plan.done_fd, -1);

  int inner_raw = 0;
  bool inner_done = keeper_wait(inner, plan.parent, &inner_raw);
  // The inner keeper may be stopped or may have been killed: SIGKILL reaches
  // it either way, and whatever it held comes to us.
  if (!inner_done) ::kill(inner, SIGKILL);
  end_own_tree(0, inner, &inner_done, &inner_raw);
  const char ended = 1;
  write_full(plan.done_fd, &ended, 1);
  if (!inner_done) ::_exit(127);
  exit_like(inner_raw);
}

// Every fork of a keeper happens on this one thread, which lives as long as
// the program: a parent-death signal fires when the forking *thread* ends,
// so forking from a short-lived thread would end a plugin's server with the
// turn that started it.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner;  // never destroyed: the thread outlives main
    return *spawner;
  }
  pid_t fork_keeper(const KeeperPlan& plan) {
    std::packaged_task<pid_t()> task([&plan] {
      const pid_t pid = ::fork();
      if (pid == 0) run_keeper(plan);
      return pid < 0 ? -errno : pid;
    });
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !tasks_.empty(); });
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<pid_t()>> tasks_;
};

// A set shared between threads, never destroyed: threads outlive main.
template <class T>
struct Shared {
  std::mutex mu;
  std::set<T> items;
};

// The keepers still running (not yet reaped), for end_all_processes().
Shared<pid_t>& keepers() {
  static auto* shared = new Shared<pid_t>;
  return *shared;
}

// ---------------------------------------------------------------- marks

// The marks of this run's commands that are still in use.
Shared<rlim_t>& live_marks() {
  static auto* shared = new Shared<rlim_t>;
  return *shared;
}

// The process's mark limit, read by id; none when it is gone or not ours
// to read (another user's, a setuid program's).
std::optional<rlim_t> mark_of(pid_t pid) {
  rlimit limit{};
  if (::prlimit(pid, static_cast<__rlimit_resource>(kMarkLimit), nullptr, &limit) != 0) {
    return std::nullopt;
  }
  return limit.rlim_max;
}

// Whether the process's real user is ours: a program running as root may
// read every process's limits, and must still touch only its user's.
bool runs_as_us(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* uid = std::strstr(buf, "\nUid:");
  if (uid == nullptr) return false;
  char* end = nullptr;
  const unsigned long real = std::strtoul(uid + 5, &end, 10);
  return end != uid + 5 && real == ::getuid();
}

struct Marked {
  pid_t pid;
  rlim_t mark;
};

// Every process of our user whose mark lies in the span, in one pass over /proc.
std::vector<Marked> marked_processes() {
  std::vector<Marked> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    const auto mark = mark_of(static_cast<pid_t>(pid));
    if (mark && in_mark_span(*mark) && runs_as_us(static_cast<pid_t>(pid))) {
      found.push_back({static_cast<pid_t>(pid), *mark});
    }
  }
  ::closedir(proc);
  return found;
}

// This run's inner keepers, each pinned by a pidfd while its command's
// Process lives. Once its outer keeper is dead, a dying inner keeper is a
// child of pid 1 (or of a subreaper) like another run's would be seen to
// be, and only this tells it is ours.
struct InnerKeepers {
  std::mutex mu;
  std::map<pid_t, int> pidfds;
};
InnerKeepers& inner_keepers() {
  static auto* shared = new InnerKeepers;
  return *shared;
}

// Whether `pid` names, now, one of this run's inner keepers.
bool own_inner_keeper(pid_t pid) {
  std::lock_guard lock(inner_keepers().mu);
  const auto it = inner_keepers().pidfds.find(pid);
  if (it == inner_keepers().pidfds.end()) return false;
#ifdef SYS_pidfd_send_signal
  // The pidfd fails once its process is gone: the id may name another now.
  return ::syscall(SYS_pidfd_send_signal, it->second, 0, nullptr, 0) == 0;
#else
  return false;
#endif
}

// Whether a live keeper other than `ours` (and other than this run's,
// which are our children and grandchildren, or inner keepers pinned as
// ours) holds the marked process: the first keeper above it, marked or not
// (this program may itself run as another run's command, marked with that
// command's mark).
bool held_by_other_keeper(pid_t pid, pid_t ours) {
  const pid_t self = ::getpid();
  auto stat = read_proc_stat(pid);
  for (int depth = 0; depth < 256; ++depth) {
    if (!stat || stat->parent <= 0) return false;
    const pid_t up = stat->parent;
    if (up == self || up == ours || own_inner_keeper(up)) return false;
    auto parent = read_proc_stat(up);
    if (parent && parent->name == kKeeperName) {
      if (parent->state == 'Z' || parent->parent == self) return false;
      const auto above = read_proc_stat(parent->parent);
      return !above || above->parent != self;
    }
    stat = std::move(parent);
  }
  return false;
}

// SIGKILL to every process marked with one of `targets` and, with
// `strays`, to every marked process whose mark no live command of this run
// has, again and again until a pass finds none or the bound passes. Any
// that a live keeper of someone else holds is left to it. `ours` is the
// ended command's inner keeper, which may still be dying.
void sweep_marks(const std::set<rlim_t>& targets, bool strays, pid_t ours) {
  if (!marks_possible()) return;
  const auto until = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::set<rlim_t> live;
    if (strays) {
      std::lock_guard lock(live_marks().mu);
      live = live_marks().items;
    }
    bool signalled = false;
    for (const Marked& p : marked_processes()) {
      const bool target = targets.count(p.mark) != 0;
      if (!target && (!strays || live.count(p.mark) != 0)) continue;
      const auto stat = read_proc_stat(p.pid);
      if (!stat || stat->state == 'Z') continue;
      if (held_by_other_keeper(p.pid, ours)) continue;
      const int fd = open_pidfd(p.pid);
      if (fd < 0) continue;
      // Read again with the process pinned: if the pidfd's process still
      // lives when the signal goes, the id named it at the read.
      if (mark_of(p.pid) == p.mark) {
#ifdef SYS_pidfd_send_signal
        if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) signalled = true;
#endif
      }
      ::close(fd);
    }
    if (!signalled || Clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A mark for a new command, 0 when marks are impossible here or all are in
// use. A mark that any process of ours still carries is not handed out
// again (a stray, another run's command). The search starts where the last
// one ended, from a point that differs between runs.
rlim_t claim_mark() {
  if (!marks_possible()) return 0;
  std::set<rlim_t> carried;
  for (const Marked& p : marked_processes()) carried.insert(p.mark);
  static rlim_t cursor =
      static_cast<rlim_t>((static_cast<std::uint64_t>(::getpid()) * 2654435761u) ^
                          static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
  std::lock_guard lock(live_marks().mu);
  constexpr rlim_t kHandedOut = kMarkSpan / 2;  // the lower half is for marks lowered further
  for (rlim_t tries = 0; tries < kHandedOut; ++tries) {
    cursor = cursor % kHandedOut + 1;
    const rlim_t mark = mark_base() - cursor;
    if (carried.count(mark) == 0 && live_marks().items.insert(mark).second) return mark;
  }
  return 0;
}

void release_mark(rlim_t mark) {
  if (mark == 0) return;
  std::lock_guard lock(live_marks().mu);
  live_marks().items.erase(mark);
}

}  // namespace

void end_all_processes(std::chrono::milliseconds patience) {
  std::vector<pid_t> waiting;
  {
    std::lock_guard lock(keepers().mu);
    // Only unreaped keepers are in the set, so none of these ids was reused.
    for (pid_t pid : keepers().items) {
      ::kill(pid, SIGTERM);
      waiting.push_back(pid);
    }
  }
  const auto until = Clock::now() + patience;
  for (pid_t pid : waiting) {
    for (;;) {
      siginfo_t info{};
      // WNOWAIT: the keeper's owner still reaps it and reads its status.
      int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r != 0 || info.si_pid == pid || Clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Whatever the keepers could not reach (their commands killed them).
  std::set<rlim_t> marks;
  {
    std::lock_guard lock(live_marks().mu);
    marks = live_marks().items;
  }
  sweep_marks(marks, true, -1);
}

namespace {
}  // namespace

std::string signal_name(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  if (abbrev != nullptr) return std::string("SIG") + abbrev;
  return "SIG" + std::to_string(signal);
}

std::string ExitStatus::to_string() const {
  if (code) return "exited with code " + std::to_string(*code);
  if (signal) return "killed by signal " + std::to_string(*signal) + " (" + signal_name(*signal) + ")";
  return "exited with an unknown status";
}

// ---------------------------------------------------------------- PipeReader

PipeReader::PipeReader(int fd) : fd_(fd) {
  if (fd_ >= 0) set_nonblocking(fd_);
}
PipeReader::PipeReader(PipeReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      eof_(std::exchange(other.eof_, false)) {}
PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    eof_ = std::exchange(other.eof_, false);
  }
  return *this;
}
PipeReader::~PipeReader() { close(); }

void PipeReader::close() { close_fd(fd_); }

Result<bool> PipeReader::fill(std::stop_token& stop) {
  if (fd_ < 0 || eof_) {
    eof_ = true;
    return false;
  }
  std::optional<StopWaker> waker;
  char chunk[65536];
  for (;;) {
    if (stop.stop_requested()) return Error("reading aborted");
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
    if (!waker) waker.emplace(stop);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {waker->fd(), POLLIN, 0}};
    ::poll(fds, waker->fd() >= 0 ? 2 : 1, -1);
  }
}

Result<std::optional<std::string>> PipeReader::next_chunk(std::stop_token stop) {
  if (stop.stop_requested()) return Error("reading aborted");
  if (buffer_.empty()) {
    bool more = PLEXA_TRY(fill(stop));
    if (!more) return std::optional<std::string>{};
  }
  return std::optional<std::string>(std::exchange(buffer_, std::string()));
}

Result<std::optional<std::string>> PipeReader::next_line(std::stop_token stop, std::size_t max_line) {
  if (stop.stop_requested()) return Error("reading aborted");
  auto too_long = [&] {
    overlong_ = true;
    return Error("line longer than " + std::to_string(max_line) + " bytes");
  };
  std::size_t searched = 0;
  for (;;) {
    std::size_t nl = buffer_.find('\n', searched);
    if (nl != std::string::npos && nl > max_line) return too_long();
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    searched = buffer_.size();
    if (buffer_.size() > max_line) return too_long();
    bool more = PLEXA_TRY(fill(stop));
    if (!more) {
      if (buffer_.empty()) return std::optional<std::string>{};
      return std::optional<std::string>(std::exchange(buffer_, std::string()));
    }
  }
}

Result<std::string> PipeReader::read_all(std::stop_token stop) {
  if (stop.stop_requested()) return Error("reading aborted");
  for (;;) {
    bool more = PLEXA_TRY(fill(stop));
    if (!more) return std::exchange(buffer_, std::string());
  }
}

// ---------------------------------------------------------------- PipeWriter

PipeWriter::PipeWriter(int fd) : fd_(fd) {
  if (fd_ >= 0) set_nonblocking(fd_);
}
PipeWriter::PipeWriter(PipeWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
PipeWriter::~PipeWriter() { close(); }
void PipeWriter::close() { close_fd(fd_); }

Status PipeWriter::write_all(std::string_view data, std::stop_token stop,
                             std::optional<Clock::time_point> deadline, std::size_t* written) {
  if (written != nullptr) *written = 0;
  if (fd_ < 0) return os_error(EBADF);
  // SIGPIPE is blocked on this thread while writing; one raised by our write
  // is taken back with sigtimedwait so it never reaches the process.
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  Status result;
  std::optional<StopWaker> waker;
  std::size_t offset = 0;
  while (offset < data.size()) {
    if (stop.stop_requested()) {
      result = Error("writing aborted");
      break;
    }
    ssize_t n = ::write(fd_, data.data() + offset, data.size() - offset);
    if (n >= 0) {
      offset += static_cast<std::size_t>(n);
      if (written != nullptr) *written = offset;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const int ms = poll_timeout(deadline);
      if (ms == 0) {
        result = Error("writing timed out");
        break;
      }
      if (!waker) waker.emplace(stop);
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {waker->fd(), POLLIN, 0}};
      ::poll(fds, waker->fd() >= 0 ? 2 : 1, ms);
      continue;
    }
    int err = errno;
    if (err == EPIPE && !was_pending) {
      timespec zero{};
      ::sigtimedwait(&pipe_set, nullptr, &zero);
    }
    result = os_error(err);
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return result;
}

// ---------------------------------------------------------------- Process

namespace {

// Every process below `root`, as the kernel lists children (per thread),
// each with the parent it was listed under.
struct Listed {
  pid_t pid;
  pid_t parent;
};
std::vector<Listed> descendants(pid_t root) {
  std::vector<Listed> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty() && found.size() < 100000) {
    const pid_t p = todo.back();
    todo.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(p) + "/task", ec);
    for (; !ec && tasks != std::filesystem::directory_iterator(); tasks.increment(ec)) {
      int fd = ::open((tasks->path() / "children").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::string text;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
      long pid = 0;
      bool digits = false;
      for (char c : text + " ") {
        if (c >= '0' && c <= '9') {
          pid = pid * 10 + (c - '0');
          digits = true;
        } else if (digits) {
          found.push_back({static_cast<pid_t>(pid), p});
          todo.push_back(static_cast<pid_t>(pid));
          pid = 0;
          digits = false;
        }
      }
    }
  }
  return found;
}

}  // namespace

// A listed process may end and be reaped, and its id go to an unrelated
// process, before the signal is sent (ids come round fast where there are
// only 32768 of them). So the process is pinned by a pidfd first, and
// signalled only if what holds the id then is alive and still the child of
// the process it was listed under: the one listed, or one that process
// started, which is below it too. Gives whether a live process held the id.
bool signal_if_child_of(pid_t pid, pid_t parent, int sig) {
  const int fd = open_pidfd(pid);
  if (fd < 0) {
    // A kernel without pidfds: by id, as well as it can be done there.
    if (errno == ENOSYS) return ::kill(pid, sig) == 0;
    return false;
  }
  bool live = false;
  if (const auto stat = read_proc_stat(pid); stat && stat->state != 'Z') {
    live = true;
#ifdef SYS_pidfd_send_signal
    if (stat->parent == parent) ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
#endif
  }
  ::close(fd);
  return live;
}

namespace {

int pidfd_signal(int fd, int sig) {
#ifdef SYS_pidfd_send_signal
  if (fd >= 0) return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
#endif
  (void)fd;
  (void)sig;
  return -1;
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && ::poll(&p, 1, 0) > 0;
}

std::atomic<int> g_pause_tell{-1};
std::atomic<int> g_pause_gate{-1};

}  // namespace

void pause_commands_before_report_for_tests(int tell, int gate) {
  g_pause_gate.store(gate);
  g_pause_tell.store(tell);
}

struct Process::State {
  pid_t pid = -1;
  bool keeper = false;  // pid is a keeper (see above), not the command itself
  int pidfd = -1;
  // Under a keeper: the command's process (also its group's id) and the
  // inner keeper, as reported and pinned by pidfds, and the pipe on which
  // the outer keeper says it ended the tree itself.
  pid_t command = -1;
  pid_t inner = -1;
  int command_pidfd = -1;
  int inner_pidfd = -1;
  int done_fd = -1;
  rlim_t mark = 0;  // carried by every process of the command; 0 for none
  std::atomic<bool> command_exit_seen{false};  // its pidfd turned readable
  std::mutex mu;  // guards status and serialises waitpid/kill
  std::optional<ExitStatus> status;
  bool reaped = false;
  PipeWriter in;
  PipeReader out;
  PipeReader err;
  std::jthread writer;
  std::optional<Status> writer_result;  // written by the writer thread before it ends

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (inner_pidfd >= 0) {
      std::lock_guard lock(inner_keepers().mu);
      const auto it = inner_keepers().pidfds.find(inner);
      if (it != inner_keepers().pidfds.end() && it->second == inner_pidfd) inner_keepers().pidfds.erase(it);
    }
    close_fd(pidfd);
    close_fd(command_pidfd);
    close_fd(inner_pidfd);
    close_fd(done_fd);
    release_mark(mark);
  }

  // Pins the reported processes, each only while it is still what the
  // report named: the command a child of the inner keeper, the inner keeper
  // a child of the outer one.
  void take_report(const KeeperReport& report) {
    if (report.command <= 0 || report.inner <= 0) return;
    command = report.command;
    inner = report.inner;
    command_pidfd = open_pidfd(command);
    if (const auto stat = read_proc_stat(command); !stat || stat->parent != inner) {
      close_fd(command_pidfd);
    }
    inner_pidfd = open_pidfd(inner);
    if (const auto stat = read_proc_stat(inner); !stat || stat->parent != pid) close_fd(inner_pidfd);
    if (inner_pidfd >= 0) {
      std::lock_guard lock(inner_keepers().mu);
      inner_keepers().pidfds[inner] = inner_pidfd;
    }
  }

  // SIGKILL to the command's group and process. The group's id is the
  // command's, so it cannot name anyone else's group while the command
  // exists (`group_ours` says whether the caller knows it cannot now).
  void end_command_locked(bool group_ours) {
    if (command <= 0) return;
    if (group_ours || pidfd_signal(command_pidfd, 0) == 0) ::kill(-command, SIGKILL);
    pidfd_signal(command_pidfd, SIGKILL);
  }

  // The keeper has been reaped. Unless the outer keeper said it ended the
  // tree itself, it was killed: what is left of the command's group (now
  // children of pid 1) and a stopped inner keeper are ended from here.
  // Then, whoever ended the tree, everything that still carries the
  // command's mark (see the keeper's comment) and every stray is killed.
  void keeper_reaped_locked() {
    if (command > 0) {
      char ended = 0;
      ssize_t n;
      do {
        n = ::read(done_fd, &ended, 1);
      } while (n < 0 && errno == EINTR);
      if (n != 1) {
        end_command_locked(true);
        pidfd_signal(inner_pidfd, SIGKILL);
      }
    }
    if (mark != 0) sweep_marks({mark}, true, inner);
  }

  // How the command ended when it has ended but its keeper, stopped (by the
  // command, say), cannot reap it and end the rest. A running keeper does
  // that itself and is waited for, so its end still means the whole tree
  // is gone. A zombie's status is in its /proc stat line; each line counts
  // only if the pidfd shows that process still there after the read, so
  // the line read was the one pinned.
  std::optional<ExitStatus> command_end_locked() {
    if (command_pidfd < 0 || inner_pidfd < 0) return std::nullopt;
    if (!command_exit_seen) {
      if (!readable_now(command_pidfd)) return std::nullopt;
      command_exit_seen = true;
    }
    const auto keeper_stat = read_proc_stat(inner);
    if (!keeper_stat || (keeper_stat->state != 'T' && keeper_stat->state != 't')) return std::nullopt;
    if (pidfd_signal(inner_pidfd, 0) != 0) return std::nullopt;
    const auto stat = read_proc_stat(command);
    if (!stat || stat->state != 'Z' || stat->parent != inner) return std::nullopt;
    if (pidfd_signal(command_pidfd, 0) != 0) return std::nullopt;
    return decode_status(stat->exit_raw);
  }

  // Under mu.
  std::optional<ExitStatus> poll_exit_locked() {
    if (!reaped) {
      int raw = 0;
      pid_t r;
      {
        // A keeper leaves the set in the same step as it is reaped, so an id
        // in the set always names a live keeper, never a reused id.
        std::lock_guard registry(keepers().mu);
        do {
          r = ::waitpid(pid, &raw, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (keeper && (r == pid || (r < 0 && errno == ECHILD))) keepers().items.erase(pid);
      }
      if (r == pid || (r < 0 && errno == ECHILD)) {
        // ECHILD: someone else reaped it (SIGCHLD ignored): its status is lost.
        if (!status) status = r == pid ? decode_status(raw) : ExitStatus{};
        reaped = true;
        if (keeper) keeper_reaped_locked();
      }
    }
    if (!status && keeper) status = command_end_locked();
    return status;
  }
  std::optional<ExitStatus> try_wait() {
    std::lock_guard lock(mu);
    return poll_exit_locked();
  }
  bool is_reaped() {
    std::lock_guard lock(mu);
    poll_exit_locked();
    return reaped;
  }

  // The descriptors that turn readable when the child (or, under a keeper,
  // the command) ends, for poll(); `ms` is capped where no descriptor can
  // tell (no pidfds, or a command that ended while its keeper did not).
  int exit_fds(pollfd* fds, int& ms) const {
    int n = 0;
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    if (command_pidfd >= 0 && !command_exit_seen) fds[n++] = {command_pidfd, POLLIN, 0};
    if (pidfd < 0 || command_exit_seen) {
      if (ms < 0 || ms > 10) ms = 10;
    }
    return n;
  }

  void kill_group() {
    std::lock_guard lock(mu);
    if (pid <= 0) return;
    // A keeper ends its command's whole tree itself; once reaped its id
    // may belong to someone else. The command's process and group are
    // ended from here too, so a keeper that cannot act (stopped) holds
    // nothing up.
    if (keeper) {
      if (!reaped) {
        ::kill(pid, SIGTERM);
        end_command_locked(false);
      }
      return;
    }
    ::kill(-pid, SIGKILL);
  }

  // Whether the child has exited and is now reaped, waiting up to `limit`.
  bool reaped_within(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (is_reaped()) return true;
      const int ms = poll_timeout(until);
      if (ms == 0) return false;
      if (pidfd >= 0) {
        pollfd fd{pidfd, POLLIN, 0};
        ::poll(&fd, 1, ms);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
      }
    }
  }

  // Whether the child (not yet reaped, so its id is still its own) is stopped.
  bool stopped() {
    std::lock_guard lock(mu);
    if (reaped) return false;
    const auto stat = read_proc_stat(pid);
    return stat && (stat->state == 'T' || stat->state == 't');
  }

  // SIGKILL to every process below a keeper that does not end when asked
  // (stopped), then to the keeper. The keepers are subreapers, so as long as
  // the outer one lives, whatever is orphaned meanwhile is listed below it on
  // the next round; it dies last.
  void kill_keeper_tree() {
    std::lock_guard lock(mu);
    if (reaped) return;
    end_command_locked(false);
    for (int round = 0; round < 500; ++round) {
      bool live = false;
      for (const Listed& p : descendants(pid)) {
        if (signal_if_child_of(p.pid, p.parent, SIGKILL)) live = true;
      }
      if (!live) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
  }

  // Ends the child and reaps it, in bounded time whatever it does: a keeper
  // gets a moment to end its tree itself, then is ended from here.
  void end_and_reap() {
    kill_group();
    // A stopped keeper cannot end its tree however long it is given.
    if (!(keeper && stopped()) && reaped_within(kKeeperGrace)) return;
    if (keeper) kill_keeper_tree();
    else kill_group();
    // SIGKILL ends even a stopped process; only one stuck in the kernel
    // could outlast this, and it is then left unreaped rather than hang us.
    reaped_within(kKillWait);
  }

  static constexpr std::chrono::milliseconds kKeeperGrace{1000};
  static constexpr std::chrono::milliseconds kKillWait{5000};
};

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process dying(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_) return;
  state_->kill_group();
  if (state_->writer.joinable()) {
    state_->writer.request_stop();
    state_->writer.join();
  }
  state_->end_and_reap();
}

namespace {

std::mutex own_entries_mu;
std::vector<std::string> own_entries;  // "NAME=value", under own_entries_mu

}  // namespace

void keep_out_of_children(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return;
  std::lock_guard lock(own_entries_mu);
  own_entries.push_back(name + "=" + value);
}

std::vector<std::string> environment_for_children() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  std::lock_guard lock(own_entries_mu);
  std::erase_if(env, [](const std::string& entry) { return std::ranges::find(own_entries, entry) != own_entries.end(); });
  return env;
}

Result<Process> Process::spawn(const ProcessOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return os_error(ENOENT);

  // The child's environment: ours (less what is ours alone) or none, then
  // the overrides in order.
  std::vector<std::string> env;
  if (!options.clear_env) env = environment_for_children();
  for (const auto& [name, value] : options.env) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }

  std::string program = options.argv[0];
  if (program.find('/') == std::string::npos) {
    std::optional<std::string> child_path;
    for (const auto& entry : env) {
      if (entry.starts_with("PATH=")) child_path = entry.substr(5);
    }
    auto found = child_path ? find_in_path(program, std::string_view(*child_path))
                            : find_in_path(program);
    if (!found) return os_error(ENOENT);
    program = found->string();
  }

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Descriptors: ours (parent ends) and the child's ends, all close-on-exec.
  int child_fds[3] = {-1, -1, -1};
  int parent_fds[3] = {-1, -1, -1};
  auto cleanup = [&] {
    for (int& fd : child_fds) close_fd(fd);
    for (int& fd : parent_fds) close_fd(fd);
  };
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        int e = errno;
        cleanup();
        return os_error(e);
      }
      child_fds[i] = i == 0 ? p[0] : p[1];
      parent_fds[i] = i == 0 ? p[1] : p[0];
    } else if (modes[i] == Stdio::null) {
      child_fds[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (child_fds[i] < 0) {
        int e = errno;
        cleanup();
        return os_error(e);
      }
    } else if (modes[i] == Stdio::merge_into_stdout && i != 2) {
      cleanup();
      return Error("merge_into_stdout is only for stderr");
    }
  }

  if (options.end_descendants) {
    int report[2];
    int done[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      int e = errno;
      cleanup();
      return os_error(e);
    }
    if (::pipe2(done, O_CLOEXEC | O_NONBLOCK) != 0) {
      int e = errno;
      ::close(report[0]);
      ::close(report[1]);
      cleanup();
      return os_error(e);
    }
    KeeperPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    for (int i = 0; i < 3; ++i) plan.child_fds[i] = child_fds[i];
    plan.merge_stderr = options.stderr_mode == Stdio::merge_into_stdout;
    plan.cwd_fd = options.cwd_fd;
    const std::string cwd_text = options.cwd ? options.cwd->string() : std::string();
    if (options.cwd) plan.cwd = cwd_text.c_str();
    plan.report_fd = report[1];
    plan.done_fd = done[1];
    plan.parent = ::getpid();
    plan.pause_tell = g_pause_tell.load();
    plan.pause_gate = g_pause_gate.load();
    plan.mark = claim_mark();
    pid_t keeper;
    {
      // Registered before anyone can reap it.
      std::lock_guard registry(keepers().mu);
      keeper = Spawner::instance().fork_keeper(plan);
      if (keeper > 0) keepers().items.insert(keeper);
    }
    ::close(report[1]);
    ::close(done[1]);
    for (int& fd : child_fds) close_fd(fd);
    if (keeper < 0) {
      release_mark(plan.mark);
      ::close(report[0]);
      ::close(done[0]);
      cleanup();
      return os_error(-keeper);
    }
    auto state = std::make_unique<State>();
    state->pid = keeper;
    state->keeper = true;
    state->mark = plan.mark;
    state->pidfd = open_pidfd(keeper);
    state->done_fd = done[0];

    // The report, within the caller's bounds: the last whole record counts,
    // end of file ends it. None at all means the start died on the way (a
    // keeper killed): the keeper's own end then says how.
    KeeperReport got;
    enum class Wait { done, stopped, timed_out } ended = Wait::done;
    {
      StopWaker waker(options.stop);
      char buf[sizeof(KeeperReport) * 4];
      std::size_t have = 0;
      for (;;) {
        if (options.stop.stop_requested()) {
          ended = Wait::stopped;
          break;
        }
        const int ms = poll_timeout(options.deadline);
        if (ms == 0) {
          ended = Wait::timed_out;
          break;
        }
        pollfd fds[2] = {{report[0], POLLIN, 0}, {waker.fd(), POLLIN, 0}};
        if (::poll(fds, waker.fd() >= 0 ? 2 : 1, ms) < 0 && errno != EINTR) break;
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(report[0], buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        while (have >= sizeof got) {
          std::memcpy(&got, buf, sizeof got);
          std::memmove(buf, buf + sizeof got, have - sizeof got);
          have -= sizeof got;
          if (got.command > 0 && state->command <= 0) state->take_report(got);
        }
      }
    }
    ::close(report[0]);
    if (ended != Wait::done || got.error != 0) {
      state->end_and_reap();
      cleanup();
      if (ended == Wait::stopped) return Error("starting aborted");
      if (ended == Wait::timed_out) return Error("starting timed out");
      return os_error(got.error);
    }
    state->in = PipeWriter(std::exchange(parent_fds[0], -1));
    state->out = PipeReader(std::exchange(parent_fds[1], -1));
    state->err = PipeReader(std::exchange(parent_fds[2], -1));
    return Process(std::move(state));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (child_fds[i] >= 0) posix_spawn_file_actions_adddup2(&actions, child_fds[i], i);
  }
  if (options.stderr_mode == Stdio::merge_into_stdout) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Before closefrom, which would close a folder descriptor above 2.
  if (options.cwd_fd >= 0) posix_spawn_file_actions_addfchdir_np(&actions, options.cwd_fd);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string cwd;
  if (options.cwd_fd < 0 && options.cwd) {
    cwd = options.cwd->string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int& fd : child_fds) close_fd(fd);
  if (rc != 0) {
    cleanup();
    return os_error(rc);
  }

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->pidfd = open_pidfd(pid);
  state->in = PipeWriter(std::exchange(parent_fds[0], -1));
  state->out = PipeReader(std::exchange(parent_fds[1], -1));
  state->err = PipeReader(std::exchange(parent_fds[2], -1));
  return Process(std::move(state));
}

pid_t Process::pid() const { return state_->pid; }
PipeWriter& Process::stdin_pipe() { return state_->in; }
PipeReader& Process::stdout_pipe() { return state_->out; }
PipeReader& Process::stderr_pipe() { return state_->err; }

void Process::write_stdin_in_background(std::string data) {
  State* s = state_.get();
  if (s->writer.joinable()) {
    s->writer.request_stop();
    s->writer.join();
  }
  s->writer_result.reset();
  s->writer = std::jthread(
      [s, writer = std::move(s->in), data = std::move(data)](std::stop_token stop) mutable {
        Status result = writer.write_all(data, stop);
        writer.close();
        s->writer_result = std::move(result);
      });
}

Status Process::wait_stdin_written() {
  State* s = state_.get();
  if (s->writer.joinable()) s->writer.join();
  if (!s->writer_result) return {};
  return *s->writer_result;
}

std::optional<ExitStatus> Process::try_wait() { return state_->try_wait(); }

Result<ExitStatus> Process::wait(std::stop_token stop) {
  for (;;) {
    auto status = wait_for(std::chrono::hours(24), stop);
    if (status) return *status;
    if (stop.stop_requested()) return Error("waiting aborted");
  }
}

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds timeout,
                                            std::stop_token stop) {
  const auto deadline = Clock::now() + timeout;
  std::optional<StopWaker> waker;
  for (;;) {
    if (auto status = state_->try_wait()) return status;
    if (stop.stop_requested()) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    if (!waker) waker.emplace(stop);
    int ms = poll_timeout(deadline);
    pollfd fds[3];
    int n = state_->exit_fds(fds, ms);
    if (waker->fd() >= 0) fds[n++] = {waker->fd(), POLLIN, 0};
    ::poll(fds, n, ms);
  }
}

void Process::kill_group() { state_->kill_group(); }

Process::Output Process::collect(std::stop_token stop, CollectOptions options) {
  Output output;
  State& s = *state_;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  std::optional<Clock::time_point> drain_deadline;
  StopWaker waker(stop);

  // Bytes the readers already buffered belong to the output too.
  output.out = s.out.take_buffered();
  output.err = s.err.take_buffered();

  auto drain = [](PipeReader& reader, std::string& sink) {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(reader.fd(), chunk, sizeof chunk);
      if (n > 0) {
        sink.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      reader.close();  // end of file or a read error: keep what was read
      return;
    }
  };

  for (;;) {
    auto status = s.try_wait();
    if (status && !drain_deadline) {
      drain_deadline = Clock::now() + options.drain_after_exit;
      if (options.stop_at_exit) s.kill_group();
    }
    const bool pipes_open = s.out.is_open() || s.err.is_open();
    if (status && !pipes_open) {
      output.status = status;
      break;
    }
    if (status && options.stop_at_exit && Clock::now() >= *drain_deadline) {
      output.status = status;
      break;
    }
    if (stop.stop_requested()) {
      output.aborted = true;
      break;
    }
    if (deadline && Clock::now() >= *deadline) {
      output.timed_out = true;
      break;
    }

    std::optional<Clock::time_point> wake_at = deadline;
    if (status && options.stop_at_exit && (!wake_at || *drain_deadline < *wake_at)) wake_at = drain_deadline;
    int ms = poll_timeout(wake_at);
    pollfd fds[5];
    int n = 0;
    int out_i = -1, err_i = -1;
    if (s.out.is_open()) { out_i = n; fds[n++] = {s.out.fd(), POLLIN, 0}; }
    if (s.err.is_open()) { err_i = n; fds[n++] = {s.err.fd(), POLLIN, 0}; }
    if (!status) n += s.exit_fds(fds + n, ms);
    if (waker.fd() >= 0) fds[n++] = {waker.fd(), POLLIN, 0};
    int r = ::poll(fds, n, ms);
    if (r < 0 && errno != EINTR) break;
    if (out_i >= 0 && fds[out_i].revents != 0) drain(s.out, output.out);
    if (err_i >= 0 && fds[err_i].revents != 0) drain(s.err, output.err);
  }

  if (output.timed_out || output.aborted) s.end_and_reap();
  // What is left readable now still counts (for a time-out the caller discards it).
  if (s.out.is_open()) drain(s.out, output.out);
  if (s.err.is_open()) drain(s.err, output.err);
  s.out.close();
  s.err.close();
  return output;
}

}  // namespace plexa::base
