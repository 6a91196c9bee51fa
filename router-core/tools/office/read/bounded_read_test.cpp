// Small files that expand to a great deal: repeat counts of billions and
// parts that inflate to hundreds of megabytes are read only as far as the
// text can show them.

#include "testing/temp_dir.hpp"
#include "tools/office/package.hpp"
#include "tools/office/read/office_reader.hpp"
#include "tools/office/read/workbook.hpp"
#include "tools/office/read/zip_package.hpp"
#include "tools/office/test_support.hpp"

#include <gtest/gtest.h>

namespace plexa::tools::office::read {
namespace {

namespace fs = std::filesystem;

std::string ods_content(const std::string& table) {
  return "<?xml version=\"1.0\"?><office:document-content xmlns:office=\"urn:o\" xmlns:table=\"urn:t\" "
         "xmlns:text=\"urn:x\"><office:body><office:spreadsheet><table:table table:name=\"S\">" +
         table + "</table:table></office:spreadsheet></office:body></office:document-content>";
}

std::string one_cell(const std::string& cell_attrs) {
  return "<table:table-cell office:value-type=\"float\" office:value=\"7\"" + cell_attrs + "/>";
}

// Both tables ask for billions of cells and are cut at 1,000,000, once counted down the rows and
// once along a single row. In the second case the first row alone uses up the cap, so the rows
// after it add nothing and the header still says 1 row.
TEST(BoundedReading, RepeatCountsStopAtTheCellCap) {
  struct Case {
    const char* name;
    std::string table;
    std::string header;
  } cases[] = {
      {"rows repeated four billion times",
       "<table:table-row table:number-rows-repeated=\"4000000000\">" + one_cell("") + "</table:table-row>",
       "=== Sheet \"S\" (1000000 rows × 1 columns) ===\n"},
      {"columns repeated four billion times, and more rows after them",
       "<table:table-row table:number-rows-repeated=\"4000000000\">" +
           one_cell(" table:number-columns-repeated=\"4000000000\"") + "</table:table-row>" +
           "<table:table-row table:number-rows-repeated=\"4000000000\">" + one_cell("") + "</table:table-row>",
       "=== Sheet \"S\" (1 rows × 1000000 columns) ===\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ASSERT_TRUE(write_package(dir / "huge.ods", {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                                                 {"content.xml", ods_content(c.table)}})
                    .ok());
    auto text = read_office_file(dir / "huge.ods");
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    EXPECT_EQ(text->substr(0, c.header.size()), c.header);
    // Both cases keep 1,000,000 cells and show 4,000 of them, which leaves 996,000 for the count.
    const std::string last = "\n… 996000 more cells not shown\n" + std::string(kCellBoundNote);
    // The sizes are unsigned, so a text shorter than the ending would make the subtraction below
    // wrap round; the assertion stops the test first.
    ASSERT_GT(text->size(), last.size());
    EXPECT_EQ(text->substr(text->size() - last.size()), last);
  }
}

// A zip with one entry of `head`, `block` repeated `times` and `tail`,
// written by python so the test never holds the inflated part.
void write_inflating_zip(const fs::path& path, const std::string& entry, const std::string& head,
                         const std::string& block, std::size_t times, const std::string& tail) {
  // The blocks go out in runs of 4096 to keep the number of python writes low, and the remainder
  // follows in one write. 551,882 repeats, for example, are 134 runs and 3,018 single blocks.
  const auto r = test::python_code(
      "import sys, zipfile\n"
      "path, entry, head, block, times, tail = sys.argv[1:]\n"
      "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:\n"
      "  with z.open(entry, 'w') as f:\n"
      "    f.write(head.encode())\n"
      "    run = block.encode() * 4096\n"
      "    n = int(times)\n"
      "    for _ in range(n // 4096): f.write(run)\n"
      "    f.write(block.encode() * (n % 4096))\n"
      "    f.write(tail.encode())\n",
      {path.string(), entry, head, block, std::to_string(times), tail});
  ASSERT_EQ(r.status, 0) << r.out;
}

constexpr std::size_t kMiB = 1 << 20;

TEST(BoundedReading, InflatingDocumentsStopOnceTheTextIsOut) {
  const std::string w = "<w:document xmlns:w=\"urn:w\"><w:body>";
  const std::string line = "All work and no play makes a dull document.";
  const std::string para = "<w:p><w:r><w:t>" + line + "</w:t></w:r></w:p>";
  const std::string deck_head = "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><p:cSld><p:spTree>";
  struct Case {
    const char* name;
    const char* file;
    const char* entry;
    std::string head, block;
    std::size_t inflated;  // bytes of the whole entry
    std::string tail;
    // Holds the unit twice where it can, so that the separator between two paragraphs, cells or
    // lines is checked as well as the words.
    std::string starts;
  } cases[] = {
      {"40 MiB of paragraphs", "many.docx", "word/document.xml", w, para, 40 * kMiB, "</w:body></w:document>",
       line + "\n\n" + line + "\n\n"},
      {"one paragraph of 40 MiB", "long.docx", "word/document.xml", w + "<w:p><w:r><w:t>", line + " ", 40 * kMiB,
       "</w:t></w:r></w:p></w:body></w:document>", line + " " + line},
      {"one table row of 40 MiB", "row.docx", "word/document.xml", w + "<w:tbl><w:tr>",
       "<w:tc>" + para + "</w:tc>", 40 * kMiB, "</w:tr></w:tbl></w:body></w:document>",
       "| " + line + " | " + line + " | "},
      {"a slide of 40 MiB", "deck.pptx", "ppt/slides/slide1.xml", deck_head,
       "<a:p><a:r><a:t>" + line + "</a:t></a:r></a:p>", 40 * kMiB, "</p:spTree></p:cSld></p:sld>",
       "--- Slide 1 ---\n" + line + "\n" + line + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The division rounds down: a 76-byte paragraph goes 551,882 times into 40 MiB, giving
    // 41,943,032 bytes, with head and tail on top.
    write_inflating_zip(dir / c.file, c.entry, c.head, c.block, c.inflated / c.block.size(), c.tail);
    auto text = read_office_file(dir / c.file);
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    // The head and the tail read_file shows of the 32 MiB that are read.
    EXPECT_LE(text->size(), kMaxTextBytes + 40);
    // With the limit above, this leaves a window of 50 sizes, so a reader that stopped too early
    // and returned a short text would fail too.
    EXPECT_GT(text->size(), kMaxTextBytes - 10);
    EXPECT_NE(text->find(" bytes omitted] …\n"), std::string::npos);
    EXPECT_EQ(text->substr(0, c.starts.size()), c.starts);
    // The 2 stands for the blank line that sets the note apart from the text before it.
    EXPECT_EQ(text->substr(text->size() - kCutNote.size() - 2), "\n\n" + std::string(kCutNote));
  }
}

TEST(BoundedReading, PartsInflateNoFurtherThanTheBounds) {
  testing::TempDir dir;
  // Markup with no text: only the inflate bounds can stop it.
  write_inflating_zip(dir / "empty.docx", "word/document.xml", "<w:document xmlns:w=\"urn:w\"><w:body>", "<w:p/>",
                      40 * kMiB / 6, "</w:body></w:document>");
  auto text = read_office_file(dir / "empty.docx");
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  // With no text in the document the note stands alone, without the blank line that precedes it in
  // the cases above.
  EXPECT_EQ(*text, kCutNote);

  // Each entry stops at its bound; entries read one after another share the
  // package's, so the fifth gets nothing.
  auto package = ZipPackage::open(dir / "empty.docx");
  ASSERT_TRUE(package.ok());
  for (std::uint64_t i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    // The callback accepts every piece by returning true, so the Cut result has to come from a
    // bound and not from the consumer.
    const EntryEnd end = package->stream_entry("word/document.xml", [](std::string_view, bool) { return true; });
    EXPECT_EQ(end, EntryEnd::Cut);
    // The counter belongs to the package and runs on from entry to entry. It grows by one entry's
    // bound per pass until the package's bound holds it, even though the same entry is streamed
    // again each time.
    EXPECT_EQ(package->inflated(), std::min(i * kMaxEntryInflate, kMaxPackageInflate));
  }
  EXPECT_FALSE(package->read_entry("word/document.xml"));
}

TEST(BoundedReading, PiecesSplitInsideACharacterStayUtf8) {
  testing::TempDir dir;
  // 65536 bytes of x after one byte, so the inflated pieces end inside the
  // three-byte euro signs that follow.
  std::string body = "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>";
  // The markup so far is 51 bytes, which makes xs 65,484 and puts the first euro sign at offset
  // 65,535. Its first byte ends the first 64 KiB and its other two open the next. The boundary at
  // 131,072 also falls inside a sign, two bytes in. Changing the markup is harmless because xs is
  // worked out from its size.
  const std::size_t xs = (1 << 16) - body.size() - 1;
  body += std::string(xs, 'x');
  for (int i = 0; i < 40000; ++i) body += "€";
  body += "</w:t></w:r></w:p></w:body></w:document>";
  ASSERT_TRUE(write_package(dir / "euro.docx", {{"word/document.xml", body}}).ok());
  auto text = read_office_file(dir / "euro.docx");
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  // Comparing the whole text, 185,484 bytes, shows that no sign was dropped, doubled or replaced
  // at a boundary.
  EXPECT_EQ(*text, std::string(xs, 'x') + [] {
    std::string euros;
    for (int i = 0; i < 40000; ++i) euros += "€";
    return euros;
  }());

  std::string bad = body;
  // The closing tags take 40 bytes, so this lands 20 bytes before the end of the euro signs, in
  // the middle of one. The byte 0xFF occurs nowhere in UTF-8, and it comes late enough that the
  // earlier pieces are all valid.
  bad[bad.size() - 60] = '\xff';
  ASSERT_TRUE(write_package(dir / "bad.docx", {{"word/document.xml", bad}}).ok());
  auto refused = read_office_file(dir / "bad.docx");
  ASSERT_FALSE(refused.ok());
  // The document is refused as a whole, without the good text before the bad byte, and with the
  // message that names the part as absent.
  EXPECT_EQ(refused.error().to_string(), "no word/document.xml in this file");
}

}  // namespace
}  // namespace plexa::tools::office::read
