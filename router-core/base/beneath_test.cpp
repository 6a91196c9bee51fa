/*
 * Runs each test twice, once with openat2 allowed and once with the component walk forced, and
 * expects the same results and error texts from both. The fixture builds a fresh tree with a root
 * folder, a folder beside it and links between them, then holds root open as the descriptor that
 * paths are resolved against. Checks on the outside folder show that refused calls left nothing
 * there.
 */
#include "base/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace plexa::base {
namespace {

namespace fs = std::filesystem;

// Both ways of opening: openat2, and the component walk taken where the
// kernel has no openat2.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    set_openat2_allowed(GetParam());
    dir_.write("root/sub/a.txt", "inside");
    dir_.write("outside/secret.txt", "secret");
    fs::create_symlink(dir_ / "outside", dir_ / "root/out");
    fs::create_symlink(dir_ / "outside/secret.txt", dir_ / "root/secret.txt");
    // This link stays inside root, so refusing it shows that links are rejected as such, not just
    // when they lead out.
    fs::create_symlink("sub", dir_ / "root/near");
    root_ = std::move(open_folder(dir_ / "root")).take_value();
  }
  // The switch is shared by the whole process, so a walk run must turn it back on for later tests.
  void TearDown() override { set_openat2_allowed(true); }

  // Declared before root_, so the descriptor is closed before the temporary folder object is
  // destroyed.
  plexa::testing::TempDir dir_;
  UniqueFd root_;
};

TEST_P(BeneathTest, OpensPlainPathsAndRefusesEveryLink) {
  struct Case {
    const char* name;
    const char* path;
    int flags;
    const char* error;  // nullptr: opens
  };
  // Link cases expect ELOOP (40) even where the kernel reports ENOTDIR, as it can for a final link
  // opened with O_DIRECTORY; the walk then looks at the entry to tell the two apart. The climb is
  // refused with EXDEV (18) from its names alone, before any open.
  const Case cases[] = {
      {"a file below", "sub/a.txt", O_RDONLY, nullptr},
      {"the folder itself", "", O_RDONLY | O_DIRECTORY, nullptr},
      {"a folder as a handle", "sub", O_PATH | O_DIRECTORY, nullptr},
      {"a missing file", "sub/none.txt", O_RDONLY, "No such file or directory (os error 2)"},
      {"a file as a folder", "sub/a.txt/x", O_RDONLY, "Not a directory (os error 20)"},
      {"a final link", "secret.txt", O_RDONLY, "Too many levels of symbolic links (os error 40)"},
      {"a final link as a handle", "secret.txt", O_PATH,
       "Too many levels of symbolic links (os error 40)"},
      {"a link to a folder inside", "near/a.txt", O_RDONLY,
       "Too many levels of symbolic links (os error 40)"},
      {"a link on the way out", "out/secret.txt", O_RDONLY,
       "Too many levels of symbolic links (os error 40)"},
      {"a final folder link", "out", O_RDONLY | O_DIRECTORY,
       "Too many levels of symbolic links (os error 40)"},
      {"a climb", "sub/../../outside/secret.txt", O_RDONLY, "Invalid cross-device link (os error 18)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = open_beneath(root_.get(), c.path, c.flags);
    if (c.error == nullptr) {
      EXPECT_TRUE(fd.ok()) << fd.error().to_string();
    } else {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().to_string(), c.error);
    }
  }
  auto fd = open_beneath(root_.get(), "sub/a.txt", O_RDONLY);
  ASSERT_TRUE(fd.ok());
  // Zero-filled, so the six bytes read end in a terminator for the string comparison.
  char buf[16] = {};
  EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "inside");
}

TEST_P(BeneathTest, CreatesOnlyBelowAndNeverThroughALink) {
  // O_EXCL makes success mean that this call created the file.
  auto made = open_beneath(root_.get(), "sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_TRUE(fs::exists(dir_ / "root/sub/new.txt"));

  auto through = open_beneath(root_.get(), "out/planted.txt", O_WRONLY | O_CREAT, 0600);
  ASSERT_FALSE(through.ok());
  // An error alone would not show this: the file could have been created before the call failed.
  EXPECT_FALSE(fs::exists(dir_ / "outside/planted.txt"));

  auto folders = make_folders_beneath(root_.get(), "sub/x/y");
  ASSERT_TRUE(folders.ok()) << folders.error().to_string();
  EXPECT_TRUE(fs::is_directory(dir_ / "root/sub/x/y"));
  // The handle returned for the last folder must itself serve as the base of a further open.
  auto child = open_beneath(folders->get(), "z.txt", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE(fs::exists(dir_ / "root/sub/x/y/z.txt"));

  struct Case {
    const char* name;
    const char* path;
    const char* error;
  };
  const Case refused[] = {
      {"a link on the way", "out/deeper", "Too many levels of symbolic links (os error 40)"},
      {"a file on the way", "sub/a.txt/deeper", "Not a directory (os error 20)"},
      {"a climb", "../outside/deeper", "Invalid cross-device link (os error 18)"},
  };
  // For the link and the file, mkdirat reports EEXIST, which is passed over; opening that entry as
  // a folder is what fails.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto fd = make_folders_beneath(root_.get(), c.path);
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().to_string(), c.error);
  }
  // Both "out/deeper" and "../outside/deeper" would have landed here.
  EXPECT_FALSE(fs::exists(dir_ / "outside/deeper"));
}

// The parameter goes to set_openat2_allowed; on a kernel without openat2, both runs end up
// walking.
INSTANTIATE_TEST_SUITE_P(Ways, BeneathTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

}  // namespace
}  // namespace plexa::base
