/*
 * Tests the conversion at two depths. The DocxConvert tests compare strings returned by
 * convert_markdown and run_xml with expected XML put together from the small helpers below,
 * without touching the disk. The DocxFile tests send JSON through write_document into a temporary
 * folder and examine the finished package from outside, with Python scripts and, when the
 * environment asks for it, LibreOffice. A wrong tag therefore shows up in the first group, while a
 * broken link between package parts shows up in the second.
 */
#include "tools/office/docx/docx_writer.hpp"

#include "testing/temp_dir.hpp"
#include "tools/office/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace plexa::tools::office::docx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Goes through the production run_xml, so cases using it check which runs come out and in what
// order, not the run markup. RunPropertiesFollowTheSchemaOrder spells that markup out literally.
std::string run(const std::string& text, RunFlags flags = {}) { return run_xml(text, flags); }
RunFlags bold() { RunFlags f; f.bold = true; return f; }

std::string para(const std::string& props, const std::string& runs) {
  return "<w:p><w:pPr>" + props + "</w:pPr>" + runs + "</w:p>";
}
// `level` counts from 0. `num` is 1 for bullets at any depth, while ordered lists take 2, 3 and so
// on, the same ids that numbering() defines.
std::string item(int level, int num, const std::string& runs) {
  return para("<w:pStyle w:val=\"ListParagraph\"/><w:numPr><w:ilvl w:val=\"" + std::to_string(level) +
                  "\"/><w:numId w:val=\"" + std::to_string(num) + "\"/></w:numPr>",
              runs);
}
// Has no w:pPr, unlike what para() builds, so it is spelled out here.
const std::string kPageBreak = "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";

TEST(DocxConvert, WritesTheBodyOfEachConstruct) {
  RunFlags code;
  code.code = true;
  RunFlags code_bold = code;
  code_bold.bold = true;
  RunFlags link;
  link.link = true;
  // Some rows pin rules that are easy to miss. Level 5 is clamped to Heading4. A list starting at
  // 3 still gets a plain numId, and the next ordered list gets a new one. A second paragraph in an
  // item is indented by 720 but carries no w:numPr, so it takes no number. An item that opens with
  // a heading first gets an empty list paragraph to hold its bullet. The control character \x01 is
  // dropped, as XML 1.0 cannot hold it.
  struct Case {
    const char* name;
    std::string markdown;
    std::string body;
  } cases[] = {
      {"paragraphs", "one two\nthree\n\nfour", para("", run("one two") + run(" ") + run("three")) + para("", run("four"))},
      {"heading levels", "# A\n##### B", para("<w:pStyle w:val=\"Heading1\"/>", run("A")) + para("<w:pStyle w:val=\"Heading4\"/>", run("B"))},
      {"page break between lines", "a\n---\nb", para("", run("a")) + kPageBreak + para("", run("b"))},
      {"thematic breaks write nothing", "a\n\n***\n\n- - -\n\n----\n", para("", run("a"))},
      {"setext underline of four dashes", "Title\n----", para("<w:pStyle w:val=\"Heading2\"/>", run("Title"))},
      // The marker's own blank lines stay in the code; the last is trailing.
      {"marker inside code fence", "```\n---\n```", para("<w:pStyle w:val=\"Code\"/>", run("", code)) +
           para("<w:pStyle w:val=\"Code\"/>", run("<!--pagebreak-->", code))},
      {"ordered restarts", "3. a\n4. b\n\npara\n\n1. c", item(0, 2, run("a")) + item(0, 2, run("b")) + para("", run("para")) + item(0, 3, run("c"))},
      {"nested bullets", "- a\n  - b", item(0, 1, run("a")) + item(1, 1, run("b"))},
      {"loose item with two paragraphs", "1. first\n\n   second", item(0, 2, run("first")) +
           para("<w:pStyle w:val=\"ListParagraph\"/><w:ind w:left=\"720\"/>", run("second"))},
      {"quote in a list item", "- a\n\n  > q", item(0, 1, run("a")) + para("<w:pStyle w:val=\"Quote\"/>", run("q"))},
      {"task item", "- [x] done", item(0, 1, run("☑ ") + run("done"))},
      {"open task item", "- [ ] todo", item(0, 1, run("☐ ") + run("todo"))},
      {"inline code in strong", "**a `c`**", para("", run("a ", bold()) + run("c", code_bold))},
      {"inline page break splits", "> before <!--pagebreak--> after", para("<w:pStyle w:val=\"Quote\"/>", run("before ")) + kPageBreak + para("", run(" after"))},
      {"html tags dropped", "<b>word</b>", para("", run("word"))},
      {"escaping", "a < b & \"c\" \x01", para("", run("a < b & \"c\" "))},
      {"link", "see [the site](https://x.test/?a=1&b=2) now", para("", run("see ") + "<w:hyperlink r:id=\"rIdL0\">" + run("the site", link) + "</w:hyperlink>" + run(" now"))},
      {"image", "![pic](pic.png)", para("", run("[image: pic.png] ") + run("pic"))},
      {"hard break", "a  \nb", para("", run("a") + "<w:r><w:br/></w:r>" + run("b"))},
      {"item starting with a heading", "- # H", item(0, 1, "") + para("<w:pStyle w:val=\"Heading1\"/>", run("H"))},
  };
  for (const Case& c : cases) {
    // All rows fail on the same source line, so the trace names the row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert_markdown(c.markdown).body, c.body);
  }
}

TEST(DocxConvert, RunPropertiesFollowTheSchemaOrder) {
  // Sets the five flags together because w:rPr is an ordered sequence in the schema: style, fonts,
  // bold, italic, strike, shading. Testing them one at a time would not notice a swap.
  RunFlags all;
  all.link = all.code = all.bold = all.italic = all.strike = true;
  EXPECT_EQ(run_xml("x", all),
            "<w:r><w:rPr><w:rStyle w:val=\"Hyperlink\"/><w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" "
            "w:cs=\"Consolas\"/><w:b/><w:i/><w:strike/><w:shd w:val=\"clear\" w:color=\"auto\" "
            "w:fill=\"F2F2F2\"/></w:rPr><w:t xml:space=\"preserve\">x</w:t></w:r>");
}

TEST(DocxConvert, CountsWordsHeadingsTablesAndBreaks) {
  // The total is 12: 1 for the heading, 4 for the paragraph, 4 for the cells and 3 for the image.
  // "bold" counts twice because the emphasis ends inside it.
  const Converted doc = convert_markdown("# Head\n\nSome **bo**ld text\n\n---\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n![x](p.png)");
  // "Some", "bo", "ld text" count per text event; the image adds "[image:", "p.png]" and "x".
  EXPECT_EQ(doc.words, 1u + 1 + 1 + 2 + 4 + 3);
  EXPECT_EQ(doc.headings, 1u);
  EXPECT_EQ(doc.tables, 1u);
  EXPECT_EQ(doc.page_breaks, 1u);
  // An image target becomes visible text and is not recorded as a link, so it needs no
  // relationship.
  EXPECT_EQ(doc.links, std::vector<std::string>{});
}

TEST(DocxConvert, NestsListsToLevelEightAtMost) {
  std::string md;
  // Two more spaces per line make each item a child of the one before, from l0 at depth 0 to l9 at
  // depth 9.
  for (int i = 0; i < 10; ++i) md += std::string(i * 2, ' ') + "- l" + std::to_string(i) + "\n";
  const std::string body = convert_markdown(md).body;
  // Depth 9 is written as level 8, the same as l8, because numbering() defines levels 0 to 8. All
  // depths share numId 1.
  EXPECT_NE(body.find("<w:ilvl w:val=\"8\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr>" + run("l9")), std::string::npos);
  EXPECT_NE(body.find("<w:ilvl w:val=\"8\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr>" + run("l8")), std::string::npos);
  EXPECT_EQ(body.find("w:val=\"9\""), std::string::npos);
}

TEST(DocxConvert, WritesTablesWithHeaderRowsAndEvenColumns) {
  // The first body row has two cells for three columns, so an empty third cell must be added to
  // keep the grid even.
  const std::string body =
      convert_markdown("| a **b** c | d | e |\n|---|---|---|\n| 1 | 2 |\n| x | y | z |").body;
  const std::string shading = "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"EEF1F6\"/>";
  // The width 3008 is a third of the text width rounded down: 11906 less two margins of 1440 is
  // 9026. The paragraph is there even without runs, since a w:tc must contain one.
  auto cell = [](const std::string& shade, const std::string& runs) {
    return "<w:tc><w:tcPr><w:tcW w:w=\"3008\" w:type=\"dxa\"/>" + shade +
           "</w:tcPr><w:p><w:pPr><w:spacing w:before=\"40\" w:after=\"40\"/></w:pPr>" + runs + "</w:p></w:tc>";
  };
  // The empty paragraph at the end keeps the table apart from what follows; Word would join two
  // tables that touch.
  const std::string expected =
      "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/><w:tblW w:w=\"5000\" w:type=\"pct\"/>"
      "<w:tblLook w:val=\"04A0\" w:firstRow=\"1\" w:lastRow=\"0\" w:firstColumn=\"0\" w:lastColumn=\"0\" "
      "w:noHBand=\"0\" w:noVBand=\"1\"/></w:tblPr><w:tblGrid><w:gridCol w:w=\"3008\"/><w:gridCol w:w=\"3008\"/>"
      "<w:gridCol w:w=\"3008\"/></w:tblGrid>"
      "<w:tr><w:trPr><w:tblHeader/></w:trPr>" +
      cell(shading, run("a ", bold()) + run("b", bold()) + run(" c")) + cell(shading, run("d", bold())) +
      cell(shading, run("e", bold())) + "</w:tr><w:tr>" + cell("", run("1")) + cell("", run("2")) + cell("", "") +
      "</w:tr><w:tr>" + cell("", run("x")) + cell("", run("y")) + cell("", run("z")) + "</w:tr></w:tbl><w:p/>";
  EXPECT_EQ(body, expected);
}

class DocxFile : public ::testing::Test {
 protected:
  // EXPECT_TRUE does not stop the test, so the path is returned even when writing failed and
  // `summary` is then left as it was.
  fs::path write(const json& input, std::string* summary = nullptr) {
    const fs::path path = dir_ / "doc.docx";
    auto out = write_document(input, path);
    EXPECT_TRUE(out.ok()) << out.error().to_string();
    if (out.ok() && summary != nullptr) *summary = *out;
    return path;
  }
  // GoogleTest builds a new fixture for each test, so the fixed file name cannot clash between
  // tests. Several writes within one test replace the same file.
  testing::TempDir dir_;
};

TEST_F(DocxFile, WordReadersOpenTheDocument) {
  std::string summary;
  // The title has angle brackets and the link an ampersand, so a missed escape would make a part
  // ill-formed. The "path" key must have no effect, as the target comes from the argument.
  const fs::path path = write(
      json{{"path", "ignored"},
           {"title", "Plan <Q3>"},
           {"subtitle", "Draft"},
           {"markdown",
            "# Goals\n\nShip **fast** & [well](https://x.test/a?b=1&c=2).\n\n1. one\n2. two\n\n- "
            "bullet\n\n---\n\n| h1 | h2 |\n|----|----|\n| a | b |\n\n```\ncode line\n```\n"}},
      &summary);
  EXPECT_EQ(summary, "about 13 words, 1 headings, 1 tables, 1 page breaks");
  // Pins the order of the entries as package_parts lists them, and a constant date, so the result
  // does not depend on the clock.
  EXPECT_EQ(office::test::package_info(path),
            "[Content_Types].xml deflate 1980-01-01 well-formed\n"
            "_rels/.rels deflate 1980-01-01 well-formed\n"
            "docProps/core.xml deflate 1980-01-01 well-formed\n"
            "docProps/app.xml deflate 1980-01-01 well-formed\n"
            "word/document.xml deflate 1980-01-01 well-formed\n"
            "word/_rels/document.xml.rels deflate 1980-01-01 well-formed\n"
            "word/styles.xml deflate 1980-01-01 well-formed\n"
            "word/numbering.xml deflate 1980-01-01 well-formed\n"
            "word/settings.xml deflate 1980-01-01 well-formed\n"
            "word/footer1.xml deflate 1980-01-01 well-formed\n");
  // Reads the package back through a separate script, which shows that style names, links and the
  // footer resolve across parts and that escaped text returns unchanged.
  const auto r = office::test::python(office::test::testdata("docx_dump.py"), {path.string()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "title: Plan <Q3>\n"
            "Title | Plan <Q3>\n"
            "Subtitle | Draft\n"
            "Heading 1 | Goals\n"
            "Normal | Ship fast & well.\n"
            "List Paragraph | one\n"
            "List Paragraph | two\n"
            "List Paragraph | bullet\n"
            "Normal | [page]\n"
            "table | h1 | h2 / a | b\n"
            "Code | code line\n"
            "link: https://x.test/a?b=1&c=2\n"
            "footer: PAGE 1\n");
}

// LibreOffice is a heavy peer: this runs under the CTest label "libre", which
// sets PLEXA_LIBREOFFICE. Its Writer opens the document and reads the text.
TEST_F(DocxFile, LibreOfficeOpensTheDocument) {
  if (std::getenv("PLEXA_LIBREOFFICE") == nullptr) GTEST_SKIP() << "runs under the libre label";
  const fs::path path = write(json{{"title", "Plan"},
                                   {"markdown", "# Goals\n\nShip **fast** & well.\n\n- one\n- two\n\n| h1 | h2 |\n|----|----|\n| a | b |\n"}});
  const fs::path work = dir_.mkdir("libreoffice");
  // The profile lies in the temporary folder because soffice instances sharing a profile get in
  // each other's way. Error output is merged in so that a failed assertion can show it.
  const auto run = office::test::run_command(
      "soffice --headless --norestore -env:UserInstallation=file://" + office::test::shell_quote((work / "profile").string()) +
      " --convert-to 'txt:Text (encoded):UTF8' --outdir " + office::test::shell_quote(work.string()) + " " +
      office::test::shell_quote(path.string()) + " 2>&1");
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string text = dir_.read("libreoffice/doc.txt");
  // Looks for fragments instead of the whole text, leaving spacing and table layout to
  // LibreOffice.
  for (const char* expected : {"Plan", "Goals", "Ship fast & well.", "one", "two", "h1", "b"}) {
    SCOPED_TRACE(expected);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  }
}

TEST_F(DocxFile, OptionsAndTheirDefaults) {
  // A title of blanks counts as none, but any other title keeps its outer spaces. The text "false"
  // is not a JSON boolean, so page numbers keep their default of on. The last row also shows that
  // the title adds nothing to the word count.
  struct Case {
    const char* name;
    json input;
    bool footer;
    const char* title;
    const char* summary;
  } cases[] = {
      {"blank title and no markdown text", json{{"markdown", ""}, {"title", "   "}}, true, "", "about 0 words"},
      {"page numbers off", json{{"markdown", "a b"}, {"page_numbers", false}}, false, "", "about 2 words"},
      {"page numbers as text stay on", json{{"markdown", "a"}, {"page_numbers", "false"}}, true, "", "about 1 words"},
      {"title kept untrimmed", json{{"markdown", "x"}, {"title", " T "}}, true, " T ", "about 1 words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string summary;
    const fs::path path = write(c.input, &summary);
    EXPECT_EQ(summary, c.summary);
    // Prints the number of entries and then whether the footer appears in each of the four places
    // that must agree: the part itself, the section, the content types and the relationships. The
    // 10 skips the length of the opening dc:title tag.
    const auto r = office::test::python_code(
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "names = z.namelist()\n"
        "print(len(names), 'word/footer1.xml' in names, b'footerReference' in z.read('word/document.xml'),\n"
        "      b'footer' in z.read('[Content_Types].xml'), b'footer' in z.read('word/_rels/document.xml.rels'))\n"
        "core = z.read('docProps/core.xml').decode()\n"
        "print(core[core.index('<dc:title>') + 10:core.index('</dc:title>')])\n",
        {path.string()});
    const std::string flags = c.footer ? "True True True True" : "False False False False";
    EXPECT_EQ(r.out, std::to_string(c.footer ? 10 : 9) + " " + flags + "\n" + c.title + "\n");
  }
}

TEST_F(DocxFile, MissingMarkdownWritesNothing) {
  // Covers a missing key, a value of the wrong type and an input that is not an object; all three
  // give the same error.
  for (const json& input : {json{{"title", "x"}}, json{{"markdown", 3}}, json::array()}) {
    auto out = write_document(input, dir_ / "none.docx");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), "missing string argument `markdown`");
  }
  EXPECT_FALSE(fs::exists(dir_ / "none.docx"));
  // A refused input must not leave a file with this ending behind either.
  EXPECT_FALSE(fs::exists(dir_ / "none.tmp-office"));
}

}  // namespace
}  // namespace plexa::tools::office::docx
