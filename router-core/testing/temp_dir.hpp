#pragma once
// A private temporary folder for one test.
//
//   plexa::testing::TempDir dir;                    // /tmp/plexa-test-XXXXXX, mode 0700
//   auto file = dir.write("sub/a.txt", "hello");    // creates sub/, returns the path
//   EXPECT_EQ(dir.read("sub/a.txt"), "hello");
//   auto bin = dir.write_executable("bin/claude", "#!/bin/sh\necho hi\n");
//   // dir.path() / "x" ...
//
// Created with mkdtemp under $TMPDIR (or /tmp). The destructor removes the
// folder and everything in it without following symbolic links (a link is
// removed, never its target), also when the tests made parts read-only.
// Helpers abort the test (ADD_FAILURE + empty result) on I/O errors rather than
// throwing.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plexa::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "plexa-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }
  std::string str() const { return path_.string(); }

  // Writes `content` to the relative path (parents created); returns the path.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;
  // As write(), mode 0755: scripts for fake command-line programs.
  std::filesystem::path write_executable(std::string_view relative, std::string_view content) const;
  // Creates the relative folder (and parents); returns its path.
  std::filesystem::path mkdir(std::string_view relative) const;
  // The content of a file below the folder (or any absolute path); "" when unreadable.
  std::string read(std::string_view relative) const;
  bool exists(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

// Points TMPDIR at `dir` while it lives and then puts back what was there.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    set(dir);
  }
  ~ScopedTmpdir() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;
  void set(const std::filesystem::path& dir) { ::setenv("TMPDIR", dir.c_str(), 1); }

 private:
  std::optional<std::string> old_;
};

// Removes `path` recursively without following links; true when it is gone.
bool remove_tree(const std::filesystem::path& path);

}  // namespace plexa::testing
