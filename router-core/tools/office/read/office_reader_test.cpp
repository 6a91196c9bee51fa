/*
 * Feeds small hand-built Word and slide files to the readers and compares the resulting text, or
 * the error, with exact expectations. Helpers wrap fragments of XML into whole parts; docx_text
 * and slide_number are called on such strings directly, while the file tests pack parts into a
 * package in a temporary directory and go through read_office_file. One test takes its input from
 * the Word writer instead, so writer and reader must agree on styles, lists and tables.
 */
#include "tools/office/read/office_reader.hpp"

#include "testing/temp_dir.hpp"
#include "tools/office/docx/docx_writer.hpp"
#include "tools/office/package.hpp"
#include "tools/office/test_support.hpp"

#include <gtest/gtest.h>

namespace plexa::tools::office::read {
namespace {

namespace fs = std::filesystem;

const std::string kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

std::string document(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document " + kW + "><w:body>" + body +
         "</w:body></w:document>";
}
// Neither text nor style is escaped, so a case can pass character references such as &#8364;
// straight into the XML. An empty style and a negative level leave w:pPr empty, which makes a
// plain paragraph; level 0 is already a list item.
std::string p(const std::string& text, const std::string& style = "", int level = -1) {
  std::string props;
  if (!style.empty()) props += "<w:pStyle w:val=\"" + style + "\"/>";
  if (level >= 0) props += "<w:numPr><w:ilvl w:val=\"" + std::to_string(level) + "\"/><w:numId w:val=\"1\"/></w:numPr>";
  return "<w:p><w:pPr>" + props + "</w:pPr><w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

// Expected texts pin the spacing as well as the marks: blocks are separated by a blank line, list
// items by a single newline. Heading levels are clamped to 1 to 6, so Heading0 gives "#" and
// Heading9 gives "######". List indent is two spaces a level and stops at eight levels, so level
// 1000 gives 16 spaces. In a table cell a pipe is escaped, two paragraphs join with a space, and
// an empty cell keeps its place.
TEST(DocxText, WritesEachParagraphKind) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"title, heading, paragraph and list",
       p("Plan", "Title") + p("Scope", "Heading2") + p("Plain text.") + p("one", "", 0) + p("two", "", 1),
       "# Plan\n\n## Scope\n\nPlain text.\n\n- one\n  - two"},
      {"heading names", p("a", "Heading") + p("b", "Heading0") + p("c", "Heading9") + p("d", "IntenseQuote") + p("e", "ListParagraph"),
       "# a\n\n# b\n\n###### c\n\nd\n\ne"},
      {"subtitle and quote", p("sub", "Subtitle") + p("said", "Quote"), "_sub_\n\n> said"},
      {"empty paragraphs leave no lines", p("a") + p("") + p("   ") + "<w:p/>" + p("b"), "a\n\nb"},
      {"line break and tab", "<w:p><w:pPr><w:pStyle w:val=\"Title\"/></w:pPr><w:r><w:t>x</w:t><w:br/><w:t>y</w:t><w:tab/><w:t>z</w:t></w:r></w:p>",
       "# x\ny\tz"},
      {"table", "<w:tbl><w:tr><w:tc>" + p("a|b") + "</w:tc><w:tc>" + p("c") + p("d") + "</w:tc></w:tr><w:tr><w:tc>" + p("e") +
           "</w:tc><w:tc></w:tc></w:tr></w:tbl>" + p("after"),
       "| a\\|b | c d |\n| e |  |\n\nafter"},
      {"text outside text elements", "<w:p><w:r><w:instrText> PAGE </w:instrText><w:delText>gone</w:delText><w:t>kept</w:t></w:r></w:p>", "kept"},
      {"references", p("a &amp; b &#8364; &#x41;"), "a & b € A"},
      {"huge list level stays bounded", p("deep", "", 1000), std::string(16, ' ') + "- deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = docx_text(document(c.body));
    // The text may be read only from a successful result. ASSERT returns from the whole test, so a
    // failing parse here also ends the cases after it.
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(DocxText, MalformedXmlIsAnError) {
  auto text = docx_text(document(p("a") + "<w:p>"));
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().to_string().find("at line 1"), std::string::npos) << text.error().to_string();
}

// Messages are compared whole. A failed open carries the path and the system error, and is tried
// once for each branch: docx, pptx and workbook. The empty.docx case is a sound zip package, so it
// gets past the package check and fails on the absent part instead.
TEST(OfficeFile, OpeningFailuresSayWhatIsWrong) {
  testing::TempDir dir;
  const fs::path text_file = dir.write("notes.docx", "just text");
  ASSERT_TRUE(write_package(dir / "empty.docx", {{"word/other.xml", "<a/>"}}).ok());
  struct Case {
    fs::path path;
    std::string message;
  } cases[] = {
      {dir / "missing.docx", "opening " + (dir / "missing.docx").string() + ": No such file or directory (os error 2)"},
      {dir / "missing.pptx", "opening " + (dir / "missing.pptx").string() + ": No such file or directory (os error 2)"},
      {text_file, "not a valid Office file (it isn't a zip package): Not a zip archive"},
      {dir / "empty.docx", "no word/document.xml in this file"},
      {dir / "missing.xlsx", "opening " + (dir / "missing.xlsx").string() + ": No such file or directory (os error 2)"},
      // Once the file is open, the reader's errors name no path: read_file
      // names the file as the other tools do.
      {dir.write("bad.xls", "not a workbook"), "not an Excel 97-2003 workbook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto text = read_office_file(c.path);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().to_string(), c.message);
  }
}

TEST(OfficeFile, ReadsWhatTheWordWriterWrote) {
  testing::TempDir dir;
  // The upper-case extension is deliberate: "docx" must be matched without regard to case, or the
  // file would go to the workbook reader.
  const fs::path path = dir / "Report.DOCX";
  ASSERT_TRUE(docx::write_document({{"title", "Report"},
                                    {"markdown", "## Part\n\n> cited\n\n- a\n  - b\n\n| x | y |\n|---|---|\n| 1 | 2 |\n"}},
                                   path)
                  .ok());
  auto text = read_office_file(path);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  // The table's |---| row does not come back, and a table right after a list follows it with a
  // single newline, unlike the blank line between other blocks.
  EXPECT_EQ(*text, "# Report\n\n## Part\n\n> cited\n\n- a\n  - b\n| x | y |\n| 1 | 2 |");
}

std::string slide(const std::string& paragraphs) {
  return "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><p:cSld><p:spTree>" + paragraphs +
         "</p:spTree></p:cSld></p:sld>";
}
std::string ap(const std::string& text) { return "<a:p><a:r><a:t>" + text + "</a:t></a:r></a:p>"; }
// The target is relative to the folder of the slide, ppt/slides, so "../notesSlides/x.xml" means
// ppt/notesSlides/x.xml.
std::string notes_rel(const std::string& name) {
  return "<Relationships><Relationship Id=\"rId2\" Type=\"x/notesSlide\" Target=\"../notesSlides/" + name +
         "\"/></Relationships>";
}

// The number must fill the whole gap between "slide" and ".xml". A leading plus is accepted, a
// minus is not, and twenty nines exceed 64 bits, which gives no number rather than a wrapped one.
TEST(SlideText, NamesGiveSlideNumbers) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> n;
  } cases[] = {
      {"ppt/slides/slide12.xml", 12},  {"ppt/slides/slide+3.xml", 3},    {"ppt/slides/slide.xml", std::nullopt},
      {"ppt/slides/slideA.xml", std::nullopt}, {"ppt/slides/slide-1.xml", std::nullopt},
      {"ppt/slides/slide1.xml.bak", std::nullopt}, {"ppt/slides/_rels/slide1.xml.rels", std::nullopt},
      {"ppt/slides/slide99999999999999999999.xml", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slide_number(c.name), c.n);
  }
}

// Slide 10 is stored first and would also sort before 3 as text, so the expected order 1, 3, 10
// proves numeric sorting. Notes paragraphs are joined with spaces, and one that holds just the
// slide's own number is dropped: slide 1 loses its "1", and slide 3, whose notes are "3" alone,
// gets no Notes line. Slide 3 still keeps its header though it has no text, and the missing notes
// part of slide 10 is no error.
TEST(SlideText, BlocksFollowSlideNumbersWithNotes) {
  testing::TempDir dir;
  const fs::path path = dir / "deck.pptx";
  ASSERT_TRUE(write_package(path, {
                                      {"ppt/slides/slide10.xml", slide(ap("Ten"))},
                                      {"ppt/slides/slide1.xml", slide(ap("Title") + ap(" first ") + ap("second") +
                                                                      "<a:p><a:r><a:t>line</a:t></a:r><a:br/><a:r><a:t>break</a:t></a:r></a:p>")},
                                      {"ppt/slides/_rels/slide1.xml.rels", notes_rel("notesSlide1.xml")},
                                      {"ppt/notesSlides/notesSlide1.xml", slide(ap("Say hello.") + ap("Then go.") + ap("1"))},
                                      {"ppt/slides/slide3.xml", slide("")},
                                      {"ppt/slides/_rels/slide3.xml.rels", notes_rel("notesSlide3.xml")},
                                      {"ppt/notesSlides/notesSlide3.xml", slide(ap("3"))},
                                      {"ppt/slides/_rels/slide10.xml.rels", notes_rel("missing.xml")},
                                  })
                  .ok());
  auto text = read_office_file(path);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(*text,
            "--- Slide 1 ---\nTitle\nfirst\nsecond\nline\nbreak\nNotes: Say hello. Then go.\n\n"
            "--- Slide 3 ---\n\n"
            "--- Slide 10 ---\nTen");
}

TEST(SlideText, ADeckWithoutSlidesIsEmptyAndBadXmlFails) {
  testing::TempDir dir;
  ASSERT_TRUE(write_package(dir / "none.pptx", {{"ppt/presentation.xml", "<p/>"}}).ok());
  // The fallback "x" tells a failed read apart from a successful empty text.
  EXPECT_EQ(read_office_file(dir / "none.pptx").value_or("x"), "");
  ASSERT_TRUE(write_package(dir / "bad.pptx", {{"ppt/slides/slide1.xml", "<p:sld><a:p>"}}).ok());
  EXPECT_FALSE(read_office_file(dir / "bad.pptx").ok());
}

}  // namespace
}  // namespace plexa::tools::office::read
