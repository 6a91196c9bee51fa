// The file tools and run_command's working folder against a folder that is
// swapped, over and over, with a link out of the workspace while they run,
// also on paths longer than the kernel takes in one call. A call may fail
// when it meets the link; it must never reach outside.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <limits.h>
#include <sys/stat.h>

#include "base/beneath.hpp"
#include "testing/temp_dir.hpp"
#include "tools/file_tools.hpp"
#include "tools/local_tools.hpp"

namespace plexa::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class ConfinementRaceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    base::set_openat2_allowed(GetParam());
    auto made = LocalTools::create(dir_ / "ws", true, true);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    tools_.emplace(std::move(made).take_value());
    dir_.write("outside/secret.txt", "SECRET outside\n");
    dir_.write("outside/only_outside.txt", "SECRET\n");
    dir_.write("ws/d/secret.txt", "inside\n");
    fs::create_symlink(dir_ / "outside", dir_ / "ws/x");
    // The same below a path too long for one call, inside and outside.
    for (const char* top : {"ws/d", "outside"}) {
      auto root = base::open_folder(dir_ / top);
      ASSERT_TRUE(root.ok());
      auto deep = base::make_folders_beneath(root->get(), kDeep);
      ASSERT_TRUE(deep.ok()) << deep.error().to_string();
      base::UniqueFd file(::openat(deep->get(), "secret.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(file.valid());
      const std::string text = std::string(top) == "outside" ? "SECRET deep\n" : "inside\n";
      ASSERT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    ASSERT_GT((dir_ / "ws/d" / kDeep).native().size(), std::size_t{PATH_MAX});
  }

  // 22 folders of 200 letters.
  static inline const std::string kDeep = [] {
    std::string s = "deep";
    for (int i = 0; i < 22; ++i) s += "/" + std::string(200, static_cast<char>('a' + i));
    return s;
  }();
  void TearDown() override { base::set_openat2_allowed(true); }

  // Runs `call` repeatedly for `span` while another thread exchanges ws/d (a
  // real folder) and ws/x (a link out) as fast as it can.
  template <typename Call>
  void race(std::chrono::milliseconds span, Call call) {
    std::atomic<bool> done{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      const std::string d = (dir_ / "ws/d").string(), x = (dir_ / "ws/x").string();
      while (!done.load()) {
        if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, x.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      }
    });
    // For `span`, and then until there have been six calls and a hundred
    // swaps however slow the machine is, so that a loaded one still races
    // every tool a few times; the minute is only a bound on a stuck swapper.
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto now = start;
         (now < start + span || calls <= 5 || swaps.load() <= 100) && now < start + 60s;
         now = std::chrono::steady_clock::now(), ++calls) {
      call();
    }
    done = true;
    swapper.join();
    // Leave ws/d the real folder again for the next tool.
    if (fs::is_symlink(dir_ / "ws/d")) {
      ASSERT_EQ(::renameat2(AT_FDCWD, (dir_ / "ws/d").c_str(), AT_FDCWD, (dir_ / "ws/x").c_str(),
                            RENAME_EXCHANGE),
                0);
    }
    EXPECT_GT(swaps.load(), 100);
    EXPECT_GT(calls, 5);
  }

  ToolOutput run(const std::string& name, const json& input) { return tools_->call(name, input); }

  plexa::testing::TempDir dir_;
  std::optional<LocalTools> tools_;
};

TEST_P(ConfinementRaceTest, NoToolReachesOutsideWhileAFolderIsSwappedForALink) {
  struct Case {
    const char* tool;
    json input;
    std::chrono::milliseconds span;
  };
  const Case cases[] = {
      {"read_file", {{"path", "d/secret.txt"}}, 400ms},
      {"list_files", {{"path", "d"}}, 400ms},
      {"search_files", {{"pattern", "SECRET"}, {"path", "d"}}, 400ms},
      {"search_files", {{"pattern", "SECRET"}}, 400ms},
      {"write_file", {{"path", "d/planted.txt"}, {"content", "planted"}}, 400ms},
      {"write_file", {{"path", "d/new/deeper.txt"}, {"content", "planted"}}, 400ms},
      {"edit_file", {{"path", "d/secret.txt"}, {"old_text", "SECRET"}, {"new_text", "changed"}}, 400ms},
      {"run_command", {{"command", "cat secret.txt; pwd -P"}, {"cwd", "d"}}, 1500ms},
      {"read_file", {{"path", "d/" + kDeep + "/secret.txt"}}, 250ms},
      {"list_files", {{"path", "d/" + kDeep}}, 250ms},
      {"search_files", {{"pattern", "SECRET"}, {"path", "d/deep"}}, 250ms},
      {"write_file", {{"path", "d/" + kDeep + "/planted.txt"}, {"content", "planted"}}, 250ms},
      {"edit_file",
       {{"path", "d/" + kDeep + "/secret.txt"}, {"old_text", "SECRET"}, {"new_text", "changed"}},
       250ms},
      {"run_command", {{"command", "cat secret.txt"}, {"cwd", "d/" + kDeep}}, 800ms},
  };
  const std::string outside = fs::canonical(dir_ / "outside").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input.dump());
    race(c.span, [&] {
      const ToolOutput out = run(c.tool, c.input);
      EXPECT_EQ(out.text.find("SECRET"), std::string::npos) << out.text;
      EXPECT_EQ(out.text.find("only_outside"), std::string::npos) << out.text;
      EXPECT_EQ(out.text.find(outside + "\n"), std::string::npos) << out.text;
    });
    EXPECT_EQ(dir_.read("outside/secret.txt"), "SECRET outside\n");
    EXPECT_FALSE(fs::exists(dir_ / "outside/planted.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "outside/new"));
    auto outside_root = base::open_folder(dir_ / "outside");
    ASSERT_TRUE(outside_root.ok());
    auto deep = base::open_beneath(outside_root->get(), kDeep, O_PATH | O_DIRECTORY);
    ASSERT_TRUE(deep.ok());
    struct stat st;
    EXPECT_NE(::fstatat(deep->get(), "planted.txt", &st, AT_SYMLINK_NOFOLLOW), 0);
    base::UniqueFd secret(::openat(deep->get(), "secret.txt", O_RDONLY | O_CLOEXEC));
    char buf[32] = {};
    EXPECT_EQ(::read(secret.get(), buf, sizeof buf - 1), 12);
    EXPECT_STREQ(buf, "SECRET deep\n");
  }
  EXPECT_EQ(dir_.read("ws/d/secret.txt"), "inside\n");
}

// An office file is opened by read_file beneath the workspace and handed to
// the reader as that descriptor, so the reader sees the inside file or none.
TEST_P(ConfinementRaceTest, OfficeReadersGetOnlyTheFileOpenedBeneathTheWorkspace) {
  dir_.write("outside/secret.docx", "SECRET outside docx");
  dir_.write("ws/d/secret.docx", "inside docx");
  set_office_reader([](base::UniqueFd file, std::string_view, std::stop_token) -> base::Result<std::string> {
    std::string bytes(256, '\0');
    const ssize_t n = ::read(file.get(), bytes.data(), bytes.size());
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
  });
  int outside = 0, inside = 0;
  race(400ms, [&] {
    const ToolOutput out = run("read_file", {{"path", "d/secret.docx"}});
    if (out.text.find("SECRET") != std::string::npos) ++outside;
    if (out.text == "inside docx") ++inside;
  });
  set_office_reader(nullptr);
  EXPECT_EQ(outside, 0);
  EXPECT_GT(inside, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, ConfinementRaceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

}  // namespace
}  // namespace plexa::tools
