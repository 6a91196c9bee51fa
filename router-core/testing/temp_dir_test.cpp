/*
 * Checks the temporary folder from outside, using system calls and std::filesystem beside its own
 * helpers. Inner scopes end the folder's life in the middle of a test, and the path copied
 * beforehand lets the test look for what is left. The link tests place targets where removal must
 * not reach and read them back afterwards.
 */
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plexa::testing {
namespace {

TEST(TempDir, PrivateFolderWithHelpers) {
  std::filesystem::path where;
  {
    TempDir dir;
    where = dir.path();
    struct stat st {};
    ASSERT_EQ(::stat(where.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(where.filename().string().starts_with("plexa-test-"));

    auto file = dir.write("a/b/c.txt", "hello");
    EXPECT_EQ(file, where / "a/b/c.txt");
    EXPECT_EQ(dir.read("a/b/c.txt"), "hello");
    EXPECT_TRUE(dir.exists("a/b"));
    EXPECT_FALSE(dir.exists("nope"));
    auto script = dir.write_executable("bin/tool", "#!/bin/sh\n");
    EXPECT_EQ(::access(script.c_str(), X_OK), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir.mkdir("x/y")));
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}

// Removal never follows a link: what a link points to outside survives, also
// a linked folder; read-only folders inside are removed all the same.
TEST(TempDir, RemovalDoesNotFollowLinks) {
  // Outlives the inner folder, so its files can still be read after that removal.
  TempDir outside("plexa-outside-");
  auto kept_file = outside.write("keep.txt", "precious");
  outside.mkdir("keep-dir");
  outside.write("keep-dir/inner.txt", "also precious");
  std::filesystem::path where;
  {
    TempDir dir;
    where = dir.path();
    ::symlink(kept_file.c_str(), (dir / "file-link").c_str());
    ::symlink((outside / "keep-dir").c_str(), (dir / "dir-link").c_str());
    // Written before the folder becomes 0500; without write permission an ordinary user can
    // neither add nor unlink entries in it.
    dir.write("ro/locked.txt", "x");
    ::chmod((dir / "ro").c_str(), 0500);
  }
  // symlink_status does not follow links, so even a dangling link left at this path would be
  // noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(where)));
  EXPECT_EQ(outside.read("keep.txt"), "precious");
  EXPECT_EQ(outside.read("keep-dir/inner.txt"), "also precious");
}

TEST(TempDir, RemoveTreeOfALinkRemovesOnlyTheLink) {
  TempDir dir;
  dir.write("target/file", "x");
  ::symlink((dir / "target").c_str(), (dir / "link").c_str());
  // Here the link is the starting path itself, not an entry found during the walk.
  EXPECT_TRUE(remove_tree(dir / "link"));
  EXPECT_FALSE(dir.exists("link"));
  EXPECT_EQ(dir.read("target/file"), "x");
  // A missing path counts as removed.
  EXPECT_TRUE(remove_tree(dir / "missing"));
}

}  // namespace
}  // namespace plexa::testing
