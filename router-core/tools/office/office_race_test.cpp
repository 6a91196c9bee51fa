// The office tools against a folder that is swapped, over and over, with a
// link out of the workspace while they write into it. A call may fail when it
// meets the link; nothing may ever appear outside.

#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/temp_dir.hpp"
#include "tools/local_tools.hpp"
#include "tools/office/office_tools.hpp"

namespace plexa::tools::office {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Each tool gets 600 ms of calls against the swapping thread. A call that fails is only left out
// of the written count; what decides the test is the state of the outside folder afterwards.
TEST(OfficeConfinementRaceTest, NoWriteLandsOutsideWhileAFolderIsSwappedForALink) {
  plexa::testing::TempDir dir;
  auto made = LocalTools::create(dir / "ws", true, false);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  OfficeTools tools(std::move(made).take_value());
  fs::create_directories(dir / "ws/d/sub");
  // The outside folder has a "sub" too, so that d/sub still resolves when d is the link and a
  // misdirected write would succeed and show.
  fs::create_directories(dir / "outside/sub");
  fs::create_symlink(dir / "outside", dir / "ws/x");

  struct Case {
    const char* tool;
    json input;
  };
  const Case cases[] = {
      {"create_document", {{"path", "d/sub/r.docx"}, {"markdown", "# Hi"}}},
      {"create_spreadsheet", {{"path", "d/sub/t.xlsx"}, {"sheets", {{{"name", "S"}, {"rows", {{1, 2}}}}}}}},
      {"create_presentation", {{"path", "d/deck.pptx"}, {"slides", {{{"title", "One"}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    std::atomic<bool> done{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      const std::string d = (dir / "ws/d").string(), x = (dir / "ws/x").string();
      while (!done.load()) {
        // The exchange is atomic: both names exist at every moment, and d is either the real
        // folder or the link.
        if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, x.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      }
    });
    int calls = 0, written = 0;
    for (const auto until = std::chrono::steady_clock::now() + 600ms;
         std::chrono::steady_clock::now() < until; ++calls) {
      if (!tools.call(c.tool, c.input).is_error) ++written;
    }
    done = true;
    swapper.join();
    // An odd number of swaps leaves the link at d. It is put back so that the next tool starts
    // from the real folder.
    if (fs::is_symlink(dir / "ws/d")) {
      ASSERT_EQ(::renameat2(AT_FDCWD, (dir / "ws/d").c_str(), AT_FDCWD, (dir / "ws/x").c_str(),
                            RENAME_EXCHANGE),
                0);
    }
    // These three counts keep the test from passing on a run in which hardly anything raced or was
    // written.
    EXPECT_GT(swaps.load(), 100);
    EXPECT_GT(calls, 5);
    EXPECT_GT(written, 0);
    EXPECT_TRUE(fs::is_empty(dir / "outside/sub"));
    // The one entry allowed is "sub"; a deck written to d/deck.pptx through the link would be a
    // second one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside"), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace plexa::tools::office
