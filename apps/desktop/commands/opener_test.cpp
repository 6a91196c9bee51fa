// The desktop opener runs xdg-open with an argument vector; a fake one on a
// private PATH records what it was given.

#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/opener.hpp"
#include "testing/temp_dir.hpp"

namespace plexa::commands {
namespace {

// Puts a fake xdg-open first on PATH for the length of a test, then checks which arguments it got
// and how its failure is reported. The temporary directory is created before ScopedPath, so PATH
// is restored before the directory goes away.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  // A copy, because setenv may invalidate the text getenv points to.
  std::string old_;
};

TEST(DesktopOpener, PassesTheTargetAsOneArgumentAndReportsFailures) {
  plexa::testing::TempDir dir;
  const std::string log = (dir / "args").string();
  // printf repeats its format for each argument, so a target split in two would leave two bars in
  // the log.
  dir.write_executable("bin/xdg-open",
                       "#!/bin/sh\nprintf '%s|' \"$@\" > '" + log + "'\n"
                       "case \"$1\" in *fail*) echo 'no handler for it' >&2; exit 3;; esac\nexit 0\n");
  ScopedPath path((dir / "bin").string());
  auto opener = desktop_opener();

  const std::string tricky = (dir / "a file; rm -rf x $(id).pdf").string();
  ASSERT_TRUE(opener->open(tricky).ok());
  EXPECT_EQ(dir.read("args"), tricky + "|") << "one argument, never through a shell";

  auto failed = opener->open("/tmp/fail.pdf");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "xdg-open exited with code 3: no handler for it");
}

}  // namespace
}  // namespace plexa::commands
