/*
 * Checks the text that workbooks are read into, from single helpers up to whole files. Some tests
 * fill Sheet objects directly; others write a small package into a temporary directory, or take
 * files that a Python script has made, and read them through read_office_file. The expected
 * strings hold the exact layout: header, cells joined by " | ", one line for each row that has
 * cells, notes and blank lines. A change to Sheet::write therefore shows up in many tests at once.
 */
#include "tools/office/read/workbook.hpp"

#include "testing/temp_dir.hpp"
#include "tools/office/package.hpp"
#include "tools/office/read/office_reader.hpp"
#include "tools/office/read/text_out.hpp"
#include "tools/office/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace plexa::tools::office::read {
namespace {

namespace fs = std::filesystem;

// The cases lie on both sides of the integer rule. 1e15 is the first value past it and goes
// through shortest_decimal, yet reads like an integer; -0.0 must lose its sign; 2.5e-7 and 1e20
// must be written out without an exponent.
TEST(WorkbookText, NumbersAsTheReaderWritesThem) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {3.0, "3"},
      {-2.0, "-2"},
      {-0.0, "0"},
      {1234567.0, "1234567"},
      {1e15, "1000000000000000"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.5e-7, "0.00000025"},
      {-1.5, "-1.5"},
      {45292.75, "45292.75"},
      {1e20, "100000000000000000000"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(number_text(c.v), c.text);
  }
  // number_text would take its integer branch for 45292, so the decimal rule is called directly to
  // show that it adds no ".0".
  EXPECT_EQ(shortest_decimal(45292.0), "45292");
}

TEST(WorkbookText, ShowsAtMost4000CellsASheet) {
  ReadContext context;
  WorkbookBudget budget(context);
  TextOut out(context);
  Sheet big("Big", budget);
  // Added last to first: the cells shown are the first in order, not the
  // first added, and a cell added twice counts once.
  for (std::uint32_t i = 4500; i-- > 0;) big.set_value(i / 10, i % 10, "v");
  // A1 is added a second time, after the sheet has passed its 4000 kept cells, so the value has to
  // land in the entry that is already there.
  big.set_value(0, 0, "v");
  big.write(out);
  Sheet exact("Exact", budget);
  // Exactly 4000 cells sit on the bound: all of them are shown and no count line may follow.
  for (std::uint32_t i = 0; i < 4000; ++i) exact.set_value(i, 0, "v");
  exact.write(out);
  const std::string text = out.result();
  EXPECT_EQ(text.rfind("=== Sheet \"Big\" (450 rows × 10 columns) ===\nA1: v | B1: v", 0), 0u);
  // Ten cells to a row put the 4000th in J400, so rows 401 to 450 make up the 500 hidden cells.
  // The two blank lines are the end of the count line plus the break after the sheet.
  EXPECT_NE(text.find("J400: v\n… 500 more cells not shown\n\n\n=== Sheet \"Exact\" (4000 rows × 1 columns) ===\n"),
            std::string::npos);
  EXPECT_EQ(text.find("more cells", text.find("Exact")), std::string::npos);
  // The result has lost its trailing white space, so the last cell ends the text.
  EXPECT_EQ(text.substr(text.size() - 8), "A4000: v");
  // The statistic counts calls that were let in, not distinct cells: 4500, the repeated A1, and
  // 4000 for the second sheet make 8501.
  EXPECT_EQ(context.stats.cells, 8501u);
}

// The script is slow next to the tests, so its files are made once for the suite and shared
// through a static directory; the tests only read them.
class WorkbookFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    const auto r = test::python(test::testdata("make_workbooks.py"), {dir_->str()});
    // When the script fails, its output is put in the message, since the tests below would
    // otherwise only report files that are not there.
    ASSERT_EQ(r.status, 0) << r.out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testing::TempDir* dir_;
};
testing::TempDir* WorkbookFiles::dir_ = nullptr;

TEST_F(WorkbookFiles, ReadsAnOpenpyxlWorkbook) {
  auto text = read_office_file(*dir_ / "book.xlsx");
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  // The milk cell holds the separator itself and is shown as it stands, without quoting. Cells
  // without content are left out, so row 3 goes from B3 on without an A3, and the empty sheet
  // still gets its header.
  const std::string head =
      "=== Sheet \"Data\" (3 rows × 7 columns) ===\n"
      "A1: Item | B1: Cost\n"
      "A2: Tea | milk | B2: 4\n"
      // openpyxl stores 0.1 + 0.2 with 15 significant digits.
      "B3: =SUM(B2) | C3: 1234567 | D3: 0.3 | E3: true | F3: 45292.75 | G3: 0.00000025\n\n"
      "=== Sheet \"Only C5\" (5 rows × 3 columns) ===\n"
      "C5: x\n\n"
      "=== Sheet \"Empty\" (0 rows × 0 columns) ===\n\n\n"
      "=== Sheet \"Big\" (90 rows × 50 columns) ===\n"
      "A1: 101 | B1: 102";
  EXPECT_EQ(text->substr(0, head.size()), head);
  // In the big sheet a cell holds 100 times its row plus its column, so AX80, in column 50, holds
  // 8050. It is the last one shown: 80 rows of 50 cells make 4000, and the other 10 rows make 500.
  EXPECT_NE(text->find("AX80: 8050\n… 500 more cells not shown"), std::string::npos);
  EXPECT_EQ(text->back(), 'n');  // the final trim leaves the count line last
}

TEST_F(WorkbookFiles, ReadsAnExcel97Workbook) {
  auto text = read_office_file(*dir_ / "book.xls");
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  // The Kinds sheet runs through the value kinds of the binary format: a date with a time, a date,
  // a time, the same serial as a plain number, booleans, integers, a fraction, text and formulas.
  EXPECT_EQ(*text,
            "=== Sheet \"Data\" (3 rows × 4 columns) ===\n"
            "A1: Item | B1: Cost\n"
            "A2: Tea | B2: 4\n"
            "C3: 1234567 | D3: 0.5\n\n"
            "=== Sheet \"Empty\" (0 rows × 0 columns) ===\n\n\n"
            "=== Sheet \"Kinds\" (3 rows × 5 columns) ===\n"
            "A1: 2024-01-01 18:00:00 | B1: 2024-02-29 | C1: 06:30:15 | D1: 45292.75\n"
            "A2: true | B2: false | C2: -3 | D2: 1.25 | E2: 123456789\n"
            "A3: Grüße € | B3: " +
                [] {
                  // 9000 characters do not fit in one BIFF8 record, which holds at most 8224 bytes
                  // of data, so the text must be joined across a CONTINUE record without losing or
                  // adding a character.
                  std::string s;
                  for (int i = 0; i < 9000; ++i) s += "é";
                  return s;
                }() +
                " | C3: =\"a\"&\"b\" | D3: =1/0");
}

// The workbook text of an .ods file of this content.xml.
base::Result<std::string> read_ods(const fs::path& path, const std::string& content) {
  // A package with only these two parts is enough for the reader; a failure to write it is handed
  // on as the result, so the test's own check reports it.
  auto written = write_package(path, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                                      {"content.xml", content}});
  if (!written.ok()) return written.error();
  return read_office_file(path);
}

TEST(WorkbookOds, ExpandsRepeatsAndReadsFormulas) {
  testing::TempDir dir;
  const std::string content =
      "<?xml version=\"1.0\"?><office:document-content xmlns:office=\"urn:o\" xmlns:table=\"urn:t\" "
      "xmlns:text=\"urn:x\"><office:body><office:spreadsheet>"
      "<table:table table:name=\"Plan &amp; cost\">"
      "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>Item</text:p></table:table-cell>"
      "<table:table-cell table:number-columns-repeated=\"2\"/>"
      "<table:table-cell office:value-type=\"float\" office:value=\"4\" table:formula=\"of:=2*[.B2]\"><text:p>4</text:p></table:table-cell></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"1048570\"><table:table-cell table:number-columns-repeated=\"1024\"/></table:table-row>"
      "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell office:value-type=\"boolean\" office:boolean-value=\"true\"/>"
      "<table:table-cell office:value-type=\"date\" office:date-value=\"2024-01-01\"/>"
      "<table:table-cell office:value-type=\"string\"><text:p>a<text:s text:c=\"2\"/>b</text:p><text:p>c</text:p></table:table-cell></table:table-row>"
      "</table:table><table:table table:name=\"Blank\"/></office:spreadsheet></office:body></office:document-content>";
  auto text = read_ods(dir / "plan.ods", content);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  // Repeats of blank cells move what follows without counting as content: two blanks after A1 put
  // the formula in D1, and 1048570 blank rows after row 1 put the next cells in rows 1048572 and
  // 1048573. Their 1024 blank columns leave the width at 4. The repeated row is written out twice,
  // and each paragraph of a cell starts a new line.
  EXPECT_EQ(*text,
            "=== Sheet \"Plan & cost\" (1048573 rows × 4 columns) ===\n"
            "A1: Item | D1: =2*[.B2]\n"
            "A1048572: true | B1048572: 2024-01-01 | C1048572: a  b\nc\n"
            "A1048573: true | B1048573: 2024-01-01 | C1048573: a  b\nc\n\n"
            "=== Sheet \"Blank\" (0 rows × 0 columns) ===");
}

// LibreOffice keeps an error value only as the text the cell shows, under a
// value type of its own (its office:value-type says "string", the value
// empty); with or without a formula, and repeated, the cell shows it.
TEST(WorkbookOds, ErrorValuesShowTheirText) {
  testing::TempDir dir;
  const std::string content =
      "<?xml version=\"1.0\"?><office:document-content xmlns:office=\"urn:o\" xmlns:table=\"urn:t\" "
      "xmlns:text=\"urn:x\" xmlns:calcext=\"urn:c\"><office:body><office:spreadsheet><table:table table:name=\"E\">"
      "<table:table-row><table:table-cell office:value-type=\"string\" office:string-value=\"\" "
      "calcext:value-type=\"error\"><text:p>#DIV/0!</text:p></table:table-cell>"
      "<table:table-cell table:formula=\"of:=NA()\" office:value-type=\"string\" office:string-value=\"\" "
      "calcext:value-type=\"error\"><text:p>#N/A</text:p></table:table-cell>"
      "</table:table-row>"
      "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell office:value-type=\"string\" "
      "office:string-value=\"\" calcext:value-type=\"error\"><text:p>#VALUE!</text:p></table:table-cell>"
      "</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>";
  auto text = read_ods(dir / "errors.ods", content);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  // The first cell shows its error text although its stored string is empty; B1 has a formula,
  // which goes before the value; the repeated row gives the same text in A2 and A3.
  EXPECT_EQ(*text,
            "=== Sheet \"E\" (3 rows × 2 columns) ===\n"
            "A1: #DIV/0! | B1: =NA()\n"
            "A2: #VALUE!\n"
            "A3: #VALUE!");
}

}  // namespace
}  // namespace plexa::tools::office::read

namespace plexa::tools::office::read {
namespace {

// The offsets are those from a group's first cell to the cell that takes the formula. The cases
// cover dollar signs, sheet names, whole rows and columns, and words that only look like
// references, such as LOG10, a table column named A1 or text in quotes. XFD is the last column, so
// one step right gives #REF!, as does one step up from row 1.
TEST(SharedFormulas, RelativeReferencesMoveByTheCellsOffset) {
  struct Case {
    const char* formula;
    std::int64_t rows, columns;
    const char* moved;
  } cases[] = {
      {"A1*2+$A$1", 3, 0, "A4*2+$A$1"},
      {"SUM(A$1:B2)", 2, 1, "SUM(B$1:C4)"},
      {"$A1+A$1", 1, 1, "$A2+B$1"},
      {"Sheet2!A1+'My sheet'!B$2", 1, 2, "Sheet2!C2+'My sheet'!D$2"},
      {"IF(A1>2,\"A1 stays\",'it''s'!A1)", 1, 0, "IF(A2>2,\"A1 stays\",'it''s'!A2)"},
      {"SUM(A:A)+SUM($B:C)+SUM(1:2)", 1, 1, "SUM(B:B)+SUM($B:D)+SUM(2:3)"},
      {"LOG10(A1)+ATAN2(1,2)+1.5E+3+Rate", 1, 0, "LOG10(A2)+ATAN2(1,2)+1.5E+3+Rate"},
      {"Table1[[#This Row],[A1]]+_xlfn.IFERROR(B1,#N/A)", 1, 0, "Table1[[#This Row],[A1]]+_xlfn.IFERROR(B2,#N/A)"},
      {"XFD1+A1048576", 0, 1, "#REF!+B1048576"},
      {"A2-A1", -1, 0, "A1-#REF!"},
      {"a1+b2", 1, 1, "B2+C3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(shift_formula(c.formula, c.rows, c.columns), c.moved);
  }
}

// Only a function's name loses the prefix of functions newer than the file
// format: a text or a sheet's name, quoted or not, is shown as written.
TEST(SharedFormulas, FuturePrefixesOnlyOnFunctions) {
  const std::pair<const char*, const char*> cases[] = {
      {"_xlfn.CONCAT(A1)", "CONCAT(A1)"},
      {"1+_xlfn.IFS(A1>0,1)*_xlfn.XOR(TRUE)", "1+IFS(A1>0,1)*XOR(TRUE)"},
      {"'_xlfn.Q1'!A1+1", "'_xlfn.Q1'!A1+1"},
      {"SUM('_xlfn.data'!B2:B9)", "SUM('_xlfn.data'!B2:B9)"},
      {"_xlfn.Q1!A1", "_xlfn.Q1!A1"},
      {"'it''s _xlfn.x'!A1&\"_xlfn.\"", "'it''s _xlfn.x'!A1&\"_xlfn.\""},
      {"\"a\"\"_xlfn.\"&_xlfn.CONCAT(\"\")", "\"a\"\"_xlfn.\"&CONCAT(\"\")"},
      {"my_xlfn.X(1)", "my_xlfn.X(1)"},
      {"'open _xlfn.", "'open _xlfn."},
  };
  // The last case has an opening quote without an end. It must come back unchanged, since the
  // prefix in it belongs to a name that was never closed.
  for (const auto& [written, shown] : cases) {
    SCOPED_TRACE(written);
    EXPECT_EQ(without_future_prefixes(written), shown);
  }
}

TEST(SharedFormulas, XlsxCellsTakeTheirGroupsFormula) {
  testing::TempDir dir;
  // Group 0 starts in B1 and its other cells name it by number only. D2 names a group 9 that is
  // not defined. E4 has no formula element and belongs to the array only through the range given
  // in E3.
  const std::string sheet =
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f t=\"shared\" ref=\"B1:C3\" si=\"0\">A1*2+$A$1</f><v>3</v></c>"
      "<c r=\"C1\"><f t=\"shared\" si=\"0\"/><v>7</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>2</v></c><c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>5</v></c>"
      "<c r=\"D2\"><f t=\"shared\" si=\"9\"/><v>0</v></c></row>"
      "<row r=\"3\"><c r=\"C3\"><f t=\"shared\" si=\"0\"/></c>"
      "<c r=\"E3\" t=\"str\"><f t=\"array\" ref=\"E3:E4\">A1:A2&amp;\"x\"</f><v>1x</v></c></row>"
      "<row r=\"4\"><c r=\"E4\" t=\"str\"><v>2x</v></c>"
      "<c r=\"F4\" t=\"str\"><f>_xlfn.CONCAT(A1,\"_xlfn.\")</f><v>1_xlfn.</v></c>"
      "<c r=\"G4\"><f>'_xlfn.Q1'!A1+1</f><v>1</v></c></row>"
      "</sheetData></worksheet>";
  ASSERT_TRUE(write_package(dir / "shared.xlsx",
                            {{"xl/workbook.xml",
                              "<workbook xmlns:r=\"urn:r\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
                             {"xl/_rels/workbook.xml.rels",
                              "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
                             {"xl/worksheets/sheet1.xml", sheet}})
                  .ok());
  auto text = read_office_file(dir / "shared.xlsx");
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  // C3 lies two rows down and one column right of B1, so A1 becomes B3 while $A$1 stays. D2 has no
  // formula to take and shows its value 0.
  EXPECT_EQ(*text,
            "=== Sheet \"S\" (4 rows × 7 columns) ===\n"
            "A1: 1 | B1: =A1*2+$A$1 | C1: =B1*2+$A$1\n"
            "A2: 2 | B2: =A2*2+$A$1 | D2: 0\n"
            // Every cell of an array formula shows it, in braces.
            "C3: =B3*2+$A$1 | E3: {=A1:A2&\"x\"}\n"
            "E4: {=A1:A2&\"x\"} | F4: =CONCAT(A1,\"_xlfn.\") | G4: ='_xlfn.Q1'!A1+1");

  // A group of 5000 cells: the 4000 shown take the formula, the rest count.
  std::string rows = "<row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:A5000\" si=\"0\">B1+1</f></c></row>";
  // Only the first row carries the formula's text, so a shown cell further down is right only if
  // it was moved from there.
  for (int r = 2; r <= 5000; ++r)
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><f t=\"shared\" si=\"0\"/></c></row>";
  ASSERT_TRUE(write_package(dir / "long.xlsx",
                            {{"xl/workbook.xml",
                              "<workbook xmlns:r=\"urn:r\"><sheets><sheet name=\"L\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
                             {"xl/_rels/workbook.xml.rels",
                              "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
                             {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"}})
                  .ok());
  text = read_office_file(dir / "long.xlsx");
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  const std::string head = "=== Sheet \"L\" (5000 rows × 1 columns) ===\nA1: =B1+1\nA2: =B2+1\n";
  EXPECT_EQ(text->substr(0, head.size()), head);
  // A4000 lies 3999 rows below the first cell, which turns B1 into B4000. The other 1000 cells are
  // counted and not written.
  const std::string tail = "A4000: =B4000+1\n… 1000 more cells not shown";
  EXPECT_EQ(text->substr(text->size() - tail.size()), tail);
}

}  // namespace
}  // namespace plexa::tools::office::read
