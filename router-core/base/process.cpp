#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "base/path_search.hpp"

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

Result<std::optional<std::string>> PipeReader::next_line(std::stop_token stop) {
  if (stop.stop_requested()) return Error("reading aborted");
  std::size_t searched = 0;
  for (;;) {
    std::size_t nl = buffer_.find('\n', searched);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    searched = buffer_.size();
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

Status PipeWriter::write_all(std::string_view data, std::stop_token stop) {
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
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waker) waker.emplace(stop);
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {waker->fd(), POLLIN, 0}};
      ::poll(fds, waker->fd() >= 0 ? 2 : 1, -1);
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

struct Process::State {
  pid_t pid = -1;
  int pidfd = -1;
  std::mutex mu;  // guards status and serialises waitpid/kill
  std::optional<ExitStatus> status;
  bool reaped = false;
  PipeWriter in;
  PipeReader out;
  PipeReader err;
  std::jthread writer;
  std::optional<Status> writer_result;  // written by the writer thread before it ends

  // Under mu.
  std::optional<ExitStatus> poll_exit_locked(bool block) {
    if (reaped) return status;
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      status = decode_status(raw);
      reaped = true;
    } else if (r < 0 && errno == ECHILD) {
      // Someone else reaped it (SIGCHLD ignored): its status is lost.
      status = ExitStatus{};
      reaped = true;
    }
    return status;
  }
  std::optional<ExitStatus> try_wait() {
    std::lock_guard lock(mu);
    return poll_exit_locked(false);
  }
  void kill_group() {
    std::lock_guard lock(mu);
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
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
  {
    std::lock_guard lock(state_->mu);
    state_->poll_exit_locked(true);
  }
  close_fd(state_->pidfd);
}

Result<Process> Process::spawn(const ProcessOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return os_error(ENOENT);

  // The child's environment: ours or none, then the overrides in order.
  std::vector<std::string> env;
  if (!options.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (child_fds[i] >= 0) posix_spawn_file_actions_adddup2(&actions, child_fds[i], i);
  }
  if (options.stderr_mode == Stdio::merge_into_stdout) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string cwd;
  if (options.cwd) {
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
    if (state_->pidfd < 0 && (ms < 0 || ms > 10)) ms = 10;  // no pidfd: look every 10 ms
    pollfd fds[2];
    int n = 0;
    if (state_->pidfd >= 0) fds[n++] = {state_->pidfd, POLLIN, 0};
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
    if (!status && s.pidfd < 0 && (ms < 0 || ms > 10)) ms = 10;
    pollfd fds[4];
    int n = 0;
    int out_i = -1, err_i = -1;
    if (s.out.is_open()) { out_i = n; fds[n++] = {s.out.fd(), POLLIN, 0}; }
    if (s.err.is_open()) { err_i = n; fds[n++] = {s.err.fd(), POLLIN, 0}; }
    if (!status && s.pidfd >= 0) fds[n++] = {s.pidfd, POLLIN, 0};
    if (waker.fd() >= 0) fds[n++] = {waker.fd(), POLLIN, 0};
    int r = ::poll(fds, n, ms);
    if (r < 0 && errno != EINTR) break;
    if (out_i >= 0 && fds[out_i].revents != 0) drain(s.out, output.out);
    if (err_i >= 0 && fds[err_i].revents != 0) drain(s.err, output.err);
  }

  if (output.timed_out || output.aborted) {
    s.kill_group();
    std::lock_guard lock(s.mu);
    s.poll_exit_locked(true);
  }
  // What is left readable now still counts (for a time-out the caller discards it).
  if (s.out.is_open()) drain(s.out, output.out);
  if (s.err.is_open()) drain(s.err, output.err);
  s.out.close();
  s.err.close();
  return output;
}

}  // namespace plexa::base
