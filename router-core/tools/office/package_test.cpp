/*
 * Checks the package writer on real files: the archive it produces, what a failed write leaves
 * behind, how it treats something already at the temporary name, and the mode of the result. Each
 * test that writes has its own temporary folder. The cases follow the writer's order of work,
 * which is to create the temporary file, build the bytes, write them and rename, so the step that
 * fails decides whether "<stem>.tmp-office" remains.
 */
#include "tools/office/package.hpp"

#include "testing/temp_dir.hpp"
#include "tools/office/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plexa::tools::office {
namespace {

namespace fs = std::filesystem;

TEST(WritePackage, WritesEntriesInOrderDeflatedAndStamped1980) {
  testing::TempDir dir;
  const fs::path target = dir / "report.docx";
  ASSERT_TRUE(write_package(target, {{"[Content_Types].xml", "<Types/>"},
                                     {"word/document.xml", "<w:document xmlns:w=\"urn:w\"/>"},
                                     {"media/blob.bin", std::string(5000, 'x')}})
                  .ok());
  // One line for each entry, in archive order. The last column tells whether an XML part parses;
  // the binary part shows "-".
  EXPECT_EQ(test::package_info(target),
            "[Content_Types].xml deflate 1980-01-01 well-formed\n"
            "word/document.xml deflate 1980-01-01 well-formed\n"
            "media/blob.bin deflate 1980-01-01 -\n");
  // The rename takes the temporary name away, so nothing is left beside the target.
  EXPECT_FALSE(fs::exists(dir / "report.tmp-office"));
}

TEST(WritePackage, AnEmptyListIsAValidEmptyArchive) {
  testing::TempDir dir;
  auto st = write_package(dir / "empty.pptx", {});
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  // No entries, so no lines. The file is the bare end record of 4 + 18 = 22 bytes.
  EXPECT_EQ(test::package_info(dir / "empty.pptx"), "");
}

TEST(WritePackage, ReplacesAnExistingTarget) {
  testing::TempDir dir;
  // The old content is no zip, which does not matter: the archive is built in memory and the old
  // file is never opened.
  const fs::path target = dir.write("deck.pptx", "old content");
  ASSERT_TRUE(write_package(target, {{"a.xml", "<a/>"}}).ok());
  EXPECT_EQ(test::package_info(target), "a.xml deflate 1980-01-01 well-formed\n");
}

TEST(WritePackage, FailuresLeaveTheTargetAsItWas) {
  testing::TempDir dir;
  {
    SCOPED_TRACE("repeated part name");
    const fs::path target = dir.write("dup.docx", "old");
    // libzip refuses the second a.xml when it is added. By then the temporary file is already
    // open, so it stays behind while the target is untouched.
    auto st = write_package(target, {{"a.xml", "<a/>"}, {"a.xml", "<b/>"}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "File already exists");
    EXPECT_EQ(dir.read("dup.docx"), "old");
    EXPECT_TRUE(fs::exists(dir / "dup.tmp-office"));
  }
  {
    SCOPED_TRACE("rename refused: a folder holds the target's name");
    // Writing a file below busy.docx makes that name a folder. The archive is then written in
    // full, and only the final rename fails.
    dir.write("busy.docx/keep", "x");
    auto st = write_package(dir / "busy.docx", {{"a.xml", "<a/>"}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "Is a directory (os error 21)");
    EXPECT_EQ(dir.read("busy.docx/keep"), "x");
    EXPECT_TRUE(fs::exists(dir / "busy.tmp-office"));
  }
  {
    SCOPED_TRACE("temporary file cannot be created");
    const fs::path target = dir / "missing" / "r.docx";
    // The parent folder is missing, so the very first step fails and the list of parts is never
    // used. Only errors from this step name the temporary path.
    auto st = write_package(target, {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(),
              "creating " + (dir / "missing" / "r.tmp-office").string() +
                  ": No such file or directory (os error 2)");
  }
  {
    SCOPED_TRACE("a link at the temporary name is not written through");
    const fs::path outside = dir.write("outside.txt", "precious");
    // Exclusive creation fails on a link instead of following it, and the cleanup removes only
    // regular files, so the link also stays.
    fs::create_symlink(outside, dir / "linked.tmp-office");
    auto st = write_package(dir / "linked.docx", {{"a.xml", "<a/>"}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(dir.read("outside.txt"), "precious");
  }
}

// Sets the process's umask for one test and restores it.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one in a single call. The destructor puts it back
  // even when an ASSERT_ leaves the test early.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  // A failed stat gives 07777 above, which none of the expected modes equals, so a missing file
  // fails the comparison.
  return st.st_mode & 07777;
}

TEST(WritePackage, TheTemporaryFileIsCreatedAfresh) {
  testing::TempDir dir;
  {
    SCOPED_TRACE("a temporary file left by a failed write is replaced, not reused");
    ScopedUmask mask(022);
    // The leftover gets mode 0600 below. Ending up with 0644 shows that the file was removed and
    // created again, since reopening it would have kept 0600.
    const fs::path left = dir.write("deck.tmp-office", "left over");
    ::chmod(left.c_str(), 0600);
    ASSERT_TRUE(write_package(dir / "deck.pptx", {{"a.xml", "<a/>"}}).ok());
    EXPECT_EQ(mode_of(dir / "deck.pptx"), 0644u);
    EXPECT_FALSE(fs::exists(left));
  }
  {
    SCOPED_TRACE("a FIFO at the temporary name is refused without opening it");
    // Opening a FIFO for writing blocks until a reader appears, so a writer that opened it would
    // hang this test.
    ASSERT_EQ(::mkfifo((dir / "pipe.tmp-office").c_str(), 0600), 0);
    auto st = write_package(dir / "pipe.docx", {{"a.xml", "<a/>"}});
    ASSERT_FALSE(st.ok());
    // The writer looks at the entry after the failed create and then sets errno back to EEXIST, so
    // the message still gives the first cause.
    EXPECT_EQ(st.error().to_string(), "creating " + (dir / "pipe.tmp-office").string() +
                                          ": File exists (os error 17)");
    EXPECT_FALSE(fs::exists(dir / "pipe.docx"));
  }
}

TEST(WritePackage, TheFileHasTheModeTheUmaskLeaves) {
  testing::TempDir dir;
  // Mode is 0666 less the umask's bits: 027 clears group write and everything for others, which
  // leaves 0640.
  struct Case {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {002, 0664}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    ScopedUmask mask(c.umask);
    // The number is printed in decimal, so umask 022 gives "book18".
    const std::string name = "book" + std::to_string(c.umask);
    ASSERT_TRUE(write_package(dir / (name + ".docx"), {{"a.xml", "<a/>"}}).ok());
    EXPECT_EQ(mode_of(dir / (name + ".docx")), c.mode);
    // Beneath a folder's handle, and an existing file replaced.
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // place_file does not look at the bytes, so they need not be a zip. Only the file name is used
    // beneath the handle, and the replacement is again a new file with a mode from the umask.
    EXPECT_TRUE(place_file(folder, dir / (name + ".docx"), "bytes").ok());
    ::close(folder);
    EXPECT_EQ(mode_of(dir / (name + ".docx")), c.mode);
  }
}

TEST(WritePackage, TheTemporaryNameSharesTheStem) {
  EXPECT_EQ(temporary_package_path("/w/report.docx"), fs::path("/w/report.tmp-office"));
  EXPECT_EQ(temporary_package_path("/w/report.pptx"), fs::path("/w/report.tmp-office"));
  // With no extension to replace, the suffix is simply added.
  EXPECT_EQ(temporary_package_path("/w/report"), fs::path("/w/report.tmp-office"));
}

}  // namespace
}  // namespace plexa::tools::office
