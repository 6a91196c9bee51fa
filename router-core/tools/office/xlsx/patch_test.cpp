/*
 * Runs the patch on real files and inspects the results with Python's zipfile module, a reader
 * independent of the libzip code under test. The first test compares listings of part names and
 * digests from before and after; the second checks input that cannot be opened as an archive.
 */
#include "tools/office/xlsx/patch.hpp"

#include "testing/temp_dir.hpp"
#include "tools/office/test_support.hpp"

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <fstream>

namespace plexa::tools::office::xlsx {
namespace {

namespace fs = std::filesystem;

// Debian's python3, which carries the readers the tests use.
test::Run py(const std::string& code, const fs::path& file) {
  return test::run_command("/usr/bin/python3 -c " + test::shell_quote(code) + " " + test::shell_quote(file.string()));
}

// Every part's name and a digest of its content, in archive order.
std::string parts(const fs::path& zip) {
  auto run = py(
      "import sys, zipfile, hashlib\n"
      "with zipfile.ZipFile(sys.argv[1]) as z:\n"
      "    for i in z.infolist(): print(i.filename, hashlib.sha1(z.read(i.filename)).hexdigest())\n",
      zip);
  EXPECT_EQ(run.status, 0);
  return run.out;
}

// The listing must contain the part, since substr throws when the search found nothing.
std::string app_line(const std::string& listing) {
  auto at = listing.find("docProps/app.xml");
  return listing.substr(at, listing.find('\n', at) - at);
}

TEST(PackagePatch, RenamesTheApplicationAndKeepsEverythingElse) {
  plexa::testing::TempDir dir;
  fs::path book = dir.path() / "budget.xlsx";
  lxw_workbook* wb = workbook_new(book.c_str());
  worksheet_write_number(workbook_add_worksheet(wb, nullptr), 0, 0, 42, nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  std::string before = parts(book);

  ASSERT_TRUE(patch_app_xml(book).ok());
  std::string after = parts(book);
  EXPECT_NE(app_line(before), app_line(after));
  std::string b = before, a = after;
  // With the one line that may differ cut from both listings, the rest must match exactly, order
  // included.
  b.erase(b.find(app_line(before)), app_line(before).size());
  a.erase(a.find(app_line(after)), app_line(after).size());
  EXPECT_EQ(a, b);  // same parts, same order, same bytes but the one part
  EXPECT_FALSE(fs::exists(dir.path() / "budget.tmp-xlsx"));
  auto app = py("import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).read('docProps/app.xml').decode())", book);
  EXPECT_NE(app.out.find("<Application>Plexa</Application>"), std::string::npos);
  EXPECT_EQ(app.out.find("Microsoft Excel"), std::string::npos);

  // A second run finds no text to replace, so every digest stays the same.
  ASSERT_TRUE(patch_app_xml(book).ok());
  EXPECT_EQ(parts(book), after);
}

TEST(PackagePatch, FailuresLeaveTheWorkbookAlone) {
  plexa::testing::TempDir dir;
  fs::path book = dir.path() / "broken.xlsx";
  // Opening the source fails before the temporary archive is opened, so nothing is written.
  std::ofstream(book) << "not a zip";
  EXPECT_FALSE(patch_app_xml(book).ok());
  std::ifstream in(book);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "not a zip");
  // The source is opened without ZIP_CREATE, so a missing file is an error and not an empty
  // archive.
  EXPECT_FALSE(patch_app_xml(dir.path() / "missing.xlsx").ok());
}

}  // namespace
}  // namespace plexa::tools::office::xlsx
