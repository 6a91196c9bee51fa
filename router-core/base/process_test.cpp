#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/path_search.hpp"
#include "base/proc_stat.hpp"
#include "testing/temp_dir.hpp"

namespace plexa::base {
namespace {

using namespace std::chrono_literals;
using plexa::testing::TempDir;
using Clock = std::chrono::steady_clock;

// Tests start /bin/sh on purpose: it is the fake program under test here.
ProcessOptions sh(std::string script) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", std::move(script)};
  return o;
}

// Gone, or a zombie waiting for a parent that is not us (PID 1 here may never
// reap it): either way it no longer runs.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // Read with plain read(2): a process that ends between the check above and
  // the read makes it fail with ESRCH, which a stream would throw for.
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return read_errno == ESRCH;
  std::string_view content(buf, static_cast<std::size_t>(n));
  auto close_paren = content.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < content.size() &&
         content[close_paren + 2] == 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return process_gone(pid);
}

// The process and its ancestors, each as "pid name state mark", to tell from
// a failure what still held a process that should have ended.
std::string lineage(pid_t pid) {
  std::string out;
  for (int depth = 0; depth < 32 && pid > 0; ++depth) {
    const auto stat = read_proc_stat(pid);
    if (!stat) return out + std::to_string(pid) + " (gone)";
    rlimit limit{};
    const bool marked = ::prlimit(pid, RLIMIT_MSGQUEUE, nullptr, &limit) == 0;
    out += std::to_string(pid) + " " + stat->name + " " + stat->state + " " +
           (marked ? std::to_string(limit.rlim_max) : std::string("?")) + "; ";
    pid = stat->parent;
  }
  return out;
}

pid_t read_pid(const TempDir& dir, const char* name) {
  for (int i = 0; i < 1000; ++i) {
    std::string text = dir.read(name);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no pid in " << name;
  return -1;
}

TEST(Process, ExitStatusTexts) {
  struct Case {
    const char* script;
    std::string text;
    bool success;
  };
  const Case cases[] = {
      {"exit 0", "exited with code 0", true},
      {"exit 3", "exited with code 3", false},
      {"exit 255", "exited with code 255", false},
      {"kill -KILL $$", "killed by signal 9 (SIGKILL)", false},
      {"kill -TERM $$", "killed by signal 15 (SIGTERM)", false},
      {"kill -SEGV $$", "killed by signal 11 (SIGSEGV)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = Process::spawn(sh(c.script));
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->to_string(), c.text);
    EXPECT_EQ(status->success(), c.success);
  }
}

TEST(Process, ChildAndGrandchildAreGoneAfterDrop) {
  TempDir dir;
  pid_t child_pid, grandchild_pid;
  ProcessOptions o = sh("sleep 60 & echo $! > grandchild.pid; echo ready; wait");
  o.cwd = dir.path();
  {
    auto child = Process::spawn(o);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    child_pid = child->pid();
    EXPECT_EQ(::getpgid(child_pid), child_pid);  // the keeper leads its own group
    auto line = child->stdout_pipe().next_line();
    ASSERT_TRUE(line.ok());
    ASSERT_EQ(line->value_or(""), "ready");
    grandchild_pid = read_pid(dir, "grandchild.pid");
    ASSERT_GT(grandchild_pid, 0);
    // The command's own group, apart from ours and the keeper's.
    EXPECT_NE(::getpgid(grandchild_pid), ::getpgrp());
    EXPECT_NE(::getpgid(grandchild_pid), child_pid);
    EXPECT_FALSE(process_gone(grandchild_pid));
  }
  EXPECT_TRUE(process_gone(child_pid));  // reaped by the destructor
  EXPECT_TRUE(gone_within(grandchild_pid, 500ms));
}

TEST(Process, CollectStopsReadingOnceTheMainChildExits) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* script;
  };
  // In the group: killed with it. Escaped (setsid): holds the pipes open, and
  // collect must still return soon after the main child ended.
  const Case cases[] = {
      {"background child in the group",
       "sh -c 'echo $$ > bg.pid; exec sleep 30' & while [ ! -s bg.pid ]; do :; done; echo hi; echo warn >&2"},
      {"escaped grandchild",
       "setsid sh -c 'echo $$ > bg.pid; exec sleep 30' & while [ ! -s bg.pid ]; do :; done; echo hi; echo warn >&2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "bg.pid");
    ProcessOptions o = sh(c.script);
    o.cwd = dir.path();
    auto child = Process::spawn(o);
    ASSERT_TRUE(child.ok());
    auto start = Clock::now();
    Process::Output out = child->collect({}, {.timeout = 10s});
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_FALSE(out.timed_out);
    ASSERT_TRUE(out.status.has_value());
    EXPECT_EQ(out.status->to_string(), "exited with code 0");
    EXPECT_EQ(out.out, "hi\n");
    EXPECT_EQ(out.err, "warn\n");
    // Escaped or not, the keeper ended it with the command.
    EXPECT_TRUE(gone_within(read_pid(dir, "bg.pid"), 500ms));
  }
}

// Background jobs of every kind, each writing its pid to a file of its own.
constexpr const char* kLeavers =
    "sleep 100 & echo $! > in_group.pid; "
    "setsid sleep 100 & echo $! > own_session.pid; "
    "(setsid sh -c 'sleep 100 & echo $! > orphan.pid; exec sleep 100' &) ; "
    "nohup sleep 100 > /dev/null 2>&1 & echo $! > nohup.pid; "
    "while [ ! -s orphan.pid ]; do :; done; echo started";
constexpr const char* kLeaverFiles[] = {"in_group.pid", "own_session.pid", "orphan.pid", "nohup.pid"};

TEST(Process, NoDescendantOutlivesItsCommand) {
  struct Case {
    const char* name;
    std::string script;
    bool kill_first;  // end it with kill_group() rather than letting it exit
  };
  const Case cases[] = {
      {"the command exits", kLeavers, false},
      {"the command is killed", std::string(kLeavers) + "; sleep 100", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ProcessOptions o = sh(c.script);
    o.cwd = dir.path();
    auto child = Process::spawn(o);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    auto line = child->stdout_pipe().next_line();
    ASSERT_TRUE(line.ok());
    ASSERT_EQ(line->value_or(""), "started");
    std::vector<pid_t> jobs;
    for (const char* file : kLeaverFiles) jobs.push_back(read_pid(dir, file));
    if (c.kill_first) {
      for (pid_t pid : jobs) EXPECT_FALSE(process_gone(pid)) << pid;
      child->kill_group();
    }
    auto status = child->wait_for(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->to_string(), c.kill_first ? "killed by signal 9 (SIGKILL)" : "exited with code 0");
    // The keeper exits only once every one of them is gone.
    for (pid_t pid : jobs) EXPECT_TRUE(process_gone(pid)) << pid;
  }
}

TEST(Process, EndAllProcessesEndsEveryRunningTree) {
  TempDir dir;
  ProcessOptions o = sh(std::string(kLeavers) + "; sleep 100");
  o.cwd = dir.path();
  auto child = Process::spawn(o);
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(child->stdout_pipe().next_line()->value_or(""), "started");
  std::vector<pid_t> jobs;
  for (const char* file : kLeaverFiles) jobs.push_back(read_pid(dir, file));
  end_all_processes();
  for (pid_t pid : jobs) EXPECT_TRUE(process_gone(pid)) << pid;
  auto status = child->try_wait();  // still ours to reap
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->to_string(), "killed by signal 9 (SIGKILL)");
}

// A job in a new session that kills both keepers by id, then stays.
constexpr const char* kKillsBothKeepers =
    "inner=$PPID; outer=$(cut -d' ' -f4 /proc/$PPID/stat); "
    "setsid sh -c \"echo \\$\\$ > job.pid; kill -9 $outer $inner; exec sleep 100\" & wait";

// Set in the program the test below runs its cases in.
constexpr char kOwnMarksVar[] = "PLEXA_OWN_MARKS";

// A job in a new session that kills both keepers by id is out of their
// reach: it is ended from here on every end of its command, also when the
// command's Process is dropped without a wait and when the program ends.
TEST(Process, AJobThatKillsBothKeepersIsEndedOnEveryEnd) {
  // Until its command ends, such a job is a stray to every other program
  // whose marks share its span, and their ends kill strays: tests run in
  // parallel would end it before its own end does. So the cases run in a
  // program of their own, whose hard limit, and with it its span, lies
  // below everyone else's.
  if (std::getenv(kOwnMarksVar) == nullptr) {
    ProcessOptions o;
    o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
              "--gtest_filter=Process.AJobThatKillsBothKeepersIsEndedOnEveryEnd"};
    o.env = {{kOwnMarksVar, "1"}};
    o.end_descendants = false;
    o.stderr_mode = Stdio::merge_into_stdout;
    auto program = Process::spawn(o);
    ASSERT_TRUE(program.ok()) << program.error().to_string();
    auto out = program->collect({}, {.timeout = 120s});
    ASSERT_TRUE(out.status.has_value()) << out.out;
    EXPECT_EQ(out.status->to_string(), "exited with code 0") << out.out;
    return;
  }
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_MSGQUEUE, &own), 0);
  // Four spans down: out of the span of any program with the usual limit,
  // and of any of their marks.
  constexpr rlim_t kBelow = 4 * 4096;
  ASSERT_GT(own.rlim_max, 4 * kBelow);
  if (own.rlim_max != RLIM_INFINITY) own.rlim_max -= kBelow;
  else own.rlim_max = rlim_t{1} << 40;
  own.rlim_cur = std::min(own.rlim_cur, own.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_MSGQUEUE, &own), 0);

  enum class End { wait, drop, end_all };
  const std::pair<const char*, End> cases[] = {
      {"waited for", End::wait}, {"dropped", End::drop}, {"the program ends", End::end_all}};
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    ProcessOptions o = sh(kKillsBothKeepers);
    o.cwd = dir.path();
    auto child = Process::spawn(o);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    const pid_t job = read_pid(dir, "job.pid");
    ASSERT_GT(job, 0);
    // Both keepers dead (the outer one is ours to reap, a zombie till then),
    // and nothing of theirs left to end the job.
    ASSERT_TRUE(gone_within(child->pid(), 10s));
    EXPECT_FALSE(process_gone(job));
    switch (end) {
      case End::wait: EXPECT_TRUE(child->wait_for(5s).has_value()); break;
      case End::drop: { Process dropped = std::move(*child); } break;
      case End::end_all: end_all_processes(); break;
    }
    // For end_all, before the Process is touched again (its end would search too).
    EXPECT_TRUE(gone_within(job, 2s)) << lineage(job);
  }
}

TEST(Process, WithoutEndingDescendantsAnEscapedJobStays) {
  TempDir dir;
  ProcessOptions o = sh("setsid sleep 100 & echo $! > own_session.pid");
  o.cwd = dir.path();
  o.end_descendants = false;
  auto child = Process::spawn(o);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->wait_for(5s).has_value());
  const pid_t job = read_pid(dir, "own_session.pid");
  EXPECT_FALSE(process_gone(job));
  ::kill(job, SIGKILL);
}

// Run as its own program by the test below: starts a command with jobs of
// every kind, says so, and waits to be killed.
TEST(Process, KeeperHelperProgram) {
  const char* folder = std::getenv("PLEXA_KEEPER_HELPER_DIR");
  if (folder == nullptr) GTEST_SKIP() << "started only by ProgramKilledLeavesNoProcess";
  ProcessOptions o = sh(std::string(kLeavers) + "; sleep 100");
  o.cwd = folder;
  o.stdout_mode = Stdio::null;
  auto child = Process::spawn(o);
  ASSERT_TRUE(child.ok());
  std::ofstream(std::filesystem::path(folder) / "command.pid") << child->pid() << "\n";
  std::this_thread::sleep_for(100s);
}

// This test program, run as the helper above in `dir`.
ProcessOptions keeper_helper(const TempDir& dir) {
  ProcessOptions o;
  o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
            "--gtest_filter=Process.KeeperHelperProgram"};
  o.env = {{"PLEXA_KEEPER_HELPER_DIR", dir.str()}};
  o.stdout_mode = Stdio::null;
  o.stderr_mode = Stdio::null;
  return o;
}

TEST(Process, ProgramKilledOrTerminatedLeavesNoProcess) {
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal_name(sig));
    TempDir dir;
    ProcessOptions o = keeper_helper(dir);
    // Our direct child, so that killing it is killing "the program".
    o.end_descendants = false;
    auto program = Process::spawn(o);
    ASSERT_TRUE(program.ok());
    std::vector<pid_t> tree;
    for (const char* file : kLeaverFiles) tree.push_back(read_pid(dir, file));
    tree.push_back(read_pid(dir, "command.pid"));
    for (pid_t pid : tree) ASSERT_FALSE(process_gone(pid)) << pid;
    ::kill(program->pid(), sig);
    ASSERT_TRUE(program->wait_for(10s).has_value());
    for (pid_t pid : tree) EXPECT_TRUE(gone_within(pid, 3s)) << pid;
  }
}

// Another run of this program, beside this one or inside one of its
// commands, keeps its commands' jobs while a command of ours ends and its
// strays are searched for (their marks lie in the same span).
TEST(Process, AnotherRunsCommandsAreLeftAlone) {
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "inside a command of ours" : "beside us");
    TempDir dir;
    ProcessOptions o = keeper_helper(dir);
    o.end_descendants = inside;
    auto program = Process::spawn(o);
    ASSERT_TRUE(program.ok());
    std::vector<pid_t> tree;
    for (const char* file : kLeaverFiles) tree.push_back(read_pid(dir, file));

    TempDir ours;
    ProcessOptions killer = sh(kKillsBothKeepers);
    killer.cwd = ours.path();
    auto command = Process::spawn(killer);
    ASSERT_TRUE(command.ok()) << command.error().to_string();
    const pid_t job = read_pid(ours, "job.pid");
    ASSERT_TRUE(command->wait_for(10s).has_value());
    EXPECT_TRUE(gone_within(job, 2s));

    for (pid_t pid : tree) EXPECT_FALSE(process_gone(pid)) << pid;
    program->kill_group();
    ASSERT_TRUE(program->wait_for(10s).has_value());
    for (pid_t pid : tree) EXPECT_TRUE(gone_within(pid, 3s)) << pid;
  }
}

TEST(Process, CollectTimeOutKillsTheGroup) {
  auto child = Process::spawn(sh("echo partial; sleep 30"));
  ASSERT_TRUE(child.ok());
  auto start = Clock::now();
  Process::Output out = child->collect({}, {.timeout = 300ms});
  auto elapsed = Clock::now() - start;
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.status.has_value());
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 1500ms);
  EXPECT_EQ(out.out, "partial\n");
  EXPECT_EQ(child->try_wait()->to_string(), "killed by signal 9 (SIGKILL)");
}

TEST(Process, CollectHonoursTheStopToken) {
  auto child = Process::spawn(sh("sleep 30"));
  ASSERT_TRUE(child.ok());
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  Process::Output out = child->collect(stop.get_token());
  EXPECT_LT(Clock::now() - start, 800ms);
  EXPECT_TRUE(out.aborted);
  EXPECT_FALSE(out.status.has_value());
}

TEST(Process, StdinStdoutLinesAndChunks) {
  ProcessOptions o;
  o.argv = {"cat"};  // a bare name, found on the PATH
  o.stdin_mode = Stdio::pipe;
  auto child = Process::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  ASSERT_TRUE(child->stdin_pipe().write_all("a\nb\r\n\nc").ok());
  child->stdin_pipe().close();
  std::vector<std::string> lines;
  while (auto line = child->stdout_pipe().next_line().value()) lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_TRUE(child->wait()->success());
}

TEST(Process, BackgroundStdinWriterWithConcurrentReading) {
  ProcessOptions o;
  o.argv = {"cat"};
  o.stdin_mode = Stdio::pipe;
  auto child = Process::spawn(o);
  ASSERT_TRUE(child.ok());
  std::string data;
  for (int i = 0; i < 100000; ++i) data += "line " + std::to_string(i) + "\n";  // ~1 MB, far above a pipe buffer
  child->write_stdin_in_background(data);
  Process::Output out = child->collect({}, {.timeout = 20s});
  EXPECT_TRUE(child->wait_stdin_written().ok());
  ASSERT_TRUE(out.status.has_value());
  EXPECT_TRUE(out.status->success());
  EXPECT_EQ(out.out.size(), data.size());
  EXPECT_TRUE(out.out == data);
}

TEST(Process, WritingToAChildThatLeftIsAnErrorNotASignal) {
  ProcessOptions o;
  o.argv = {"true"};
  o.stdin_mode = Stdio::pipe;
  auto child = Process::spawn(o);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->wait().ok());
  auto written = child->stdin_pipe().write_all(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().to_string(), "Broken pipe (os error 32)");
}

TEST(Process, StderrMergedIntoStdout) {
  ProcessOptions o = sh("echo out; echo err >&2; echo out2");
  o.stderr_mode = Stdio::merge_into_stdout;
  auto child = Process::spawn(o);
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(child->stderr_pipe().is_open());
  Process::Output out = child->collect();
  EXPECT_EQ(out.out, "out\nerr\nout2\n");
  EXPECT_EQ(out.err, "");
}

TEST(Process, EnvironmentOverridesAndReplacement) {
  ::setenv("PLEXA_TEST_INHERITED", "yes", 1);
  struct Case {
    const char* name;
    bool clear;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string expected;
  };
  const Case cases[] = {
      {"inherit", false, {}, "yes::\n"},
      {"set and remove", false, {{"FOO", "bar"}, {"PLEXA_TEST_INHERITED", std::nullopt}}, ":bar:\n"},
      {"override twice", false, {{"FOO", "1"}, {"FOO", "2"}}, "yes:2:\n"},
      {"replace", true, {{"BAZ", "z"}}, "::z\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o = sh("echo \"$PLEXA_TEST_INHERITED:$FOO:$BAZ\"");
    o.clear_env = c.clear;
    o.env = c.env;
    auto child = Process::spawn(o);
    ASSERT_TRUE(child.ok());
    EXPECT_EQ(child->collect().out, c.expected);
  }
  ::unsetenv("PLEXA_TEST_INHERITED");
}

// A variable the program set for itself stays out of what it starts, with
// the value it set; a value set later, or one a command sets, goes through.
TEST(Process, TheProgramsOwnSettingsStayOutOfItsChildren) {
  const auto seen = [](std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    ProcessOptions o = sh("echo \"${PLEXA_TEST_OWN-unset}\"");
    o.env = std::move(env);
    auto child = Process::spawn(o);
    return child.ok() ? child->collect().out : std::string("spawn failed");
  };
  ::setenv("PLEXA_TEST_OWN", "ours", 1);
  keep_out_of_children("PLEXA_TEST_OWN");
  EXPECT_EQ(seen({}), "unset\n");
  EXPECT_EQ(seen({{"PLEXA_TEST_OWN", "given"}}), "given\n");
  EXPECT_EQ(std::ranges::count(environment_for_children(), std::string("PLEXA_TEST_OWN=ours")), 0);
  ::setenv("PLEXA_TEST_OWN", "later", 1);
  EXPECT_EQ(seen({}), "later\n");
  ::unsetenv("PLEXA_TEST_OWN");
}

TEST(Process, WorkingFolderAndStartErrors) {
  TempDir dir;
  ProcessOptions pwd;
  pwd.argv = {"pwd"};
  pwd.cwd = dir.path();
  auto child = Process::spawn(pwd);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(child->collect().out, dir.str() + "\n");

  dir.write("not-executable", "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    std::string error;
  };
  const Case cases[] = {
      {"missing program", {"/no/such/program"}, std::nullopt, "No such file or directory (os error 2)"},
      {"bare name not on PATH", {"plexa-no-such-program"}, std::nullopt, "No such file or directory (os error 2)"},
      {"not executable", {(dir / "not-executable").string()}, std::nullopt, "Permission denied (os error 13)"},
      {"missing cwd", {"/bin/true"}, dir / "missing", "No such file or directory (os error 2)"},
      {"empty argv", {}, std::nullopt, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o;
    o.argv = c.argv;
    o.cwd = c.cwd;
    auto result = Process::spawn(o);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), c.error);
  }
}

TEST(Process, BareNameSearchesTheChildsPath) {
  TempDir dir;
  dir.write_executable("bin/plexa-fake-agent", "#!/bin/sh\necho fake agent \"$@\"\n");
  ProcessOptions o;
  o.argv = {"plexa-fake-agent", "-p", "hello world"};
  o.env = {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}};
  auto child = Process::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  EXPECT_EQ(child->collect().out, "fake agent -p hello world\n");
}

TEST(Process, OnlyTheStandardStreamsAreInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  auto child = Process::spawn(sh("ls /proc/$$/fd"));
  ASSERT_TRUE(child.ok());
  std::string out = child->collect().out;
  ::close(leaked);
  EXPECT_EQ(out, "0\n1\n2\n");
}

TEST(Process, ReadersAndWaitsHonourTheStopToken) {
  auto child = Process::spawn(sh("sleep 30"));
  ASSERT_TRUE(child.ok());
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  auto line = child->stdout_pipe().next_line(stop.get_token());
  EXPECT_LT(Clock::now() - start, 400ms);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().to_string(), "reading aborted");

  EXPECT_FALSE(child->wait_for(100ms).has_value());
  auto waited = child->wait(stop.get_token());
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().to_string(), "waiting aborted");

  child->kill_group();
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->to_string(), "killed by signal 9 (SIGKILL)");
  child->kill_group();  // again, after the reap: harmless
}

// The tree walk signals by what it listed, which may have ended and handed
// its id on: only a live child of the listed parent is signalled.
TEST(Process, AListedIdIsSignalledOnlyWhileItIsTheListedParentsLiveChild) {
  auto start = [] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t child = start();
  ASSERT_GT(child, 0);
  int raw = 0;
  // Listed under another parent: left alone, though it is alive.
  EXPECT_TRUE(signal_if_child_of(child, ::getpid() == 1 ? 2 : 1, SIGKILL));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(::waitpid(child, &raw, WNOHANG), 0) << "a process listed under another parent was signalled";
  // Under its own parent: signalled.
  EXPECT_TRUE(signal_if_child_of(child, ::getpid(), SIGKILL));
  ASSERT_EQ(::waitpid(child, &raw, 0), child);
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);
  // Gone: nothing holds the id.
  EXPECT_FALSE(signal_if_child_of(child, ::getpid(), SIGKILL));

  // A zombie is no live process and gets no signal.
  const pid_t done = ::fork();
  if (done == 0) ::_exit(3);
  ASSERT_GT(done, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(done), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(signal_if_child_of(done, ::getpid(), SIGKILL));
  ASSERT_EQ(::waitpid(done, &raw, 0), done);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 3);
}

TEST(Process, SignalNames) {
  EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
  EXPECT_EQ(signal_name(SIGPIPE), "SIGPIPE");
  ExitStatus interrupted;
  interrupted.signal = SIGINT;
  EXPECT_EQ(interrupted.to_string(), "killed by signal 2 (SIGINT)");
}

TEST(PathSearch, Table) {
  TempDir dir;
  dir.write("plain/tool", "not executable");
  dir.write_executable("exec/tool", "#!/bin/sh\n");
  dir.mkdir("folder/tool");
  dir.write_executable("other/tool", "#!/bin/sh\n");
  ::symlink((dir / "exec/tool").c_str(), (dir / "link-tool").c_str());
  dir.mkdir("links");
  ::symlink((dir / "exec/tool").c_str(), (dir / "links/tool").c_str());
  const std::string d = dir.str();
  const std::string relative = std::filesystem::relative(dir / "exec", std::filesystem::current_path()).string();

  struct Case {
    const char* name;
    std::string search;
    std::optional<std::string> path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"first executable wins", "tool", d + "/exec:" + d + "/other", d + "/exec/tool"},
      {"non-executable file skipped", "tool", d + "/plain:" + d + "/other", d + "/other/tool"},
      {"folder skipped", "tool", d + "/folder:" + d + "/exec", d + "/exec/tool"},
      {"link to an executable", "tool", d + "/links", d + "/links/tool"},
      {"nowhere", "tool", d + "/plain:" + d + "/folder", std::nullopt},
      {"missing folder", "tool", d + "/missing", std::nullopt},
      {"empty PATH", "tool", std::string(""), std::nullopt},
      {"empty name", "", d + "/exec", std::nullopt},
      {"no PATHEXT: tool.exe is not tool", "tool.exe", d + "/exec", std::nullopt},
      {"relative entry from the current folder", "tool", relative, d + "/exec/tool"},
      {"name with a slash is not searched", d + "/exec/tool", std::string("/nonexistent"), d + "/exec/tool"},
      {"name with a slash, not executable", d + "/plain/tool", d + "/exec", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = c.path ? find_in_path(c.search, std::string_view(*c.path)) : find_in_path(c.search);
    if (c.expected) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->string(), *c.expected);
    } else {
      EXPECT_FALSE(found.has_value()) << found->string();
    }
  }
  // This process's PATH by default.
  auto sh = find_in_path("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute());
}

}  // namespace
}  // namespace plexa::base
