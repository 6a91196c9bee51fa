// The page's reads and opens of workspace files against a folder that is
// swapped, over and over, with a link out of the workspace. A call may fail
// when it meets the link; it must never read, or judge, the file outside.

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/base64.hpp"
#include "commands/commands_test_support.hpp"

namespace plexa::commands::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WorkspaceFileConfinementRaceTest : public CommandsTest {};

TEST_F(WorkspaceFileConfinementRaceTest, ThePageNeverReachesOutside) {
  dir_.write("Agents/tester/d/notes.md", "inside notes");
  // Inside a plain text, outside a script: had the outside one been looked
  // at, the folder would be opened instead of the file.
  dir_.write("Agents/tester/d/run.txt", "plain text\n");
  dir_.write("outside/notes.md", "SECRET notes");
  dir_.write("outside/run.txt", "#!/bin/sh\necho SECRET\n");
  const fs::path ws = fs::canonical(dir_.path() / "Agents/tester");
  fs::create_symlink(dir_.path() / "outside", ws / "x");

  std::atomic<bool> done{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string d = (ws / "d").string(), x = (ws / "x").string();
    while (!done.load()) {
      if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, x.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  const std::string read_ok = "ok:{\"data\":\"" + base::base64_encode("inside notes") + "\",\"name\":\"notes.md\"}";
  const std::string secret = base::base64_encode("SECRET notes");
  int reads = 0, read_ok_count = 0, opens = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto now = start; now < start + 600ms || ((read_ok_count == 0 || opens == 0) && now < start + 6s);
       now = std::chrono::steady_clock::now()) {
    const std::string got = call("workspace_file", {{"agentId", "a1"}, {"path", "d/notes.md"}});
    ++reads;
    EXPECT_EQ(got.find(secret), std::string::npos) << got;
    // Otherwise refused: as outside, or as a link met on the way.
    if (got == read_ok) ++read_ok_count;
    else EXPECT_EQ(got.rfind("err:", 0), 0u) << got;
    if (call("open_workspace_file", {{"agentId", "a1"}, {"path", "d/run.txt"}}) == "ok:null") ++opens;
  }
  done = true;
  swapper.join();
  if (fs::is_symlink(ws / "d")) {
    ASSERT_EQ(::renameat2(AT_FDCWD, (ws / "d").c_str(), AT_FDCWD, (ws / "x").c_str(), RENAME_EXCHANGE), 0);
  }
  for (const std::string& opened : opener_->opened()) EXPECT_EQ(opened, (ws / "d/run.txt").string());
  EXPECT_EQ(opener_->opened().size(), static_cast<std::size_t>(opens));
  EXPECT_GT(swaps.load(), 100);
  EXPECT_GT(reads, 5);
  EXPECT_GT(read_ok_count, 0);
  EXPECT_GT(opens, 0);
}

}  // namespace
}  // namespace plexa::commands::test
