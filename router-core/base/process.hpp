#pragma once
// Child processes: posix_spawn with an argument vector (never a shell), the
// child leading a new process group, pipes for the standard streams.
//
//   ProcessOptions opts;
//   opts.argv = {"/usr/bin/claude", "-p", "--output-format", "stream-json"};
//   opts.cwd = scratch;
//   opts.stdin_mode = Stdio::pipe;                     // stdout/stderr: pipe
//   auto child = PLEXA_TRY_CTX(Process::spawn(opts), "starting " + path);
//   PLEXA_TRY(child.stdin_pipe().write_all(prompt));   // writes, then...
//   child.stdin_pipe().close();                        // ...EOF for the child
//   std::jthread err([&](std::stop_token st) { errtext = child.stderr_pipe().read_all(st); });
//   while (auto line = PLEXA_TRY(child.stdout_pipe().next_line(stop))) { ... }
//   ExitStatus status = PLEXA_TRY(child.wait(stop));
//
// or, for a command run to its end (the command tool):
//
//   Process::Output out = child.collect(stop, {.timeout = 120s});
//   if (out.timed_out) ...   out.out, out.err, out.status
//
// Guarantees:
//  - The command runs under a keeper: a forked copy of this program that,
//    with an inner keeper of its own, is the command's child subreaper, so
//    every descendant that leaves the command's group (setsid) and is
//    orphaned lands with them, also when the command kills or stops its
//    parent (the inner keeper). When the command exits, when kill_group()
//    asks, and when this program dies (the keeper's parent-death signal), the
//    keepers kill the command's group and every descendant they hold, and
//    exit with the command's status; pid() is the outer keeper's. The command
//    gets a parent-death signal of its own (SIGKILL). A keeper that does not
//    end within a second of being asked is ended from here, its tree first.
//    The command's own process and group are ended from here as well, on
//    every end, also when the command has killed both keepers; so is every
//    process that carries the command's mark (a hard limit lowered in the
//    command's process, which all it starts inherits: see process.cpp),
//    wherever it went, and every stray of an ended command. A command
//    that ended while its keeper cannot report it (stopped) counts as ended
//    with its own status (wait(), try_wait(), collect()).
//    With end_descendants off the command is our direct child as below.
//  - The child gets a fresh process group (pgid == pid); every descriptor of
//    ours other than its three standard streams is closed in it (closefrom),
//    whatever flags other threads opened them with; signal mask and SIGPIPE
//    disposition are reset to the defaults.
//  - kill_group() ends the command's whole tree through its keeper (or,
//    without one, sends SIGKILL to the group: the child and every descendant
//    that stayed in it). The destructor calls kill_group() and reaps
//    the child, so dropping a Process never leaves its group running; pipes
//    still held elsewhere (taken readers) stay open until their owner drops them.
//  - A bare argv[0] (no '/') is searched with base::find_in_path on the PATH
//    the child will get (the override when `env` sets PATH, else ours); a name
//    not found fails the spawn with "No such file or directory (os error 2)".
//  - Spawn errors read as the system's text and errno: "No such file or
//    directory (os error 2)" (also for a missing cwd), "Permission denied (os
//    error 13)" (a file without execute permission). The caller adds its own
//    context ("starting " + path).
//
// Pipes: PipeReader/PipeWriter own one end each. Every blocking call takes a
// std::stop_token; a stop request wakes it at once and it fails with
// "reading aborted" / "writing aborted" (data already buffered in a reader
// stays buffered). Writing to a child that closed its stdin gives "Broken pipe
// (os error 32)", never SIGPIPE. A reader or writer is used by one thread at a
// time; the pipes of one Process may be used from different threads.
//
// A background grandchild that escaped the group (setsid) and holds the pipes
// keeps them open; collect() with stop_at_exit (the default) therefore stops
// reading shortly after the main child exited: it kills the group, drains what
// is already readable for up to `drain_after_exit`, and returns.
//
// Exit status text (ExitStatus::to_string): "exited with code 3",
// "killed by signal 9 (SIGKILL)".

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace plexa::base {

enum class Stdio {
  inherit,            // the parent's stream
  null,               // /dev/null
  pipe,               // a pipe, reachable through Process::stdin_pipe() etc.
  merge_into_stdout,  // stderr only: the same target as stdout (2>&1)
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code.has_value() && *code == 0; }
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

// "SIGKILL", "SIGTERM", ...; "SIG<n>" for a number without a name.
std::string signal_name(int signal);

// A variable this program set in its own environment for a library it
// hosts (the web engine's tuning), not for the programs it starts: they get
// the environment without it, as the user gave it, unless a ProcessOptions
// `env` sets it. Only the value set now is left out: a later value stays.
void keep_out_of_children(const std::string& name);

// This program's environment as the programs it starts get it ("NAME=value").
std::vector<std::string> environment_for_children();

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program
  std::optional<std::filesystem::path> cwd;
  // An open folder the child enters instead of `cwd` (fchdir), so the folder
  // checked is the folder entered even if its path changes meanwhile. The
  // caller keeps the descriptor open until spawn() returns.
  int cwd_fd = -1;
  // Environment: ours (or an empty one when clear_env), then each entry of
  // `env` in order: a value sets the variable, nullopt removes it.
  bool clear_env = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // The command runs under a keeper (see Process) that ends every process
  // it left behind, in its group or not, when it exits or is killed, and
  // when this program ends. Off only for a program that hands work to
  // others on purpose and exits (xdg-open starting a browser).
  bool end_descendants = true;
  // Bounds on the start under a keeper (the wait for the command's report):
  // a stop request fails the spawn with "starting aborted", the deadline
  // with "starting timed out", and whatever was started is ended first.
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
};

class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(int fd);  // takes ownership; made non-blocking
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Bytes as they arrive (a reader's buffered bytes first), never empty;
  // nullopt at end of file.
  Result<std::optional<std::string>> next_chunk(std::stop_token stop = {});
  // The next line without its "\n" (and without one "\r" before it); at end of
  // file the unterminated rest when it is not empty, then nullopt. Blank lines
  // are given as "". A line longer than `max_line` bytes fails with "line
  // longer than <max_line> bytes" and sets overlong(); its bytes stay buffered
  // (take_buffered() drops them and reading may go on).
  static constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
  Result<std::optional<std::string>> next_line(std::stop_token stop = {},
                                               std::size_t max_line = kMaxLineBytes);
  bool overlong() const { return overlong_; }
  // Everything up to end of file.
  Result<std::string> read_all(std::stop_token stop = {});
  // Bytes received but not yet handed out by next_line (taken out).
  std::string take_buffered() {
    overlong_ = false;
    return std::exchange(buffer_, std::string());
  }
  void close();

 private:
  Result<bool> fill(std::stop_token& stop);  // false at end of file
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  bool overlong_ = false;
};

class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(int fd);  // takes ownership; made non-blocking
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Fails with "writing aborted" on a stop request and "writing timed out"
  // at `deadline`; `written` (when given) gets the bytes that went out.
  Status write_all(std::string_view data, std::stop_token stop = {},
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                   std::size_t* written = nullptr);
  void close();

 private:
  int fd_ = -1;
};

// Options and result of Process::collect (outside the class so that their
// defaults can serve as a default argument).
struct ProcessCollectOptions {
  std::optional<std::chrono::milliseconds> timeout;  // from the call
  bool stop_at_exit = true;
  std::chrono::milliseconds drain_after_exit{std::chrono::milliseconds(100)};
};
struct ProcessOutput {
  std::string out;
  std::string err;
  std::optional<ExitStatus> status;  // none after a time-out or abort
  bool timed_out = false;            // the group was killed at the time-out
  bool aborted = false;              // a stop request came first; group killed
};

// Ends every command running under a keeper (SIGTERM to each keeper, which
// then kills its command's whole tree) and waits up to `patience` for them,
// then kills what still carries a command's mark: for a program that is
// about to exit on a signal.
void end_all_processes(std::chrono::milliseconds patience = std::chrono::seconds(2));

// Sends `sig` to the process `pid` only while it is alive and the child of
// `parent`, pinned so that an id reused meanwhile is never signalled. Gives
// whether a live process held the id.
bool signal_if_child_of(pid_t pid, pid_t parent, int sig);

// For tests: every command started under a keeper from now on writes its
// process id (a pid_t) to `tell` and waits for one byte on `gate` before it
// reports, so that a test can act on the keepers in that moment. -1, -1
// turns the pause off.
void pause_commands_before_report_for_tests(int tell, int gate);

class Process {
 public:
  static Result<Process> spawn(const ProcessOptions& options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // kill_group(), joins the stdin writer, reaps

  pid_t pid() const;  // also the process group id

  // The piped streams (not open when that stream is not Stdio::pipe). They may
  // be moved out to other owners: std::move(child.stdout_pipe()).
  PipeWriter& stdin_pipe();
  PipeReader& stdout_pipe();
  PipeReader& stderr_pipe();

  // Writes `data` to stdin on a thread owned by this Process, then closes
  // stdin; wait_stdin_written() joins it and gives its result.
  void write_stdin_in_background(std::string data);
  Status wait_stdin_written();

  // Reaps the child when it has exited; none while it runs.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child exits; "waiting aborted" on a stop request.
  Result<ExitStatus> wait(std::stop_token stop = {});
  // As wait(), none when `timeout` passes (or a stop is requested) first.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout,
                                     std::stop_token stop = {});
  // SIGKILL to the whole process group; safe to call at any time, repeatedly,
  // from any thread (also while another thread waits).
  void kill_group();

  using CollectOptions = ProcessCollectOptions;
  using Output = ProcessOutput;
  // Reads the stdout and stderr pipes that are still open here to their ends,
  // both at once on this thread, and waits for the exit. Read errors end that
  // stream and keep what was read. On time-out or stop the group is killed.
  Output collect(std::stop_token stop = {}, CollectOptions options = {});

  struct State;  // implementation detail

 private:
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace plexa::base
