/*
 * Checks the shared office helpers through tables of inputs and expected results, with
 * SCOPED_TRACE naming the row that fails. The path tests run in a workspace fixture and look at
 * the disk as well as the returned value, since output_path creates folders as it goes. The
 * remaining tests need no fixture: they compare the results of the escaping, parsing and naming
 * functions directly. Column names are also fed back through the cell parser, so that the two
 * directions must agree.
 */
#include "tools/office/office_common.hpp"

#include "tools/office/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace plexa::tools::office {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using OutputPathTest = test::WorkspaceTest;

// The rows cover each way a name can meet the forced extension: none, the same in capitals (kept
// as typed), another one, only the last of two, a hidden name, and a bare trailing dot.
TEST_F(OutputPathTest, ForcesTheExtensionAndCreatesParents) {
  struct Case {
    const char* path;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"Q3 Report", "docx", "Q3 Report.docx"},
      {"data.XLSX", "xlsx", "data.XLSX"},
      {"Notes.DOCX", "docx", "Notes.DOCX"},
      {"report.txt", "docx", "report.docx"},
      {"archive.tar.gz", "docx", "archive.tar.docx"},
      {".docx", "docx", ".docx.docx"},
      {"trailing.", "pptx", "trailing.pptx"},
      {"a/b/c", "pptx", "a/b/c.pptx"},
      {"  spaced/deck.pptx ", "pptx", "spaced/deck.pptx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = output_path(*local_, json{{"path", c.path}}, c.ext);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out->path, ws_ / c.expected);
    // The parent must exist already, although no file has been written yet.
    EXPECT_TRUE(fs::is_directory(out->path.parent_path()));
  }
  EXPECT_TRUE(fs::is_directory(ws_ / "a" / "b"));
}

// The first three inputs fail while the argument is read, before any path is resolved; the others
// are strings that name the workspace itself or a place outside it.
TEST_F(OutputPathTest, RefusesWhatIsNotAFileBelowTheWorkspace) {
  struct Case {
    const char* name;
    json input;
    std::string message;
  } cases[] = {
      {"path true", json{{"path", true}}, "missing string argument `path`"},
      {"array input", json::array({"x.docx"}), "missing string argument `path`"},
      {"no path", json{{"markdown", "x"}}, "missing string argument `path`"},
      {"empty", json{{"path", ""}}, outside("")},
      {"dot", json{{"path", "."}}, outside(".")},
      {"climbs back", json{{"path", "sub/.."}}, outside("sub/..")},
      {"parent", json{{"path", "../x.docx"}}, outside("../x.docx")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = output_path(*local_, c.input, "docx");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().to_string(), c.message);
  }
  // For "." the extension is added to the workspace's own name, which would put the file beside
  // the workspace instead of in it.
  EXPECT_FALSE(fs::exists(ws_.string() + ".docx"));
  // "sub/.." must be refused before folders are made, or "sub" would be left behind.
  EXPECT_FALSE(fs::exists(ws_ / "sub"));
}

// The regular file stands where a folder is needed, and the system's error has to come through
// output_path unchanged. Number 20 is ENOTDIR on Linux.
TEST_F(OutputPathTest, AFileInTheWayOfAParentIsTheSystemsError) {
  dir_.write("ws/blocker", "x");
  auto out = output_path(*local_, json{{"path", "blocker/r.docx"}}, "docx");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "Not a directory (os error 20)");
}

// The flag handed in picks the verb, and the path is shown relative to the workspace.
TEST_F(OutputPathTest, ResultMessageShowsTheWorkspacePath) {
  EXPECT_EQ(result_message(*local_, ws_ / "deck.pptx", false, "3 slides"),
            ToolOutput::ok("Created deck.pptx: 3 slides"));
  EXPECT_EQ(result_message(*local_, ws_ / "reports" / "q3.docx", true, "about 420 words"),
            ToolOutput::ok("Overwrote reports/q3.docx: about 420 words"));
}

// The literals are split after an escape such as \x01 because a hex escape takes in every hex
// digit that follows, and the next letter "b" is one. DEL (0x7F) is above the control range that
// is dropped, so it stays. U+FFFD shares its first two bytes with the noncharacters and must
// survive.
TEST(XmlEscape, EscapesMarkupAndDropsControlCharacters) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"markup", "a<b & c>d", "a&lt;b &amp; c&gt;d"},
      {"quotes", "say \"hi\" it's", "say &quot;hi&quot; it's"},
      {"controls", std::string("a\x01" "b\x1f" "c\x7f", 6), std::string("abc\x7f", 4)},
      {"kept white space", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"non-ascii", "é → ☑", "é → ☑"},
      // U+FFFE and U+FFFF are not XML characters; a part holding one does not parse.
      {"noncharacters", "a\xEF\xBF\xBE" "b\xEF\xBF\xBF" "c\xEF\xBF\xBD", "abc\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xml_escape(c.in), c.out);
  }
}

// The refusals sit just past each limit: XFE is column 16385, AAAA has one letter too many, row 0
// is below the first row, and 4294967296 no longer fits 32 bits. "A 1" fails because only outer
// blanks are trimmed, and the two-byte letter because its bytes are not ASCII letters.
TEST(CellNotation, ParsesCellReferences) {
  struct Case {
    const char* text;
    std::optional<CellRef> ref;
  } cases[] = {
      {"A1", CellRef{0, 0}},
      {" $b$12 ", CellRef{11, 1}},
      {"B$2", CellRef{1, 1}},
      {"XFD1", CellRef{0, 16383}},
      {"A4294967295", CellRef{4294967294u, 0}},
      {"XFE1", std::nullopt},
      {"AAAA1", std::nullopt},
      {"A0", std::nullopt},
      {"1", std::nullopt},
      {"A", std::nullopt},
      {"A1B", std::nullopt},
      {"A-1", std::nullopt},
      {"A 1", std::nullopt},
      {"A+1", std::nullopt},
      {"\xc3\x84" "1", std::nullopt},
      {"A4294967296", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cell_ref(c.text), c.ref);
  }
}

TEST(CellNotation, ParsesRangesInEitherCornerOrder) {
  const CellRange b2_d20{1, 1, 19, 3};
  EXPECT_EQ(parse_range("B2:D20"), b2_d20);
  EXPECT_EQ(parse_range("D20:B2"), b2_d20);
  EXPECT_EQ(parse_range("B20:D2"), b2_d20);
  EXPECT_EQ(parse_range(" B2 : D20 "), b2_d20);
  EXPECT_EQ(parse_range("C3"), (CellRange{2, 2, 2, 2}));
  EXPECT_EQ(parse_range("A1:"), std::nullopt);
  // The split is at the first colon, so the second corner reads "B2:C3" and fails at its own
  // colon.
  EXPECT_EQ(parse_range("A1:B2:C3"), std::nullopt);
  EXPECT_EQ(parse_range(":B2"), std::nullopt);
}

// The values sit where a name grows by a letter, 25 to 26 and 701 to 702, and at the largest
// 16-bit column.
TEST(CellNotation, NamesColumns) {
  struct Case {
    std::uint16_t col;
    const char* name;
  } cases[] = {{0, "A"},     {25, "Z"},     {26, "AA"},     {27, "AB"},
               {701, "ZZ"},  {702, "AAA"},  {16383, "XFD"}, {65535, "CRXP"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(column_name(c.col), c.name);
    // Columns past XFD still get a name, but parse_cell_ref refuses them, so the way back is tried
    // only up to 16383.
    if (c.col <= 16383) {
      EXPECT_EQ(parse_cell_ref(std::string(c.name) + "1"), (CellRef{0, c.col}));
    }
  }
}

// "#30 5AF" has six characters after the hash, so it is the blank that fails and not the length.
TEST(Colours, ReadsSixHexDigits) {
  struct Case {
    const char* text;
    std::optional<std::string> colour;
  } cases[] = {
      {"#305AFF", "305AFF"}, {"305aff", "305AFF"},      {"##305aff", "305AFF"},
      {" #305aff ", "305AFF"}, {"#FFF", std::nullopt}, {"#305AFF80", std::nullopt},
      {"#30 5AF", std::nullopt}, {"GGGGGG", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_hex_color(c.text), c.colour);
  }
}

TEST(CoreProperties, EscapesTheTitleAndStampsBothTimesAlike) {
  // Uses the form that reads the clock, so the checks below look at the shape of the stamp and not
  // at its value.
  const std::string xml = core_properties_xml("A <b> & \"c\"");
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<cp:coreProperties", 0), 0u);
  EXPECT_NE(xml.find("<dc:title>A &lt;b&gt; &amp; &quot;c&quot;</dc:title><dc:creator>Plexa</dc:creator>"),
            std::string::npos);
  const auto stamp_of = [&](const std::string& tag) {
    const std::string open = "<dcterms:" + tag + " xsi:type=\"dcterms:W3CDTF\">";
    // Gives the text from the end of the opening tag up to the next "<".
    const std::size_t at = xml.find(open) + open.size();
    return xml.substr(at, xml.find('<', at) - at);
  };
  const std::string created = stamp_of("created");
  EXPECT_EQ(created.size(), 20u);
  EXPECT_EQ(created.back(), 'Z');
  EXPECT_EQ(stamp_of("modified"), created);
  EXPECT_NE(core_properties_xml("").find("<dc:title></dc:title>"), std::string::npos);
}

}  // namespace
}  // namespace plexa::tools::office
