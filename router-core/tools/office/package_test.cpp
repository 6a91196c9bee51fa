#include "tools/office/package.hpp"

#include "testing/temp_dir.hpp"
#include "tools/office/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
  EXPECT_EQ(test::package_info(target),
            "[Content_Types].xml deflate 1980-01-01 well-formed\n"
            "word/document.xml deflate 1980-01-01 well-formed\n"
            "media/blob.bin deflate 1980-01-01 -\n");
  EXPECT_FALSE(fs::exists(dir / "report.tmp-office"));
}

TEST(WritePackage, AnEmptyListIsAValidEmptyArchive) {
  testing::TempDir dir;
  auto st = write_package(dir / "empty.pptx", {});
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_EQ(test::package_info(dir / "empty.pptx"), "");
}

TEST(WritePackage, ReplacesAnExistingTarget) {
  testing::TempDir dir;
  const fs::path target = dir.write("deck.pptx", "old content");
  ASSERT_TRUE(write_package(target, {{"a.xml", "<a/>"}}).ok());
  EXPECT_EQ(test::package_info(target), "a.xml deflate 1980-01-01 well-formed\n");
}

TEST(WritePackage, FailuresLeaveTheTargetAsItWas) {
  testing::TempDir dir;
  {
    SCOPED_TRACE("repeated part name");
    const fs::path target = dir.write("dup.docx", "old");
    auto st = write_package(target, {{"a.xml", "<a/>"}, {"a.xml", "<b/>"}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "File already exists");
    EXPECT_EQ(dir.read("dup.docx"), "old");
    EXPECT_TRUE(fs::exists(dir / "dup.tmp-office"));
  }
  {
    SCOPED_TRACE("rename refused: a folder holds the target's name");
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
    auto st = write_package(target, {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(),
              "creating " + (dir / "missing" / "r.tmp-office").string() +
                  ": No such file or directory (os error 2)");
  }
  {
    SCOPED_TRACE("a link at the temporary name is not written through");
    const fs::path outside = dir.write("outside.txt", "precious");
    fs::create_symlink(outside, dir / "linked.tmp-office");
    auto st = write_package(dir / "linked.docx", {{"a.xml", "<a/>"}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(dir.read("outside.txt"), "precious");
  }
}

TEST(WritePackage, TheTemporaryFileIsCreatedAfreshAndPrivate) {
  testing::TempDir dir;
  {
    SCOPED_TRACE("a temporary file left by a failed write is replaced, not reused");
    const fs::path left = dir.write("deck.tmp-office", "left over");
    ::chmod(left.c_str(), 0666);
    ASSERT_TRUE(write_package(dir / "deck.pptx", {{"a.xml", "<a/>"}}).ok());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "deck.pptx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(left));
  }
  {
    SCOPED_TRACE("a FIFO at the temporary name is refused without opening it");
    ASSERT_EQ(::mkfifo((dir / "pipe.tmp-office").c_str(), 0600), 0);
    auto st = write_package(dir / "pipe.docx", {{"a.xml", "<a/>"}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "creating " + (dir / "pipe.tmp-office").string() +
                                          ": File exists (os error 17)");
    EXPECT_FALSE(fs::exists(dir / "pipe.docx"));
  }
}

TEST(WritePackage, TheTemporaryNameSharesTheStem) {
  EXPECT_EQ(temporary_package_path("/w/report.docx"), fs::path("/w/report.tmp-office"));
  EXPECT_EQ(temporary_package_path("/w/report.pptx"), fs::path("/w/report.tmp-office"));
  EXPECT_EQ(temporary_package_path("/w/report"), fs::path("/w/report.tmp-office"));
}

}  // namespace
}  // namespace plexa::tools::office
