/*
 * Runs the shell's helpers against real system state rather than mocks: temporary folders,
 * environment variables, processor affinity, a forked child and instances that compete for one
 * lock. Situations with many inputs are tables, one row per situation, and SCOPED_TRACE labels the
 * row that failed. Environment variables and affinity outlive a single test, so the tests that
 * change them note the old value first and put it back before they end. The assets and access
 * rules are checked by calling their functions directly, with no window or server running.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "base/process.hpp"
#include "shell/access_rules.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/cpu_set.hpp"
#include "shell/data_dirs.hpp"
#include "shell/single_instance.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace plexa::shell {
namespace {

// Creates missing parent folders first, so a nested entry such as "tarsi/router.onnx" also makes
// its folder. The stream is a temporary, so the text is flushed and the file closed before the
// call returns.
void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(DataDirs, LegacyMoveCases) {
  // One starting state and the result it must lead to. Entries move by top-level name: with
  // "router.db" and "tarsi/a" in the legacy folder and "tarsi/b" in the data folder, "router.db"
  // moves while "tarsi" stays behind whole, because its name is taken. Whether anything moves at
  // all depends on the databases: the legacy folder must hold one and the data folder must not.
  struct Case {
    const char* name;
    std::vector<std::string> legacy;    // entries created in the legacy folder
    std::vector<std::string> current;   // entries created in the data folder
    std::set<std::string> want_current; // top-level names in the data folder afterwards
    std::set<std::string> want_legacy;  // names left in the legacy folder
  } cases[] = {
      {"no legacy folder", {}, {}, {}, {}},
      {"moves database, wal and model folder",
       {"router.db", "router.db-wal", "tarsi/router.onnx"}, {}, {"router.db", "router.db-wal", "tarsi"}, {}},
      {"both hold a database: nothing moves", {"router.db", "x.txt"}, {"router.db"}, {"router.db"},
       {"router.db", "x.txt"}},
      {"existing entry stays in the legacy folder", {"router.db", "tarsi/a"}, {"tarsi/b"},
       {"router.db", "tarsi"}, {"tarsi"}},
      {"legacy without a database: nothing moves", {"notes.txt"}, {}, {}, {"notes.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plexa::testing::TempDir tmp;
    // The function under test gets just the data folder, so the legacy folder has to lie beside it
    // under its own name to be found.
    fs::path data = tmp.path() / std::string(config::kIdentifier);
    fs::path legacy = tmp.path() / std::string(config::kLegacyIdentifier);
    // An empty list creates no folder, so the first row runs with neither folder present.
    for (auto& e : c.legacy) write(legacy / e);
    for (auto& e : c.current) write(data / e);
    std::ostringstream err;
    migrate_legacy_data_dir(data, err);
    // Having nothing to move, or leaving an entry whose name is taken, is not an error and prints
    // nothing.
    EXPECT_EQ(err.str(), "");
    auto names = [](const fs::path& dir) {
      std::set<std::string> out;
      // With an error code, a missing folder gives an empty range instead of an exception, so it
      // compares equal to an empty set.
      std::error_code ec;
      for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
      return out;
    };
    EXPECT_EQ(names(data), c.want_current);
    EXPECT_EQ(names(legacy), c.want_legacy);
    if (!c.legacy.empty()) { EXPECT_TRUE(fs::is_directory(legacy)) << "the legacy folder is never removed"; }
  }
}

TEST(DataDirs, FailedMoveIsReportedAndOthersStillMove) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  plexa::testing::TempDir tmp;
  fs::path data = tmp.path() / "dev.plexa.desktop";
  fs::path legacy = tmp.path() / "dev.router.desktop";
  write(legacy / "router.db");
  fs::create_directories(data);
  // Read and search without write: the folder can still be inspected, but a rename into it fails.
  chmod(data.c_str(), 0500);
  std::ostringstream err;
  migrate_legacy_data_dir(data, err);
  chmod(data.c_str(), 0700);
  // rfind from position 0 matches at the start or not at all, so a result of 0 means the message
  // has this prefix. What follows " to " is left open.
  EXPECT_EQ(err.str().rfind("couldn't move " + (legacy / "router.db").string() + " to ", 0), 0u) << err.str();
}

TEST(DataDirs, DataFolderFollowsXdg) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  setenv("XDG_DATA_HOME", "/tmp/xdg-test", 1);
  // The identifier is written out here rather than taken from config, so a changed folder name
  // shows up as a failure.
  EXPECT_EQ(*app_data_dir(), fs::path("/tmp/xdg-test/dev.plexa.desktop"));
  if (saved) setenv("XDG_DATA_HOME", saved, 1);
  else unsetenv("XDG_DATA_HOME");
}

TEST(Assets, EntryPageTypesAndPolicy) {
  const AssetTable& table = embedded_assets();
  // Only what names an asset is served: a stray relative link must not get
  // a second copy of the app.
  for (const char* path : {"/no/such/asset", "/agents/a1", "/x", "./x.html", "/index.html/x", "/assets/"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(serve_asset(table, path, config::kContentSecurityPolicy));
  }
  // Spellings of one page: an empty path, a missing extension, a query and a fragment must lead to
  // the same type and policy.
  for (const char* path : {"/", "", "/index.html", "/index", "/?t=1", "/#top"}) {
    SCOPED_TRACE(path);
    auto served = serve_asset(table, path, config::kContentSecurityPolicy);
    // ASSERT ends the test at once, which keeps the lines below from dereferencing an empty
    // optional.
    ASSERT_TRUE(served);
    EXPECT_EQ(served->content_type, "text/html");
    ASSERT_TRUE(served->content_security_policy);
    const std::string& csp = *served->content_security_policy;
    EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
    EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << csp;
  }
  // Every served script hashes to one of the listed sources.
  ASSERT_EQ(sodium_init() >= 0, true);
  // sodium_init gives 0 on first use and 1 when it was already done, hence the test above for at
  // least 0.
  std::set<std::string_view> listed(table.script_hashes.begin(), table.script_hashes.end());
  std::size_t scripts = 0;
  for (const auto& e : table.entries) {
    auto served = serve_asset(table, e.key, config::kContentSecurityPolicy);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->content_type, content_type_for(e.key));
    if (served->content_type == "text/css") { EXPECT_FALSE(served->content_security_policy); }
    if (served->content_type != "text/javascript") continue;
    ++scripts;
    // The hash is taken over the body as served, since that is what a browser hashes. Any
    // rewriting between the table and the response would break the match.
    unsigned char digest[32];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(served->body.data()), served->body.size());
    std::string src = "'sha256-" + base::base64_encode(std::string_view(reinterpret_cast<char*>(digest), 32)) + "'";
    // The opening quote and "sha256-" take 8 characters, the base64 of 32 bytes takes 44 with its
    // padding, and the closing quote 1, which makes 53.
    EXPECT_EQ(src.size(), 53u);
    EXPECT_TRUE(listed.count(src)) << e.key;
  }
  // Each script's hash was found in the list, so equal counts also rule out a listed hash that no
  // script has. Two scripts with identical bytes would count twice here against one entry in the
  // set.
  EXPECT_EQ(scripts, listed.size());
  EXPECT_TRUE(std::is_sorted(table.script_hashes.begin(), table.script_hashes.end()));
}

// A policy without script-src gets one appended, 'self' first and then the hashes in the order
// given. With a script-src already there and no hashes, the text comes back unchanged.
TEST(Assets, PolicyCompletesScriptSrc) {
  std::string_view hashes[] = {"'sha256-a'", "'sha256-b'"};
  EXPECT_EQ(build_content_security_policy("default-src 'self'; img-src 'self' data:", hashes),
            "default-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-a' 'sha256-b'");
  EXPECT_EQ(build_content_security_policy("script-src 'self' x", {}), "script-src 'self' x");
}

TEST(AccessRules, Table) {
  // One call and the verdict it must get. The "localhost.evil" row shows that the host has to
  // match whole, not as a prefix. Shell operations are let through by name, so restart passes
  // while exit of the same plugin does not, and the same operation is refused from another window.
  // A channel delivery passes even from a foreign page in another window.
  struct Case {
    CallKind kind;
    const char* window;
    const char* url;
    const char* op;
    bool allowed;
  } cases[] = {
      {CallKind::AppCommand, "main", "plexa://localhost/", "", true},
      {CallKind::AppCommand, "main", "https://example.com/", "", false},
      {CallKind::AppCommand, "main", "plexa://localhost.evil/", "", false},
      {CallKind::ShellOperation, "main", "plexa://localhost/", "plugin:updater|check", true},
      {CallKind::ShellOperation, "main", "plexa://localhost/", "plugin:updater|download_and_install", true},
      {CallKind::ShellOperation, "main", "plexa://localhost/x", "plugin:process|restart", true},
      {CallKind::ShellOperation, "main", "plexa://localhost/", "plugin:process|exit", false},
      {CallKind::ShellOperation, "main", "plexa://localhost/", "plugin:opener|open_url", false},
      {CallKind::ShellOperation, "main", "plexa://localhost/", "core:window|set_size", false},
      {CallKind::ShellOperation, "main", "plexa://localhost/", "core:app|version", true},
      {CallKind::ShellOperation, "other", "plexa://localhost/", "core:app|version", false},
      {CallKind::ShellOperation, "main", "http://127.0.0.1/", "plugin:updater|check", false},
      {CallKind::ChannelDelivery, "other", "https://example.com/", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.op);
    EXPECT_EQ(allows(c.kind, {c.window, c.url}, c.op), c.allowed);
  }
}

TEST(AccessRules, TheWindowGoesOnlyToItsEntryPageOnce) {
  // Before the first load just the exact entry address passes. After it, every row is refused,
  // even a fragment of the same page.
  struct Case {
    const char* uri;
    bool first_load_done;
    bool allowed;
  } cases[] = {
      {"plexa://localhost/", false, true},
      {"plexa://localhost/", true, false},  // a reload would cut every answer the page streams
      {"plexa://localhost/x", false, false},
      {"plexa://localhost/x", true, false},
      {"plexa://localhost/#chat", true, false},
      {"plexa://localhost/?t=1", true, false},
      {"https://example.com/", false, false},
      {"https://example.com/", true, false},
      {"javascript:alert(1)", true, false},
      {"about:blank", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uri) + (c.first_load_done ? " after the first load" : ""));
    EXPECT_EQ(window_may_navigate(c.uri, c.first_load_done), c.allowed);
  }
}

TEST(SingleInstance, SecondLaunchHandsOverToTheFirst) {
  plexa::testing::TempDir tmp;
  fs::path runtime = tmp.path() / "run";
  // Both launches live in this one process. That works because flock ties the lock to each
  // separate open of the file, so the second acquire is turned away as another process would be.
  auto first = SingleInstance::acquire("dev.plexa.test", runtime);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_EQ((*first)->role(), SingleInstance::Role::Primary);
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, because the callback runs on the listener thread while the test reads the
  // count.
  int focused = 0;
  (*first)->listen([&] {
    std::lock_guard lock(mu);
    ++focused;
    cv.notify_all();
  });
  auto second = SingleInstance::acquire("dev.plexa.test", runtime);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->role(), SingleInstance::Role::Secondary);
  EXPECT_TRUE((*second)->hand_over());
  std::unique_lock lock(mu);
  // The wait has a limit, so a lost request fails the test instead of hanging it.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return focused == 1; }));
  // Destroying the first instance joins its listener thread, whose callback takes mu. Holding the
  // lock across that reset could deadlock.
  lock.unlock();
  // Once the first is gone, the next launch becomes the primary.
  first->reset();
  second->reset();
  auto third = SingleInstance::acquire("dev.plexa.test", runtime);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ((*third)->role(), SingleInstance::Role::Primary);
}

// The web engine is told how many processors it may use only when that is
// fewer than are online, and a count the user set is kept.
TEST(CpuSet, TheWebEngineIsToldOfANarrowerSet) {
  constexpr const char* kVar = "WTF_numberOfProcessorCores";
  const char* had = std::getenv(kVar);
  // Copied, because the pointer from getenv may not outlast the setenv and unsetenv calls below.
  const std::optional<std::string> saved = had ? std::optional<std::string>(had) : std::nullopt;
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // Puts back both the affinity and the variable. Each path out of the test after the first change
  // has to call it, or later tests would run on one processor.
  const auto restore = [&] {
    sched_setaffinity(0, sizeof all, &all);
    if (saved) setenv(kVar, saved->c_str(), 1);
    else unsetenv(kVar);
  };

  unsetenv(kVar);
  fit_web_engine_to_cpu_set();
  // The test may itself run in a restricted set. With 4 of 8 processors allowed, whole is false
  // and the variable must be set; with 8 of 8 it must stay unset.
  const bool whole = CPU_COUNT(&all) >= sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ(std::getenv(kVar) == nullptr, whole) << "a set as wide as the machine changes nothing";

  // Finds the lowest processor this process may use, as 0 need not be in the set: for {4, 5} it
  // gives 4. The loop ends because a running thread has at least one.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // On a machine with one processor, a set of one is not narrower. GTEST_SKIP returns from the
  // test, so the state is restored before it.
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2 || sched_setaffinity(0, sizeof one, &one) != 0) {
    restore();
    GTEST_SKIP() << "cannot narrow this process to one processor";
  }
  unsetenv(kVar);
  fit_web_engine_to_cpu_set();
  const char* told = std::getenv(kVar);
  EXPECT_STREQ(told ? told : "(unset)", "1");

  // The affinity is still one processor, so a computed count would be 1. Reading back 3 shows that
  // the user's value wins.
  setenv(kVar, "3", 1);
  fit_web_engine_to_cpu_set();
  EXPECT_STREQ(std::getenv(kVar), "3");
  restore();
}

// The web engine leaves out its top compiler tier unless the user chose, and
// the programs the program starts get the setting as the user left it.
TEST(CpuSet, TheWebEngineLeavesOutItsTopCompilerTierUnlessTheUserChose) {
  constexpr const char* kVar = "JSC_useFTLJIT";
  const char* had = std::getenv(kVar);
  const std::optional<std::string> saved = had ? std::optional<std::string>(had) : std::nullopt;
  unsetenv(kVar);
  leave_out_web_engine_top_compiler_tier();
  const char* told = std::getenv(kVar);
  EXPECT_STREQ(told ? told : "(unset)", "false");
  // Looks the variable up in the environment built for child processes, whose entries read
  // "NAME=value". The extra 1 skips the equals sign, so "JSC_useFTLJIT=true" gives "true".
  const auto to_children = [&] {
    std::string value = "(unset)";
    for (const std::string& entry : base::environment_for_children())
      if (entry.starts_with(std::string(kVar) + "=")) value = entry.substr(std::strlen(kVar) + 1);
    return value;
  };
  // This process has "false" in its own environment at this point, yet children must see the
  // variable as unset, as it was before the call.
  EXPECT_EQ(to_children(), "(unset)") << "the programs it starts get the user's environment";
  setenv(kVar, "true", 1);
  leave_out_web_engine_top_compiler_tier();
  EXPECT_STREQ(std::getenv(kVar), "true");
  EXPECT_EQ(to_children(), "true");
  if (saved) setenv(kVar, saved->c_str(), 1);
  else unsetenv(kVar);
}

// Neither the program nor what it starts can take real-time scheduling, as
// root neither; in a child, for the test process keeps its rights.
TEST(CpuSet, NothingTheProgramStartsRunsInRealTime) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it neither runs the remaining tests a second
  // time nor flushes output buffers copied from the parent. Its exit code tells which step failed.
  if (child == 0) {
    keep_web_engine_off_realtime();
    // Priority 1 is the lowest that SCHED_RR accepts, so a refusal cannot be put down to asking
    // for too much.
    sched_param one{};
    one.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_RR, &one) == 0) _exit(10);
    rlimit rt{};
    // Both limits have to be 0: with a hard limit above 0, a process could raise the soft one
    // again without privilege.
    if (getrlimit(RLIMIT_RTPRIO, &rt) != 0 || rt.rlim_cur != 0 || rt.rlim_max != 0) _exit(11);
    // A program it starts, which as root would get back every capability the
    // bounding set holds. Only calls a forked child of threads may make.
    const pid_t started = fork();
    if (started < 0) _exit(13);
    if (started == 0) {
      // chrt is expected to fail, so its error message is kept out of the test output.
      const int quiet = open("/dev/null", O_WRONLY);
      if (quiet >= 0) dup2(quiet, 2);
      // chrt exits with 0 here when it got round-robin scheduling at priority 1 and /bin/true then
      // ran.
      execl("/usr/bin/chrt", "chrt", "-r", "1", "/bin/true", static_cast<char*>(nullptr));
      _exit(127);
    }
    int ran = 0;
    if (waitpid(started, &ran, 0) != started) _exit(13);
    // Success of the started program is the failure being looked for, so a clean exit becomes 12
    // and any other ending becomes 0.
    _exit(WIFEXITED(ran) && WEXITSTATUS(ran) == 0 ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the program itself, 11: the limit, 12: a program it starts, 13: no start";
}

}  // namespace
}  // namespace plexa::shell
