// File names the kernel or the model finds awkward: paths longer than the
// kernel takes in one call, and names holding control characters.

#include "base/beneath.hpp"
#include "tools/file_tools.hpp"
#include "tools/local_tools.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace plexa::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both ways beneath opens go: openat2, and the walk kept for old kernels.
class FileNamesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    base::set_openat2_allowed(GetParam());
    auto made = LocalTools::create(dir_ / "ws", true, true);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    tools_.emplace(std::move(made).take_value());
    ws_ = tools_->workspace();
  }
  void TearDown() override { base::set_openat2_allowed(true); }

  ToolOutput run(const std::string& name, const json& input) { return tools_->call(name, input); }

  plexa::testing::TempDir dir_;
  std::optional<LocalTools> tools_;
  fs::path ws_;
};

TEST_P(FileNamesTest, PathsLongerThanTheKernelTakesReadBackLikeAnyOther) {
  // 24 folders of 200 letters: past PATH_MAX, each name well within NAME_MAX.
  std::string deep = "deep";
  for (int i = 0; i < 24; ++i) deep += "/" + std::string(200, static_cast<char>('a' + i));
  ASSERT_GT((ws_ / deep).native().size(), std::size_t{PATH_MAX});
  const std::string file = deep + "/f.txt";

  EXPECT_EQ(run("write_file", {{"path", file}, {"content", "deep content\n"}}),
            ToolOutput::ok("Created " + file + " (13 B)"));
  EXPECT_EQ(run("read_file", {{"path", file}}), ToolOutput::ok("    1  deep content\n"));
  EXPECT_EQ(run("list_files", {{"path", deep}}), ToolOutput::ok("f.txt  (13 B)"));
  EXPECT_EQ(run("search_files", {{"pattern", "deep con"}}), ToolOutput::ok(file + ":1: deep content"));
  EXPECT_EQ(run("edit_file", {{"path", file}, {"old_text", "deep"}, {"new_text", "still deep"}}),
            ToolOutput::ok("Edited " + file + " (1 replacement)"));
  EXPECT_EQ(run("write_file", {{"path", file}, {"content", "again\n"}}),
            ToolOutput::ok("Overwrote " + file + " (6 B)"));
  const ToolOutput listed = run("run_command", {{"command", "cat f.txt"}, {"cwd", deep}});
  EXPECT_FALSE(listed.is_error) << listed.text;
  EXPECT_NE(listed.text.find("again"), std::string::npos) << listed.text;

  // Links down there count as links anywhere do: one to a folder inside is
  // followed, one out of the workspace is refused.
  auto root = base::open_folder(ws_);
  ASSERT_TRUE(root.ok());
  auto bottom = base::open_beneath(root->get(), deep, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(bottom.ok()) << bottom.error().to_string();
  ASSERT_EQ(::symlinkat("..", bottom->get(), "up"), 0);
  ASSERT_EQ(::symlinkat((dir_ / "outside").c_str(), bottom->get(), "out"), 0);
  dir_.write("outside/secret.txt", "secret");
  const std::string last = fs::path(deep).filename().string();
  EXPECT_EQ(run("read_file", {{"path", deep + "/up/" + last + "/f.txt"}}), ToolOutput::ok("    1  again\n"));
  const std::string out_path = deep + "/out/secret.txt";
  EXPECT_EQ(run("read_file", {{"path", out_path}}),
            ToolOutput::error(out_path + " is outside this agent's workspace (" + ws_.string() +
                              "). Ask the user to change the agent's workspace folder if you need it."));
  // The link out has no size; the one in has its folder's.
  const ToolOutput listing = run("list_files", {{"path", deep}});
  EXPECT_TRUE(listing.text.starts_with("f.txt  (6 B)\nout\nup  (")) << listing.text;
}

TEST_P(FileNamesTest, ControlCharactersInNamesAreWrittenOut) {
  const char* const names[] = {"a\nb.txt", "bad\xFF", "c1\xC2\x85x", "del\x7F", "esc\x1B[31m", "tab\there"};
  for (const char* name : names) dir_.write(std::string("ws/") + name, "x\n");

  EXPECT_EQ(run("list_files", json::object()),
            ToolOutput::ok("a\\nb.txt  (2 B)\n"
                           "bad\\xff  (2 B)\n"
                           "c1\\u0085x  (2 B)\n"
                           "del\\x7f  (2 B)\n"
                           "esc\\x1b[31m  (2 B)\n"
                           "tab\\there  (2 B)"));
  EXPECT_EQ(run("search_files", {{"pattern", "^x$"}}),
            ToolOutput::ok("a\\nb.txt:1: x\n"
                           "bad\\xff:1: x\n"
                           "c1\\u0085x:1: x\n"
                           "del\\x7f:1: x\n"
                           "esc\\x1b[31m:1: x\n"
                           "tab\\there:1: x"));

  struct Case {
    const char* name;
    const char* tool;
    json input;
    ToolOutput expected;
  };
  dir_.write("ws/sub\r/bin\x01.dat", std::string("\0\0", 2));
  const Case cases[] = {
      {"write", "write_file", {{"path", "new\nline.txt"}, {"content", "y"}},
       ToolOutput::ok("Created new\\nline.txt (1 B)")},
      {"edit", "edit_file", {{"path", "a\nb.txt"}, {"old_text", "x"}, {"new_text", "z"}},
       ToolOutput::ok("Edited a\\nb.txt (1 replacement)")},
      {"binary", "read_file", {{"path", "sub\r/bin\x01.dat"}},
       ToolOutput::error("sub\\r/bin\\x01.dat is a binary file (2 B). Use run_command with a converter "
                         "(e.g. pdftotext) to read it.")},
      {"missing", "read_file", {{"path", "gone\t.txt"}},
       ToolOutput::error("reading gone\\t.txt: No such file or directory (os error 2)")},
      {"empty folder", "list_files", {{"path", "sub\r/none\n"}}, ToolOutput::ok("sub\\r/none is empty")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.tool, c.input), c.expected);
  }
}

// Names that differ only in how a listing could write them: each is shown
// as a name of its own, and the shown name, given back to a tool, opens
// the file it was shown for.
TEST_P(FileNamesTest, EveryShownNameStandsForOneFileAndOpensIt) {
  struct Case {
    std::string name;   // on disk
    std::string shown;  // in the listing
  };
  const Case cases[] = {
      {"a\nb.txt", "a\\nb.txt"},
      {"a\\nb.txt", "a\\\\nb.txt"},
      {"tab\there", "tab\\there"},
      {"tab\\there", "tab\\\\there"},
      {"back\\slash", "back\\\\slash"},
      {"bad\xFF", "bad\\xff"},
      {"bad\xEF\xBF\xBD", "bad\xEF\xBF\xBD"},
      {"bad\\xff", "bad\\\\xff"},
      {"c1\xC2\x85", "c1\\u0085"},
      {"c1\\u0085", "c1\\\\u0085"},
      {"cut\xE2\x80", "cut\\xe2\\x80"},
      {"esc\x1B", "esc\\x1b"},
      {"trailing\\", "trailing\\\\"},
  };
  std::string listing;
  std::vector<std::string> sorted;
  for (const Case& c : cases) {
    dir_.write("ws/" + c.name, "content of " + c.shown + "\n");
    sorted.push_back(c.shown);
  }
  const ToolOutput listed = run("list_files", json::object());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_NE(listed.text.find(c.shown + "  ("), std::string::npos) << listed.text;
    EXPECT_EQ(shown_name(c.name), c.shown);
    EXPECT_EQ(name_from_shown(c.shown), c.name);
    EXPECT_EQ(run("read_file", {{"path", c.shown}}),
              ToolOutput::ok("    1  content of " + c.shown + "\n"));
  }
  // Fourteen lines for thirteen files would mean two files shown alike.
  EXPECT_EQ(std::count(listed.text.begin(), listed.text.end(), '\n') + 1,
            static_cast<long>(std::size(cases)));
  // A backslash that starts no escape of ours is taken as typed.
  EXPECT_EQ(name_from_shown("a\\qb\\x4"), "a\\qb\\x4");
}

INSTANTIATE_TEST_SUITE_P(Ways, FileNamesTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

}  // namespace
}  // namespace plexa::tools
