/*
 * Runs one shell command for a model and turns its result into answer text. The command is wrapped
 * in a temporary script, a shell is started on it inside the workspace, and both output pipes are
 * read into bounded buffers. One deadline and one stop token cover the start, the reading and the
 * wait for the exit, so a hang in one of these steps ends the call as a time-out or a cancel. The
 * shell's kind decides the script text, the file extension and the arguments, which have to change
 * together.
 */
#include "tools/command.hpp"

#include "base/path_search.hpp"
#include "base/stale_temp.hpp"
#include "base/temp_folder.hpp"
#include "tools/bounded_text.hpp"
#include "tools/file_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace plexa::tools {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kDefaultTimeoutSecs = 120;
constexpr std::uint64_t kMaxTimeoutSecs = 900;
// Given to both buffers: each keeps at most 20001 head bytes and shows 10000 tail bytes, enough
// for the cut of the merged text.
constexpr std::size_t kOutputBudget = 30'000;
// How long reading goes on once the shell itself has exited: a background
// job that inherited the pipes must not hold a finished command open.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(100);
// Upper bound on one wait, so exits and stop requests are seen promptly.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

// The script lives only for one call; it is removed however the call ends,
// cancellation included (the call unwinds through this guard).
class ScriptFile {
 public:
  // Writes the text to a new file and returns the guard that owns it. The file is complete and
  // closed on return, so the shell never reads half a script.
  static base::Result<ScriptFile> create(const Shell& shell, std::string_view text) {
    const fs::path dir = base::temp_folder();
    const char* ext = shell.kind == Shell::Kind::pwsh ? ".ps1" : ".sh";
    // Leaves only by a return. Each retry reads the clock again and so tries a new name; after 16
    // retries a name collision is reported like other open errors.
    for (int attempt = 0;; ++attempt) {
      const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
      if (since_epoch.count() < 0) return base::Error("the system clock is set before 1970");
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
      fs::path path = dir / ("plexa-cmd-" + std::to_string(::getpid()) + "-" +
                             std::to_string(ns) + ext);
      // Exclusive and private: nobody else may plant or read the script.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST && attempt < 16) continue;
        return os_error(errno);
      }
      // The guard takes the path as soon as the file exists, so the error returns below remove it
      // too.
      ScriptFile file(path);
      std::size_t done = 0;
      while (done < text.size()) {
        // write may take fewer bytes than asked, hence the loop from `done`.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          // Saved first, because close may overwrite errno.
          int err = errno;
          ::close(fd);
          return os_error(err);
        }
        done += static_cast<std::size_t>(n);
      }
      // A failed close can mean that written data was lost, so it counts as a failure to write the
      // script.
      if (::close(fd) != 0) return os_error(errno);
      return file;
    }
  }

  // A moved-from path has an unspecified value. Clearing it leaves one owner, so the old guard's
  // destructor does not unlink a script still in use.
  ScriptFile(ScriptFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScriptFile& operator=(ScriptFile&&) = delete;
  ~ScriptFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScriptFile(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

enum class Ending { finished, timed_out, aborted };

// `status` is set whenever the ending is `finished`, and is empty for the other two.
struct Run {
  Ending ending = Ending::finished;
  std::optional<base::ExitStatus> status;
};

// Drains stdout and stderr at once into bounded buffers, then waits for the
// exit, all under one deadline. Read errors end that stream quietly.
Run collect(base::Process& child, BoundedText& out, BoundedText& err, Clock::time_point deadline,
            const std::stop_token& stop) {
  // An entry of -1 marks a stream that has ended; the loop runs until both are -1 or it breaks
  // out. The pipes themselves stay owned by `child`.
  std::array<int, 2> fds = {child.stdout_pipe().fd(), child.stderr_pipe().fd()};
  std::array<BoundedText*, 2> sinks = {&out, &err};
  std::optional<Clock::time_point> exited_at;
  Run run;
  std::array<char, 65536> buf;

  // Returns a Run without a status, even if the shell's exit was already seen: a time-out or
  // cancel during the drain wins over the exit code.
  auto give_up = [&](Ending ending) {
    child.kill_group();
    return Run{ending, std::nullopt};
  };

  while (fds[0] >= 0 || fds[1] >= 0) {
    // Tested before the deadline, so a call that is both cancelled and late is reported as
    // cancelled.
    if (stop.stop_requested()) return give_up(Ending::aborted);
    const auto now = Clock::now();
    if (now >= deadline) return give_up(Ending::timed_out);
    if (!run.status) {
      run.status = child.try_wait();
      if (run.status) exited_at = now;
    }
    // For `sleep 30 & echo done` the sleep still holds the pipes, so no end of file comes; reading
    // stops about 100 ms after the exit was noticed.
    if (exited_at && now - *exited_at >= kDrainAfterExit) break;

    std::array<pollfd, 2> polls{};
    // Only open streams are polled, packed to the front, and `which` maps back. With stdout ended,
    // polls[0] is stderr and which[0] is 1.
    nfds_t count = 0;
    std::array<std::size_t, 2> which{};
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      polls[count] = {fds[i], POLLIN, 0};
      which[count++] = i;
    }
    // Rounded up: 0.3 ms left gives a wait of 1 ms, where rounding down would give 0 and a busy
    // loop until the deadline.
    const auto slice = std::min<Clock::duration>(deadline - now, kPollSlice);
    const int wait_ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    // After EINTR the revents are still the zeros set above, so the loop below reads nothing and
    // the next pass checks stop and deadline again.
    if (::poll(polls.data(), count, wait_ms) < 0 && errno != EINTR) break;

    for (nfds_t k = 0; k < count; ++k) {
      // Any event leads to a read, not just POLLIN: a hang-up may come alone, and only the read
      // returning 0 ends the stream.
      if (polls[k].revents == 0) continue;
      const std::size_t i = which[k];
      ssize_t n = ::read(fds[i], buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->add(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        fds[i] = -1;
      }
    }
  }
  // Once reading stops, nothing must keep running behind the answer.
  if (exited_at) child.kill_group();

  // Reached when the output ended before an exit was seen, as with `exec >&- 2>&-; sleep 5`. The
  // shell is still working then, so it gets the rest of its time instead of being killed.
  if (!run.status) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()));
    run.status = child.wait_for(left, stop);
    if (!run.status) return give_up(stop.stop_requested() ? Ending::aborted : Ending::timed_out);
  }
  return run;
}

}  // namespace

Shell detect_shell(std::optional<std::string_view> path_value) {
  if (auto pwsh = base::find_in_path("pwsh", path_value)) return {Shell::Kind::pwsh, *pwsh};
  return {Shell::Kind::bash, "/bin/bash"};
}

// Initialization of a local static is thread-safe, so concurrent first callers get the same shell,
// and a later change of PATH has no effect.
const Shell& chosen_shell() {
  static const Shell shell = detect_shell();
  return shell;
}

std::string platform_sentence(const Shell& shell) {
  if (shell.kind == Shell::Kind::pwsh) {
    return "This computer runs Linux: the shell is PowerShell, so use PowerShell syntax (e.g. "
           "Get-ChildItem, $env:NAME, `;` between commands).";
  }
  return "This computer runs Linux: the shell is bash, so use bash syntax (e.g. ls, $NAME, `&&` "
         "or `;` between commands).";
}

std::string run_command_description(const Shell& shell) {
  return "Run a shell command in your workspace and return its output and exit code. " +
         platform_sentence(shell) + " Non-interactive: don't start editors or prompts.";
}

// For PowerShell the command runs inside a script block whose output is piped to text, so its
// success has to be carried out of the block in a script-scoped variable. The command's own line
// breaks are left as they are; only the lines added here end in CR LF.
std::string command_script(const Shell& shell, std::string_view command) {
  std::string s;
  if (shell.kind == Shell::Kind::pwsh) {
    static constexpr std::array<std::string_view, 6> kBefore = {
        "$ProgressPreference = 'SilentlyContinue'",
        "[Console]::OutputEncoding = [Text.UTF8Encoding]::new($false)",
        "$OutputEncoding = [Console]::OutputEncoding",
        "$global:LASTEXITCODE = 0",
        "$script:__ok = $true",
        "& {",
    };
    // `$?` must be read right after the command, since the next statement overwrites it. A native
    // program ending with 3 gives exit 3; a failing cmdlet leaves LASTEXITCODE at the 0 set
    // before, so it gives exit 1.
    static constexpr std::array<std::string_view, 4> kAfter = {
        "$script:__ok = $?",
        "} | Out-String -Stream -Width 250 | ForEach-Object { $_.TrimEnd() }",
        "if (-not $script:__ok) { if ($global:LASTEXITCODE) { exit $global:LASTEXITCODE } else "
        "{ exit 1 } }",
        "exit $global:LASTEXITCODE",
    };
    s = "\xEF\xBB\xBF";
    for (std::string_view line : kBefore) (s += line) += "\r\n";
    (s += command) += "\r\n";
    for (std::string_view line : kAfter) (s += line) += "\r\n";
    return s;
  }
  // bash: make the output UTF-8 unless the locale already is, then the
  // command; the script's status is the command's.
  s = "case \"${LC_ALL:-${LC_CTYPE:-${LANG:-}}}\" in *[Uu][Tt][Ff]-8*|*[Uu][Tt][Ff]8*) ;; "
      "*) export LC_ALL=C.UTF-8 ;; esac\n";
  (s += command) += "\n";
  // Nothing may follow the command in the file: bash exits with the status of the last command it
  // ran.
  return s;
}

// The default is filled in before the clamp, so an explicit 0 becomes 1, not 120, and 5000 becomes
// 900.
std::uint64_t command_timeout_secs(const nlohmann::json& input) {
  return std::clamp<std::uint64_t>(uint_arg(input, "timeout_secs").value_or(kDefaultTimeoutSecs),
                                   1, kMaxTimeoutSecs);
}

base::ProcessOptions command(std::string_view program) {
  base::ProcessOptions options;
  std::string chosen(program);
  // `mytool` is searched for, while `mytool.exe` and `/bin/bash` are not.
  const bool bare = !chosen.empty() && chosen.find('/') == std::string::npos &&
                    !fs::path(chosen).has_extension();
  if (bare) {
    if (auto found = base::find_in_path(chosen)) chosen = found->string();
  }
  options.argv.push_back(std::move(chosen));
  return options;
}

// A time-out, a cancel or a failing command comes back as a ToolOutput marked as an error; the
// Result's own error is for calls that could not be set up or started.
base::Result<ToolOutput> run_command(const LocalTools& tools, const nlohmann::json& input,
                                     const Shell& shell, std::stop_token stop) {
  const std::string text = PLEXA_TRY(str_arg(input, "command"));
  const std::uint64_t secs = command_timeout_secs(input);
  fs::path cwd = tools.workspace();
  // A cwd that is not a string is ignored, and the command runs in the workspace itself.
  if (auto it = input.find("cwd"); it != input.end() && it->is_string()) {
    cwd = PLEXA_TRY(tools.resolve(it->get<std::string>()));
  }

  // Declared before the child, so it is destroyed after it: bash reads a script while running it,
  // and the file has to exist until then.
  ScriptFile script =
      PLEXA_TRY_CTX(ScriptFile::create(shell, command_script(shell, text)),
                    "writing the command script");

  base::ProcessOptions options = command(shell.program.string());
  if (shell.kind == Shell::Kind::pwsh) {
    for (const char* arg : {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                            "Bypass", "-File"})
      options.argv.emplace_back(arg);
  } else {
    options.argv.emplace_back("--noprofile");
    options.argv.emplace_back("--norc");
  }
  // Must come last: in the PowerShell case it is the value of -File.
  options.argv.push_back(script.path().string());
  // Entered through a descriptor opened beneath the workspace: a folder on
  // the way swapped for a link after resolve() fails the start rather than
  // moving the command outside.
  auto folder = tools.open(cwd, O_PATH | O_DIRECTORY);
  if (!folder.ok()) return std::move(folder).take_error().context("starting the shell");
  options.cwd = cwd;
  // Only the descriptor's number is stored here; `folder` still owns it and has to live until
  // spawn has used it.
  options.cwd_fd = folder->get();
  // A command that reads its input, such as `cat`, sees the end at once instead of waiting.
  options.stdin_mode = base::Stdio::null;
  options.stdout_mode = base::Stdio::pipe;
  options.stderr_mode = base::Stdio::pipe;

  // Taken before the spawn, so a slow start uses up part of the command's time.
  const auto deadline = Clock::now() + std::chrono::seconds(secs);
  // The start is bounded like the rest: a keeper that something stopped
  // before the command reported ends the call as a time-out or a cancel.
  options.stop = stop;
  options.deadline = deadline;
  const auto timed_out = [secs] {
    return ToolOutput::error("Timed out after " + std::to_string(secs) +
                             "s and was stopped. Pass a larger timeout_secs if it needs longer.");
  };
  const auto cancelled = [] { return ToolOutput::error("the command was cancelled"); };
  auto started = base::Process::spawn(options);
  if (!started.ok()) {
    // A start ended by the stop or the deadline also arrives as an error, so both are ruled out
    // before it is reported as a failed start.
    if (stop.stop_requested()) return cancelled();
    if (Clock::now() >= deadline) return timed_out();
    return std::move(started).take_error().context("starting the shell");
  }
  base::Process child = std::move(started).take_value();

  BoundedText out(kOutputBudget);
  BoundedText err(kOutputBudget);
  const Run run = collect(child, out, err, deadline, stop);
  // Output read so far is dropped here; the answer is the message alone.
  if (run.ending == Ending::timed_out) return timed_out();
  if (run.ending == Ending::aborted) return cancelled();
  // Needed before merging: a stream that ends inside a character, say after a lone 0xC3, still
  // holds that byte back, and finish turns it into U+FFFD.
  out.finish();
  err.finish();

  // A code and a flag rather than an optional: GCC 12 cannot see that the
  // optional's value is set wherever it is read.
  const bool exited = run.status && run.status->code.has_value();
  const int code = exited ? *run.status->code : 0;
  const std::string status = exited ? "exit " + std::to_string(code) : "killed by a signal";
  // The status line is added after the cut, so long output cannot push it out. `echo oops >&2;
  // exit 2` gives "[exit 2]\noops", marked as an error.
  return ToolOutput{"[" + status + "]\n" + merged_output(out, err), !exited || code != 0};
}

void clear_stale_command_scripts(const std::filesystem::path& folder) {
  // The prefix has to match the file names ScriptFile::create builds.
  for (const auto& file : base::stale_temp_entries("plexa-cmd-", false, folder)) {
    ::unlink(file.c_str());
  }
}

}  // namespace plexa::tools
