#include "base/stale_temp.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "testing/temp_dir.hpp"

namespace plexa::base {
namespace {

namespace fs = std::filesystem;

// An id no process holds now: that of a child that has exited and been reaped.
pid_t free_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(StaleTemp, OnlyOurEntriesWhoseMakerIsGoneCount) {
  testing::TempDir dir;
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string now = std::to_string(now_ns);
  const std::string dead = std::to_string(free_pid());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    enum { folder, file, link } kind;
    bool stale;
  };
  const Case cases[] = {
      {"router-cli-" + dead + "-" + now, Case::folder, true},
      // Made before we started, under our id: the id was someone else's then.
      {"router-cli-" + self + "-1000000000", Case::folder, true},
      {"router-cli-" + self + "-" + now, Case::folder, false},
      {"router-cli-" + dead + "-" + now + "-x", Case::folder, true},
      {"router-cli-" + dead, Case::folder, false},
      {"router-cli-" + dead + "-", Case::folder, false},
      {"router-cli-x" + dead + "-" + now, Case::folder, false},
      {"router-cli-" + dead + "-" + now + "1", Case::file, false},
      {"router-cli-" + dead + "-" + now + "2", Case::link, false},
      {"other-" + dead + "-" + now, Case::folder, false},
  };
  for (const Case& c : cases) {
    if (c.kind == Case::folder) dir.mkdir(c.name);
    if (c.kind == Case::file) dir.write(c.name, "x");
    if (c.kind == Case::link) fs::create_directory_symlink(dir.mkdir("target"), dir / c.name);
  }
  std::vector<fs::path> stale = stale_temp_entries("router-cli-", true, dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::count(stale.begin(), stale.end(), dir / c.name), c.stale ? 1 : 0);
  }
  // Asked for files, the one file is the one found.
  EXPECT_EQ(stale_temp_entries("router-cli-", false, dir.path()),
            std::vector<fs::path>{dir / ("router-cli-" + dead + "-" + now + "1")});

  // Someone else's folder stays, whatever its name says.
  if (::geteuid() == 0) {
    const fs::path theirs = dir.mkdir("router-cli-" + dead + "-" + now + "-theirs");
    ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
    stale = stale_temp_entries("router-cli-", true, dir.path());
    EXPECT_EQ(std::count(stale.begin(), stale.end(), theirs), 0);
  }
}

}  // namespace
}  // namespace plexa::base
