#include "tools/command.hpp"

#include "base/proc_stat.hpp"
#include "base/utf8.hpp"
#include "testing/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

namespace plexa::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::steady_clock;

const Shell kBash{Shell::Kind::bash, "/bin/bash"};

using plexa::testing::ScopedTmpdir;

// Whether the process is gone (or only a zombie) within two seconds. Its
// /proc entry may vanish between any two reads: that too is gone.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    const auto stat = base::read_proc_stat(pid);
    if (!stat || stat->state == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A whole small file of /proc read with read(2), empty when the process
// ended meanwhile (a stream would throw for the ESRCH).
std::string proc_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = LocalTools::create(dir_ / "ws", false, true);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    tools_.emplace(std::move(made).take_value());
    ws_ = tools_->workspace();
    dir_.mkdir("tmp");
    dir_.mkdir("ws/sub");
  }

  ToolOutput run(const json& input, const Shell& shell = kBash) {
    auto result = run_command(*tools_, input, shell);
    return result.ok() ? std::move(result).take_value() : ToolOutput::from_error(result.error());
  }

  std::vector<std::string> scripts_left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) names.push_back(e.path().string());
    return names;
  }

  testing::TempDir dir_;
  ScopedTmpdir tmpdir_{dir_ / "tmp"};
  std::optional<LocalTools> tools_;
  fs::path ws_;
};

TEST_F(CommandTest, OutputsAndExitCodes) {
  struct Case {
    const char* name;
    json input;
    ToolOutput expected;
  };
  const Case cases[] = {
      {"hello", {{"command", "echo hello"}}, ToolOutput::ok("[exit 0]\nhello")},
      {"stderr only", {{"command", "echo oops >&2"}}, ToolOutput::ok("[exit 0]\noops")},
      {"stderr with a failure", {{"command", "echo oops >&2; exit 2"}},
       ToolOutput::error("[exit 2]\noops")},
      {"stdout without a line break, then stderr", {{"command", "printf out; printf err >&2"}},
       ToolOutput::ok("[exit 0]\nout\nerr")},
      {"stdout ending in a line break", {{"command", "echo out; echo err >&2"}},
       ToolOutput::ok("[exit 0]\nout\nerr")},
      {"white space only on stderr", {{"command", "printf 'out  '; printf ' \\n\\t ' >&2"}},
       ToolOutput::ok("[exit 0]\nout")},
      {"no output", {{"command", "true"}}, ToolOutput::ok("[exit 0]\n")},
      {"only white space", {{"command", "printf '  \\n\\n'"}}, ToolOutput::ok("[exit 0]\n")},
      {"exit code 3", {{"command", "echo partial; exit 3"}},
       ToolOutput::error("[exit 3]\npartial")},
      {"native program code", {{"command", "bash -c 'exit 3'"}}, ToolOutput::error("[exit 3]\n")},
      {"several lines of command", {{"command", "x=4\necho $((x * 2))"}},
       ToolOutput::ok("[exit 0]\n8")},
      {"killed by a signal", {{"command", "kill -9 $$"}},
       ToolOutput::error("[killed by a signal]\n")},
      {"invalid UTF-8", {{"command", "printf 'a\\377b'"}}, ToolOutput::ok("[exit 0]\na\uFFFDb")},
      {"UTF-8 passes through", {{"command", "printf '\\u00e9t\\u00e9'"}},
       ToolOutput::ok("[exit 0]\n\u00e9t\u00e9")},
      {"stdin is empty", {{"command", "cat; echo done"}}, ToolOutput::ok("[exit 0]\ndone")},
      {"runs in the workspace", {{"command", "pwd"}}, ToolOutput::ok("[exit 0]\n" + ws_.string())},
      {"cwd below the workspace", {{"command", "pwd"}, {"cwd", "sub"}},
       ToolOutput::ok("[exit 0]\n" + (ws_ / "sub").string())},
      {"cwd not a string", {{"command", "pwd"}, {"cwd", 5}},
       ToolOutput::ok("[exit 0]\n" + ws_.string())},
      {"cwd outside", {{"command", "pwd"}, {"cwd", "../x"}},
       ToolOutput::error("../x is outside this agent's workspace (" + ws_.string() +
                         "). Ask the user to change the agent's workspace folder if you need it.")},
      {"no command", {{"cwd", "sub"}}, ToolOutput::error("missing string argument `command`")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.input), c.expected);
  }
  EXPECT_TRUE(scripts_left().empty());
}

TEST_F(CommandTest, MissingFolderFailsToStart) {
  const ToolOutput out = run({{"command", "pwd"}, {"cwd", "nope"}});
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text.rfind("starting the shell: ", 0), 0u) << out.text;
  EXPECT_GT(out.text.size(), std::string("starting the shell: ").size());
  EXPECT_TRUE(scripts_left().empty());
}

TEST_F(CommandTest, TimeoutSecs) {
  struct Case {
    json value;  // null: absent
    std::uint64_t secs;
  };
  const Case cases[] = {{nullptr, 120}, {0, 1},     {1, 1},      {900, 900}, {5000, 900},
                        {"7", 120},     {-3, 120},  {2.5, 120},  {true, 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    json input = {{"command", "x"}};
    if (!c.value.is_null()) input["timeout_secs"] = c.value;
    EXPECT_EQ(command_timeout_secs(input), c.secs);
  }
}

std::vector<std::string> sleeps_running(std::initializer_list<const char*> numbers);

TEST_F(CommandTest, TimeoutStopsTheWholeGroup) {
  const auto start = steady_clock::now();
  // The jobs are found by their arguments, not by a file the script writes:
  // on a loaded machine the one-second limit may end it before it could.
  const ToolOutput out =
      run({{"command", "echo started; sleep 3011 & sleep 3012"}, {"timeout_secs", 0}});
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(out, ToolOutput::error("Timed out after 1s and was stopped. Pass a larger "
                                   "timeout_secs if it needs longer."));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(scripts_left().empty());
  EXPECT_EQ(sleeps_running({"3011", "3012"}), std::vector<std::string>{});
}

TEST_F(CommandTest, BackgroundChildDoesNotHoldTheAnswer) {
  struct Case {
    const char* name;
    const char* command;
  };
  const Case cases[] = {
      {"in the group", "sleep 30 & echo $! > bg.pid; echo done"},
      // Out of our group: it cannot be killed with it, but must not turn a
      // finished command into a time-out either.
      {"escaped with setsid", "setsid sleep 3 & echo done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = steady_clock::now();
    EXPECT_EQ(run({{"command", c.command}, {"timeout_secs", 10}}),
              ToolOutput::ok("[exit 0]\ndone"));
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2));
  }
  const pid_t bg = std::stoi(dir_.read("ws/bg.pid"));
  const bool gone = ends_soon(bg);
  EXPECT_TRUE(gone) << "background process " << bg << " outlived the command";
}

TEST_F(CommandTest, NoJobOutlivesTheCommand) {
  struct Case {
    const char* name;
    const char* command;
  };
  const Case cases[] = {
      {"in the group", "sleep 100 & echo $! > job.pid"},
      {"its own session", "setsid sleep 100 & echo $! > job.pid"},
      {"orphaned in its own session",
       "(setsid sh -c 'sleep 100 & echo $! > job.pid; sleep 100' &); while [ ! -s job.pid ]; do :; done"},
      {"nohup", "nohup sleep 100 > /dev/null 2>&1 & echo $! > job.pid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ws_ / "job.pid");
    EXPECT_EQ(run({{"command", c.command}, {"timeout_secs", 10}}), ToolOutput::ok("[exit 0]\n"));
    const pid_t job = std::stoi(dir_.read("ws/job.pid"));
    EXPECT_TRUE(ends_soon(job)) << "job " << job << " outlived the command";
  }
}

// The jobs "sleep <number>" (told apart by an unusual number, as in "sleep
// 1901") still running after two seconds, as "sleep 1901", found in one
// pass over /proc.
std::vector<std::string> sleeps_running(std::initializer_list<const char*> numbers) {
  std::vector<std::pair<std::string, pid_t>> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = proc_file(it->path() / "cmdline");
    for (const char* number : numbers) {
      if (cmdline == std::string("sleep\0", 6) + number + '\0') {
        found.emplace_back(std::string("sleep ") + number, std::stoi(name));
      }
    }
  }
  std::vector<std::string> left;
  for (const auto& [job, pid] : found) {
    if (!ends_soon(pid)) left.push_back(job);
  }
  return left;
}

// Waits up to ten seconds for `path` to exist.
bool appears(const fs::path& path) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A command that turns on its keeper, the process that is its parent: kills
// it, its group, both keepers, stops it, or stops both keepers. The answer
// still comes in time (when the command ends, if it ends while its keeper is
// stopped) and no job it started survives.
TEST_F(CommandTest, ACommandThatKillsOrStopsItsKeeperLeavesNothing) {
  struct Case {
    const char* name;
    std::string command;
    int timeout_secs;
    bool cancel;         // cancelled once the keeper is stopped, rather than waited for
    const char* answer;  // whole answer
    int within_secs;     // the answer's bound
  };
  const std::string outer = "$(cut -d' ' -f4 /proc/$PPID/stat)";
  const std::string timed_out_1 =
      "Timed out after 1s and was stopped. Pass a larger timeout_secs if it needs longer.";
  // Bounds far from both the limit and the 30 s the commands would still
  // run, so that a loaded machine's slowness is never taken for a hang.
  const Case cases[] = {
      {"killed", "(setsid sleep 1901 &); kill -9 $PPID", 60, false, "[killed by a signal]\n", 15},
      {"killed, with a job in the group", "sleep 1902 & (setsid sleep 1903 &); kill -9 $PPID",
       60, false, "[killed by a signal]\n", 15},
      {"its keeper's group killed",
       "sleep 1904 & (setsid sleep 1905 &); kill -9 -- -$(cut -d' ' -f5 /proc/$PPID/stat)", 60,
       false, "[killed by a signal]\n", 15},
      {"both keepers killed at once",
       "sleep 1906 & setsid sh -c \"kill -9 " + outer + " $PPID\"; sleep 30", 60, false,
       "[killed by a signal]\n", 15},
      {"stopped", "sleep 2001 & kill -STOP $PPID; sleep 30", 1, false, timed_out_1.c_str(), 11},
      {"stopped, then cancelled", "sleep 2002 & kill -STOP $PPID; touch stopped; sleep 30", 60,
       true, "the command was cancelled", 15},
      {"stopped, then ends", "sleep 2003 & kill -STOP $PPID; echo after-stop", 60, false,
       "[exit 0]\nafter-stop", 15},
      {"stopped, then ends failing", "sleep 2004 & kill -STOP $PPID; exit 7", 60, false,
       "[exit 7]\n", 15},
      {"both keepers stopped", "sleep 2201 & kill -STOP $PPID " + outer + "; sleep 30", 1, false,
       timed_out_1.c_str(), 11},
      // Killed by a job that then stays, out of the keepers' reach: in a
      // new session, orphaned, or with its mark lowered. The job's shell
      // becomes its sleep: a shell left waiting for it would say "Killed"
      // whenever the sweep reached the sleep first, as it does once the
      // process ids wrap around.
      {"both keepers killed by a job in a new session",
       "setsid sh -c \"kill -9 " + outer + " $PPID; exec sleep 4111\"", 60, false,
       "[killed by a signal]\n", 15},
      {"both keepers killed after a double fork into a new session",
       "(setsid sh -c 'sleep 4112 & echo $! > job.pid' &); while [ ! -s job.pid ]; do :; done; "
       "kill -9 " + outer + " $PPID; sleep 30",
       60, false, "[killed by a signal]\n", 15},
      {"both keepers killed by a job that lowered its mark",
       "setsid bash -c \"ulimit -q \\$(( \\$(ulimit -Hq) - 1 )); kill -9 " + outer +
           " $PPID; exec sleep 4113\"",
       60, false, "[killed by a signal]\n", 15},
      {"both keepers killed by a job that keeps starting more",
       "setsid sh -c \"kill -9 " + outer + " $PPID; while :; do sleep 4114 & done\"", 60, false,
       "[killed by a signal]\n", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ws_ / "stopped");
    fs::remove(ws_ / "job.pid");
    std::stop_source stop;
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([this, &stop] {
        EXPECT_TRUE(appears(ws_ / "stopped"));
        stop.request_stop();
      });
    }
    const auto start = steady_clock::now();
    auto result = run_command(*tools_, {{"command", c.command}, {"timeout_secs", c.timeout_secs}},
                              kBash, stop.get_token());
    const auto took = steady_clock::now() - start;
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(result->text, c.answer);
    EXPECT_LT(took, std::chrono::seconds(c.within_secs));
    EXPECT_EQ(sleeps_running({"1901", "1902", "1903", "1904", "1905", "1906", "2001", "2002",
                              "2003", "2004", "2201", "4111", "4112", "4113", "4114"}),
              std::vector<std::string>{});
    EXPECT_TRUE(scripts_left().empty());
  }
}

// What runs outside the ended command stays: a process this program starts
// itself, one that lowered the same limit for reasons of its own, and
// another command still running. Each is alive after a command whose job
// killed both keepers has ended (and been searched for).
TEST_F(CommandTest, EndingACommandLeavesEverythingElseAlone) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_MSGQUEUE, &own), 0);
  auto start_sleep = [&own](const char* number, std::optional<rlim_t> hard) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (hard) {
        rlimit lowered{std::min(own.rlim_cur, *hard), *hard};
        ::setrlimit(RLIMIT_MSGQUEUE, &lowered);
      }
      ::execl("/bin/sleep", "sleep", number, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t plain = start_sleep("4121", std::nullopt);
  const pid_t lowered = start_sleep("4122", own.rlim_max == RLIM_INFINITY ? 1000000 : own.rlim_max / 2);
  ASSERT_GT(plain, 0);
  ASSERT_GT(lowered, 0);
  base::ProcessOptions other;
  other.argv = {"/bin/sh", "-c", "echo started; sleep 4123"};
  auto spawned = base::Process::spawn(other);
  ASSERT_TRUE(spawned.ok()) << spawned.error().to_string();
  std::optional<base::Process> running(std::move(spawned).take_value());
  ASSERT_EQ(running->stdout_pipe().next_line()->value_or(""), "started");

  const std::string outer = "$(cut -d' ' -f4 /proc/$PPID/stat)";
  EXPECT_EQ(run({{"command", "setsid sh -c \"kill -9 " + outer + " $PPID; exec sleep 4124\""},
                 {"timeout_secs", 60}})
                .text,
            "[killed by a signal]\n");
  EXPECT_EQ(sleeps_running({"4124"}), std::vector<std::string>{});
  for (pid_t pid : {plain, lowered}) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << pid << " ended";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_FALSE(running->try_wait().has_value());
  EXPECT_EQ(sleeps_running({"4123"}), std::vector<std::string>{"sleep 4123"});
  running.reset();
  EXPECT_EQ(sleeps_running({"4123"}), std::vector<std::string>{});
}

// Commands of one run end at the same time, each killed by its own job:
// each one's search kills its own job and never another command that
// still runs.
TEST_F(CommandTest, ConcurrentCommandsEndOnlyTheirOwnJobs) {
  std::optional<ToolOutput> waiting;
  std::jthread waiter([&] {
    waiting = run({{"command", "touch waiting; while [ ! -e go ]; do sleep 0.01; done; echo ok"},
                   {"timeout_secs", 120}});
  });
  ASSERT_TRUE(appears(ws_ / "waiting"));
  const std::string outer = "$(cut -d' ' -f4 /proc/$PPID/stat)";
  // Each job's shell becomes its sleep, so that none is left to say "Killed".
  std::vector<ToolOutput> killed(6);
  {
    std::vector<std::jthread> killers;
    for (std::size_t i = 0; i < killed.size(); ++i) {
      killers.emplace_back([&, i] {
        killed[i] = run({{"command", "setsid sh -c \"kill -9 " + outer + " $PPID; exec sleep 4131\""},
                         {"timeout_secs", 60}});
      });
    }
  }
  for (const ToolOutput& out : killed) EXPECT_EQ(out.text, "[killed by a signal]\n");
  EXPECT_EQ(sleeps_running({"4131"}), std::vector<std::string>{});
  dir_.write("ws/go", "");
  waiter.join();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(*waiting, ToolOutput::ok("[exit 0]\nok"));
}

// Holds every command started meanwhile just before it reports to us, so a
// test can stop or kill its keepers in the moment a command could have.
class PauseBeforeReport {
 public:
  PauseBeforeReport() {
    EXPECT_EQ(::pipe2(tell_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(gate_, O_CLOEXEC), 0);
    base::pause_commands_before_report_for_tests(tell_[1], gate_[0]);
  }
  ~PauseBeforeReport() {
    base::pause_commands_before_report_for_tests(-1, -1);
    for (int fd : {tell_[0], tell_[1], gate_[0], gate_[1]}) ::close(fd);
  }
  PauseBeforeReport(const PauseBeforeReport&) = delete;
  PauseBeforeReport& operator=(const PauseBeforeReport&) = delete;

  // The paused command's process id, waiting up to a minute (three forks
  // of a sanitized program take long on a loaded machine).
  pid_t paused() {
    pollfd p{tell_[0], POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, 60'000);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) return -1;
    pid_t pid = -1;
    return ::read(tell_[0], &pid, sizeof pid) == sizeof pid ? pid : -1;
  }
  void release() {
    const char go = 1;
    EXPECT_EQ(::write(gate_[1], &go, 1), 1);
  }

 private:
  int tell_[2] = {-1, -1};
  int gate_[2] = {-1, -1};
};

// The same, done to the keepers before the command has reported (held there
// by the test's pause): the start is bounded by the call's limit and its
// cancel, and a start whose keeper dies ends as a kill does.
TEST_F(CommandTest, AKeeperStoppedOrKilledBeforeTheReportEndsTheCommandInTime) {
  enum class Act { stop_command, kill_keeper, kill_keeper_group, kill_both, stop_keeper };
  struct Case {
    const char* name;
    Act act;
    int timeout_secs;
    bool cancel;
    const char* answer;
  };
  const Case cases[] = {
      {"the command stopped: the limit", Act::stop_command, 1, false,
       "Timed out after 1s and was stopped. Pass a larger timeout_secs if it needs longer."},
      {"the command stopped: a cancel", Act::stop_command, 60, true, "the command was cancelled"},
      {"its keeper killed", Act::kill_keeper, 60, false, "[killed by a signal]\n"},
      {"its keeper's group killed", Act::kill_keeper_group, 60, false, "[killed by a signal]\n"},
      {"both keepers killed", Act::kill_both, 60, false, "[killed by a signal]\n"},
      {"its keeper stopped", Act::stop_keeper, 60, false, "[exit 0]\nafter-stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PauseBeforeReport pause;
    std::stop_source stop;
    pid_t command = -1;
    std::jthread actor([&] {
      command = pause.paused();
      // Whatever happens here, the command is not left waiting.
      struct Release {
        PauseBeforeReport& pause;
        ~Release() { pause.release(); }
      } release{pause};
      ASSERT_GT(command, 0);
      const auto own = base::read_proc_stat(command);
      ASSERT_TRUE(own.has_value());
      const auto inner = base::read_proc_stat(own->parent);
      ASSERT_TRUE(inner.has_value());
      switch (c.act) {
        case Act::stop_command: ::kill(command, SIGSTOP); break;
        case Act::kill_keeper: ::kill(own->parent, SIGKILL); break;
        case Act::kill_keeper_group: ::kill(-inner->group, SIGKILL); break;
        case Act::kill_both:
          ::kill(inner->parent, SIGKILL);
          ::kill(own->parent, SIGKILL);
          break;
        case Act::stop_keeper: ::kill(own->parent, SIGSTOP); break;
      }
      // kill() returns before its target has died, and until the keeper has
      // died its command may go on past the pause: a loaded machine showed
      // the command's own output then. Once the keeper has died, the command
      // has its end (the keeper's death signal) pending and can run nothing.
      if (c.act == Act::kill_keeper || c.act == Act::kill_keeper_group || c.act == Act::kill_both) {
        EXPECT_TRUE(ends_soon(own->parent));
      }
      if (c.cancel) stop.request_stop();
    });
    const auto start = steady_clock::now();
    auto result = run_command(*tools_,
                              {{"command", "sleep 2301 & echo after-stop"},
                               {"timeout_secs", c.timeout_secs}},
                              kBash, stop.get_token());
    const auto took = steady_clock::now() - start;
    actor.join();
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(result->text, c.answer);
    // Far below the 60 s limit of all but the first case.
    EXPECT_LT(took, std::chrono::seconds(15));
    if (command > 0) {
      EXPECT_TRUE(ends_soon(command));
    }
    EXPECT_EQ(sleeps_running({"2301"}), std::vector<std::string>{});
    EXPECT_TRUE(scripts_left().empty());
  }
}

// A run killed while a command ran leaves the command's script; the next
// run removes it, and no script of a run still going.
TEST_F(CommandTest, ScriptsOfKilledRunsAreRemovedAtStart) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  int status = 0;
  ::waitpid(dead, &status, 0);
  const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  const fs::path left = dir_.write("tmp/plexa-cmd-" + std::to_string(dead) + "-" + now + ".sh", "x");
  const fs::path ours = dir_.write("tmp/plexa-cmd-" + std::to_string(::getpid()) + "-" + now + ".sh", "x");
  clear_stale_command_scripts();  // the temporary folder is dir_/tmp here
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(scripts_left(), std::vector<std::string>{ours.string()});
  fs::remove(ours);
}

TEST_F(CommandTest, CancellationKillsAndCleansUp) {
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto start = steady_clock::now();
  auto out = run_command(*tools_, {{"command", "sleep 30"}}, kBash, stop.get_token());
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->is_error);
  EXPECT_TRUE(scripts_left().empty());
}

std::string seq_text(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + "\n";
  return s;
}

TEST_F(CommandTest, LongOutputIsCutInTheMiddle) {
  struct Case {
    const char* name;
    const char* command;
    std::string merged;  // the whole answer text before the cut
  };
  const Case cases[] = {
      {"stdout", "seq 1 20000", seq_text(1, 20000)},
      {"both streams", "seq 1 9000; seq 5 9005 >&2", seq_text(1, 9000) + seq_text(5, 9005)},
      {"long stderr after short stdout", "printf x; seq 1 9000 >&2", "x\n" + seq_text(1, 9000)},
      {"trailing white space beyond the tail", "seq 1 9000; head -c 50000 /dev/zero | tr '\\0' ' '",
       seq_text(1, 9000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolOutput out = run({{"command", c.command}});
    EXPECT_EQ(out, ToolOutput::ok("[exit 0]\n" +
                                  truncate_middle(base::utf8::trim_end(c.merged), 30'000)));
  }
}

TEST_F(CommandTest, ChattyCommandStaysBounded) {
  // 20 MB through the pipe, kept as its two ends only.
  const ToolOutput out = run({{"command", "yes 0123456789 | head -c 20000000"}});
  ASSERT_FALSE(out.is_error) << out.text.substr(0, 200);
  std::string all;
  while (all.size() < 20'000'000) all += "0123456789\n";
  all.resize(20'000'000);
  EXPECT_EQ(out.text, "[exit 0]\n" + truncate_middle(all, 30'000));
}

TEST_F(CommandTest, BashScriptFile) {
  const ToolOutput out = run({{"command", "stat -c '%a' \"$0\"; basename \"$0\""}});
  ASSERT_FALSE(out.is_error) << out.text;
  const std::string prefix = "[exit 0]\n600\nplexa-cmd-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(out.text.rfind(prefix, 0), 0u) << out.text;
  EXPECT_EQ(out.text.substr(out.text.size() - 3), ".sh");
  EXPECT_TRUE(scripts_left().empty());

  EXPECT_EQ(command_script(kBash, "echo hi"),
            "case \"${LC_ALL:-${LC_CTYPE:-${LANG:-}}}\" in *[Uu][Tt][Ff]-8*|*[Uu][Tt][Ff]8*) ;; "
            "*) export LC_ALL=C.UTF-8 ;; esac\necho hi\n");
}

TEST_F(CommandTest, ScriptGoesToTmpWhenTmpdirNamesNoFolder) {
  ::setenv("TMPDIR", (dir_ / "gone").c_str(), 1);  // the fixture restores it
  const ToolOutput out = run({{"command", "dirname \"$0\"; echo ran"}});
  EXPECT_EQ(out, ToolOutput::ok("[exit 0]\n/tmp\nran"));
}

TEST_F(CommandTest, FakePwshGetsTheExactArgumentsAndScript) {
  const fs::path record = dir_ / "record";
  dir_.mkdir("record");
  dir_.write_executable(
      "bin/pwsh",
      "#!/bin/bash\n"
      "printf '%s\\n' \"$@\" > " + (record / "args").string() + "\n"
      "cp \"$7\" " + (record / "script").string() + "\n"
      "pwd > " + (record / "cwd").string() + "\n"
      "echo from fake pwsh\n"
      "exit 4\n");
  const Shell pwsh = detect_shell((dir_ / "bin").string());
  ASSERT_EQ(pwsh.kind, Shell::Kind::pwsh);
  EXPECT_EQ(pwsh.program, dir_ / "bin/pwsh");
  EXPECT_EQ(detect_shell((dir_ / "tmp").string()).kind, Shell::Kind::bash);

  const std::string command = "Get-ChildItem\nWrite-Output 'two'";
  EXPECT_EQ(run({{"command", command}, {"cwd", "sub"}}, pwsh),
            ToolOutput::error("[exit 4]\nfrom fake pwsh"));

  const std::string args = dir_.read((record / "args").string());
  const std::string script_prefix =
      (dir_ / "tmp").string() + "/plexa-cmd-" + std::to_string(::getpid()) + "-";
  const std::string head = "-NoLogo\n-NoProfile\n-NonInteractive\n-ExecutionPolicy\nBypass\n-File\n";
  ASSERT_EQ(args.substr(0, head.size()), head);
  const std::string script_path = args.substr(head.size(), args.size() - head.size() - 1);
  EXPECT_EQ(script_path.rfind(script_prefix, 0), 0u) << script_path;
  EXPECT_EQ(script_path.substr(script_path.size() - 4), ".ps1");
  EXPECT_EQ(dir_.read((record / "cwd").string()), (ws_ / "sub").string() + "\n");

  const std::string expected_script =
      "\xEF\xBB\xBF"
      "$ProgressPreference = 'SilentlyContinue'\r\n"
      "[Console]::OutputEncoding = [Text.UTF8Encoding]::new($false)\r\n"
      "$OutputEncoding = [Console]::OutputEncoding\r\n"
      "$global:LASTEXITCODE = 0\r\n"
      "$script:__ok = $true\r\n"
      "& {\r\n"
      "Get-ChildItem\nWrite-Output 'two'\r\n"
      "$script:__ok = $?\r\n"
      "} | Out-String -Stream -Width 250 | ForEach-Object { $_.TrimEnd() }\r\n"
      "if (-not $script:__ok) { if ($global:LASTEXITCODE) { exit $global:LASTEXITCODE } else { "
      "exit 1 } }\r\n"
      "exit $global:LASTEXITCODE\r\n";
  EXPECT_EQ(dir_.read((record / "script").string()), expected_script);
  EXPECT_FALSE(fs::exists(script_path));
}

TEST(CommandDefinition, NamesTheRealShell) {
  const ToolDef bash = run_command_definition(kBash);
  EXPECT_EQ(bash.name, "run_command");
  EXPECT_EQ(bash.description,
            "Run a shell command in your workspace and return its output and exit code. This "
            "computer runs Linux: the shell is bash, so use bash syntax (e.g. ls, $NAME, `&&` or "
            "`;` between commands). Non-interactive: don't start editors or prompts.");
  EXPECT_EQ(bash.input_schema.dump(),
            R"j({"properties":{"command":{"type":"string"},"cwd":{"description":"Folder relative to the workspace","type":"string"},)j"
            R"j("timeout_secs":{"description":"Default 120, max 900","type":"integer"}},"required":["command"],"type":"object"})j");
  const ToolDef pwsh = run_command_definition({Shell::Kind::pwsh, "/usr/bin/pwsh"});
  EXPECT_EQ(pwsh.description,
            "Run a shell command in your workspace and return its output and exit code. This "
            "computer runs Linux: the shell is PowerShell, so use PowerShell syntax (e.g. "
            "Get-ChildItem, $env:NAME, `;` between commands). Non-interactive: don't start "
            "editors or prompts.");
}

TEST(Command, ProgramResolution) {
  testing::TempDir d;
  d.write_executable("bin/mytool", "#!/bin/sh\n");
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (d.str() + "/bin:" + saved).c_str(), 1);
  struct Case {
    const char* program;
    std::string argv0;
  };
  const Case cases[] = {
      {"mytool", (d / "bin/mytool").string()},
      {"mytool.exe", "mytool.exe"},
      {"/opt/tools/srv", "/opt/tools/srv"},
      {"no-such-program-here", "no-such-program-here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(command(c.program).argv, std::vector<std::string>{c.argv0});
  }
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace plexa::tools
