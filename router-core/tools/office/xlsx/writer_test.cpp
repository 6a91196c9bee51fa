/*
 * Checks the workbook writer from outside: sheet descriptions in JSON go through write_workbook or
 * the create_spreadsheet tool, and the assertions look at two results, the summary text for the
 * model and the saved file as another program reads it. The fixture keeps one temporary workbook
 * path and the last dump of it, so a test has to write and dump before it looks up sheets or
 * cells. Refused input is checked by its message and by the absence of a file. sheet_name and
 * check_formula are also called directly. Two tests depend on the machine, needing LibreOffice or
 * a German locale, and skip themselves without them.
 */
#include "tools/office/xlsx/writer.hpp"

#include "testing/temp_dir.hpp"
#include "tools/office/office_tools.hpp"
#include "tools/office/test_support.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <map>
#include <cstdlib>

namespace plexa::tools::office::xlsx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kDumpScript = std::string(PLEXA_SOURCE_DIR) + "/router-core/tools/office/xlsx/testdata/xlsx_dump.py";

// What openpyxl reads back from a workbook (testdata/xlsx_dump.py). Debian's
// python3 carries the reader; a python3 earlier on PATH may not.
json dump(const fs::path& file) {
  // The command is one shell string, so both paths are quoted; a space in the temporary or source
  // folder would otherwise split an argument.
  auto run = test::run_command("/usr/bin/python3 " + test::shell_quote(kDumpScript) + " " +
                               test::shell_quote(file.string()));
  // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a function that
  // returns a value. The script's output becomes the failure message.
  EXPECT_EQ(run.status, 0) << run.out;
  // With exceptions off, output that isn't JSON gives a discarded value instead of a throw, so the
  // status check above stays the visible failure.
  return json::parse(run.out, nullptr, false);
}

// gtest builds a new fixture object for each test, so every test starts with its own folder and an
// empty `read`. Tests either use write_ok, which fills `read`, or call write or write_workbook and
// assign `read` themselves before using sheet() or cell().
class WorkbookWriterTest : public ::testing::Test {
 protected:
  // Parsing here throws on malformed text, so an input that is meant to be refused must still be
  // valid JSON; the Result reports only what the writer itself rejects.
  base::Result<std::string> write(const std::string& input_text) {
    return write_workbook(json::parse(input_text), file());
  }
  // The summary of a write that must succeed, with what openpyxl reads.
  std::string write_ok(const std::string& input_text) {
    // When the write fails, the empty string comes back and `read` keeps what it held before. The
    // error text is evaluated only on failure, because gtest skips the streamed part of a passing
    // expectation.
    auto r = write(input_text);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (!r.ok()) return "";
    read = dump(file());
    return *r;
  }
  fs::path file() const { return dir.path() / "book.xlsx"; }
  const json& sheet(std::size_t i = 0) const { return read["sheets"][i]; }
  // These lookups are const, so operator[] can't insert a missing key, and nlohmann requires the
  // key to exist. Ask contains() first where a cell may be absent from the dump.
  const json& cell(const std::string& ref, std::size_t s = 0) const { return sheet(s)["cells"][ref]; }

  plexa::testing::TempDir dir;
  // The dump of the last workbook read. sheet() and cell() return references into it, which stop
  // being valid once a new dump is assigned.
  json read;
};

// C2 and C3 divide by B4, which stands further down the sheet, so results can't simply be computed
// from top to bottom. VLOOKUP stands for a function the writer does not compute: its formula is
// kept, without a result.
TEST_F(WorkbookWriterTest, BudgetWithComputedValuesFormatsAndChart) {
  std::string summary = write_ok(R"J({"path": "budget.xlsx", "sheets": [{"name": "Budget", "header": true,
    "rows": [["Item", "Cost", "Share"], ["Rent", 1200, {"formula": "B2/B4", "format": "percent"}],
             ["Food", 300.5, "=B3/B4"], ["Total", "=SUM(B2:B3)", "=VLOOKUP(1,A1:B2,2)"]],
    "columns": [{}, {"format": "money"}],
    "charts": [{"type": "pie", "title": "Costs", "categories": "A2:A3", "series": [{"name": "B1", "values": "B2:B3"}]}]}]})J");
  // B4 is 1200 + 300.5 = 1500.5, shown through the column's money format. C2 is 1200 / 1500.5,
  // about 0.7997, shown as 80.0% through its own format, while C3 has no format and shows as
  // 0.200267. C4 counts among the four formulas but is reported apart, as it has no computed value
  // to quote.
  EXPECT_EQ(summary,
            "sheet \"Budget\" (4 rows × 3 columns, 4 formulas, 1 chart).\n"
            "Computed values (quote these, not your own arithmetic): C2 = 80.0%, C3 = 0.200267, B4 = $1,500.50.\n"
            "1 formulas use functions calculated only when the file is opened in Excel or LibreOffice.");
  EXPECT_NE(read["app"].get<std::string>().find("<Application>Plexa</Application>"), std::string::npos);
  // A successful write must leave no working file beside the finished workbook.
  EXPECT_FALSE(fs::exists(dir.path() / "book.tmp-xlsx"));
  EXPECT_EQ(sheet()["name"], "Budget");
  // The header row: shaded, bold, bordered, frozen and filtered.
  EXPECT_EQ(cell("A1")["fill"], "EEF1F6");
  EXPECT_EQ(cell("B1")["bold"], true);
  EXPECT_EQ(cell("C1")["border"], "thin");
  EXPECT_EQ(cell("B1")["format"], "General");  // the column format stays out of the header
  EXPECT_EQ(sheet()["freeze"], "A2");
  EXPECT_EQ(sheet()["filter"], "A1:C4");
  // Formulas stay live and carry what was computed.
  EXPECT_EQ(cell("B4")["value"], "=SUM(B2:B3)");
  EXPECT_EQ(cell("B4")["cached"], 1500.5);
  EXPECT_EQ(cell("B4")["format"], "$#,##0.00");
  EXPECT_EQ(cell("C2")["format"], "0.0%");
  // The file holds the full quotient, not the 80.0% of the summary, so rounding for display must
  // not reach the cached value.
  EXPECT_DOUBLE_EQ(cell("C2")["cached"].get<double>(), 1200 / 1500.5);
  // An uncomputed formula carries no cached result at all, rather than a zero that a reader could
  // take for the answer.
  EXPECT_TRUE(cell("C4")["cached"].is_null());
  EXPECT_EQ(cell("C4")["value"], "=VLOOKUP(1,A1:B2,2)");
  const json& chart = sheet()["charts"][0];
  EXPECT_EQ(chart["kind"], "PieChart");
  EXPECT_EQ(chart["title"], "Costs");
  EXPECT_EQ(chart["at"], json::parse("[0, 4]"));  // one empty column right of the data
  // The input gives plain references such as B2:B3; the chart stores them with the sheet's name
  // and absolute markers.
  EXPECT_EQ(chart["series"][0]["values"], "Budget!$B$2:$B$3");
  EXPECT_EQ(chart["series"][0]["categories"], "Budget!$A$2:$A$3");
  EXPECT_EQ(chart["series"][0]["name"], "Budget!$B$1");
}

// The data starts at B2, so the first entry of a row and the first entry of "columns" both belong
// to column B, not A. Styles are layered: column format, header style, "formats" ranges in their
// order, and the cell's own settings, with the more specific one winning where two set the same
// property.
TEST_F(WorkbookWriterTest, CellKindsAndStyleLayers) {
  std::string summary = write_ok(R"J({"sheets": [{"header": true, "start": "B2",
    "rows": [["Name", null, {"value": "Plain", "bold": false}],
             ["=", [1, "a"], {"value": "=B3&\"!\""}],
             [{"value": "Docs", "link": "https://example.com/docs"}, {"link": "mailto:a@b.c", "value": 5},
              {"link": "internal:Sheet1!A1"}],
             [true, {"value": 0.25, "format": "percent", "bold": 1}, {"formula": 42, "value": {"value": 7}}],
             [{"value": "cell", "color": "#ff0000", "fill": "00ff00", "align": "center", "wrap": true, "size": 14,
               "italic": true, "border": true}, {"value": "x", "align": "Center", "fill": "#FFF"}, {}]],
    "columns": [{"format": "decimal"}],
    "formats": [{"range": "D3:D4", "fill": "#FFFFFF", "italic": true}, {"range": "D4", "fill": "#000000"}]}]})J");
  // Only D3 counts as a formula. It joins the text of B3, a lone equals sign, with an exclamation
  // mark, which gives "=!"; the final full stop belongs to the summary.
  EXPECT_EQ(summary,
            "sheet \"Sheet1\" (5 rows × 3 columns, 1 formulas).\n"
            "Computed values (quote these, not your own arithmetic): D3 = =!.");
  EXPECT_EQ(cell("B2")["value"], "Name");
  EXPECT_EQ(cell("C2")["fill"], "EEF1F6");  // a null header cell is a styled blank
  EXPECT_TRUE(cell("C2")["value"].is_null());
  EXPECT_EQ(cell("D2")["bold"], false);  // its own bold false beats the header's
  EXPECT_EQ(cell("D2")["fill"], "EEF1F6");
  // An equals sign with nothing after it is stored as text, yet it still takes the decimal format
  // of its column.
  EXPECT_EQ(cell("B3")["value"], "=");
  EXPECT_EQ(cell("B3")["type"], "s");
  EXPECT_EQ(cell("B3")["format"], "#,##0.00");
  // An array has no cell type of its own, so it is written as its compact JSON text.
  EXPECT_EQ(cell("C3")["value"], "[1,\"a\"]");
  EXPECT_EQ(cell("D3")["value"], "=B3&\"!\"");
  // Both ranges cover D4 but only the first covers D3, so D3 keeps white while the later range
  // turns D4 black.
  EXPECT_EQ(cell("D3")["fill"], "FFFFFF");
  EXPECT_EQ(cell("D3")["italic"], true);
  EXPECT_EQ(cell("B4")["value"], "Docs");
  EXPECT_EQ(cell("B4")["link"], "https://example.com/docs");
  // A linked cell displays its value as text, so the number 5 reads back as "5". Without a value,
  // as in D4, the link itself is displayed.
  EXPECT_EQ(cell("C4")["value"], "5");
  EXPECT_EQ(cell("C4")["link"], "mailto:a@b.c");
  EXPECT_EQ(cell("D4")["value"], "internal:Sheet1!A1");
  EXPECT_EQ(cell("D4")["fill"], "000000");  // black is a colour too
  EXPECT_EQ(cell("B5")["value"], true);
  EXPECT_EQ(cell("C5")["value"], 0.25);
  EXPECT_EQ(cell("C5")["format"], "General");  // a style that does not read is dropped
  EXPECT_EQ(cell("D5")["value"], 7);           // a formula that is no text is passed over
  const json& styled = cell("B6");
  EXPECT_EQ(styled["color"], "FF0000");
  EXPECT_EQ(styled["fill"], "00FF00");
  EXPECT_EQ(styled["align"], "center");
  EXPECT_EQ(styled["wrap"], true);
  EXPECT_EQ(styled["size"], 14.0);
  EXPECT_EQ(styled["italic"], true);
  EXPECT_EQ(styled["border"], "thin");
  // The cell's many settings leave out a number format, so the column's decimal format still shows
  // through.
  EXPECT_EQ(styled["format"], "#,##0.00");
  // Neither the capitalised "Center" nor the three-digit colour is accepted, and the cell's text
  // is written without them instead of the call being refused.
  EXPECT_TRUE(cell("C6")["align"].is_null());
  EXPECT_TRUE(cell("C6")["fill"].is_null());
  // The header is in row 2, so the freeze starts at row 3. It uses column A although the data
  // starts in B, which freezes rows and no columns.
  EXPECT_EQ(sheet()["freeze"], "A3");
}

// Three sheets whose names differ at most in case, so that renaming, references between sheets,
// error reporting and the cut-off of a long summary meet in one workbook.
TEST_F(WorkbookWriterTest, SheetsFormulasAcrossThemAndTheSummary) {
  json rows = json::array();
  // Row i holds i and its double, so B45 is 90, and the sum of A1:A45 is 45 * 46 / 2 = 1035.
  for (int i = 1; i <= 45; ++i) rows.push_back(json::array({i, "=A" + std::to_string(i) + "*2"}));
  json input = {{"sheets", json::array({{{"name", "Data"}, {"rows", rows}},
                                        {{"name", "data"}, {"rows", json::parse(R"J([["=Data!B45+1", "=B1", "=1/0"],
                                          ["=SUM('data'!A1, Data!A1:A45)", "=C1&\"x\""]])J")}},
                                        {{"name", "Data"}, {"rows", json::parse("[[1]]")}}})}};
  // The input is already a JSON value, so this bypasses the fixture's text helpers, and `read` has
  // to be filled by hand afterwards.
  auto r = write_workbook(input, file());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  read = dump(file());
  // The second sheet's B1 refers to itself, and B2 inherits the division error of C1. With several
  // sheets the cell names carry their sheet's final name, "data 2", not the name in the input.
  std::string expected =
      "sheet \"Data\" (45 rows × 2 columns, 45 formulas); sheet \"data 2\" (2 rows × 3 columns, 5 formulas); "
      "sheet \"Data 3\" (1 rows × 1 columns).\n"
      "Formula errors to fix: data 2!B1 =B1 → #CYCLE!; data 2!C1 =1/0 → #DIV/0!; data 2!B2 =C1&\"x\" → #DIV/0!.\n"
      "Computed values (quote these, not your own arithmetic): ";
  // The two sheets have 45 + 5 = 50 formulas, of which three are errors. That leaves 47 values:
  // the first 40 are quoted and the other 7 are only counted.
  for (int i = 1; i <= 40; ++i) expected += (i > 1 ? ", " : "") + ("Data!B" + std::to_string(i)) + " = " + std::to_string(2 * i);
  expected += ", … and 7 more.";
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(read["sheets"][1]["name"], "data 2");
  EXPECT_EQ(cell("A1", 1)["cached"], 91);
  EXPECT_EQ(cell("A2", 1)["cached"], 1 + 1035);  // 'data' is the first sheet, Data
  EXPECT_EQ(cell("C1", 1)["cached"], "#DIV/0!");
  // A circular reference has no error value in the file: the spreadsheet
  // program reports it; the summary names it.
  EXPECT_TRUE(cell("B1", 1)["cached"].is_null());
}

// Logicals and errors are cached as cells of their own type, and functions
// newer than the 2007 format carry their prefix in the file.
TEST_F(WorkbookWriterTest, CachedResultsKeepTheirTypeAndNewerFunctionsTheirPrefix) {
  // A1 is 2, so B1 is true, C1 false, and M1 takes the branch 2 < 3. The row also mixes function
  // names that lack the prefix, already have it, are in lower case, or merely appear inside a
  // quoted text, which must stay as it is.
  write_ok(R"J({"sheets": [{"rows": [[2, "=A1>1", "=A1<1", "=1/0", "=Nowhere!A1", "=\"TRUE\"",
    "=CONCAT(\"a\",A1)", "=_xlfn.CONCAT(A1)", "=textjoin(\",\",TRUE,A1:B1)&\"concat(\"", "=SQRT(-1)",
    "=1/3&\"\"", "=SORT(A1:B1)", "=IF(A1>1,A1<3)"]]}]})J");
  struct Case {
    std::string ref, type;
    json cached;
    std::string formula;
  };
  const Case cases[] = {
      {"B1", "bool", true, "=A1>1"},
      {"C1", "bool", false, "=A1<1"},
      {"D1", "error", "#DIV/0!", "=1/0"},
      {"E1", "error", "#REF!", "=Nowhere!A1"},
      {"F1", "str", "TRUE", "=\"TRUE\""},
      {"G1", "str", "a2", "=_xlfn.CONCAT(\"a\",A1)"},
      {"H1", "str", "2", "=_xlfn.CONCAT(A1)"},
      {"I1", "none", nullptr, "=_xlfn.TEXTJOIN(\",\",TRUE,A1:B1)&\"concat(\""},
      {"J1", "error", "#NUM!", "=SQRT(-1)"},
      {"K1", "str", "0.333333333333333", "=1/3&\"\""},
      {"L1", "none", nullptr, "=_xlfn._xlws.SORT(A1:B1)"},
      {"M1", "bool", true, "=IF(A1>1,A1<3)"},
  };
  // The dump gives a cached error as plain text, so "#DIV/0!" there could equally be a string.
  // This second read asks openpyxl for the cell's own type. The script tests for an error before a
  // string, because an error's value is a Python string too.
  const auto r = test::python_code(
      "import sys, openpyxl\n"
      "ws = openpyxl.load_workbook(sys.argv[1], data_only=True).active\n"
      "for c in ws[1]:\n"
      "    v = c.value\n"
      "    kind = 'bool' if isinstance(v, bool) else 'error' if c.data_type == 'e' else 'none' if v is None else 'str' if isinstance(v, str) else 'num'\n"
      "    print(c.coordinate, kind)\n",
      {file().string()});
  ASSERT_EQ(r.status, 0) << r.out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_NE(r.out.find(c.ref + " " + c.type + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(cell(c.ref)["cached"], c.cached);
    EXPECT_EQ(cell(c.ref)["value"], c.formula);
  }
}

// The first sheet covers tables and layout, the second column widths and charts. Sales has a
// single row, used up as the table's header, so the table's range is extended to row 2.
TEST_F(WorkbookWriterTest, LayoutTablesMergesValidationsAndCharts) {
  write_ok(R"J({"sheets": [{"name": "Sales", "table": true, "freeze": "B2",
    "rows": [[2024, "Region", null, "Notes", "region", "Region"]],
    "merge": ["A1:A1", "H1:G1"],
    "dropdowns": [{"range": "B2:B9", "options": ["Yes", "No \"way\""]}],
    "columns": [{"width": 300}, {"width": 0.5}]},
   {"name": "Chart data", "header": true,
    "rows": [["Month", "Revenue", "Cost", "Margin"], ["Jan", 10, 5, 1234567], ["Feb", 12, 6, 2], ["Mar", 14, 7, 3],
             ["a much longer label that keeps going on and on, past any sensible column width at all"]],
    "columns": [{}, {}, {}, {"format": "integer"}],
    "charts": [{"type": "line", "title": "Trend", "categories": "A2:A4", "x_title": "Month", "y_title": "EUR",
                "series": [{"name": "B1", "values": "B2:B4"}, {"name": "Revenue plan", "values": "'Sales'!A2:A4"}]},
               {"type": "Line", "series": [{"values": "C2:C4"}]},
               {"type": "bar_stacked", "series": [{"values": "C2:C4"}], "at": "$H$40"},
               {"type": "scatter", "series": [{"values": "C2:C4"}], "categories": "B2:B4"}]}]})J");
  const json& sales = sheet(0);
  EXPECT_EQ(sales["tables"][0]["ref"], "A1:F2");  // a table always has a data row
  // Column names must be unique with case ignored. The number 2024 becomes text, the empty third
  // name becomes Column3, and the repeats of "Region" in the fifth and sixth columns become
  // region2 and Region3, each keeping its own spelling.
  EXPECT_EQ(sales["tables"][0]["columns"],
            json::parse(R"(["2024", "Region", "Column3", "Notes", "region2", "Region3"])"));
  EXPECT_EQ(cell("A1")["fill"], "EEF1F6");
  // A merge of one cell, A1:A1, is dropped without an error, and the reversed H1:G1 is put in
  // order.
  EXPECT_EQ(sales["merges"], json::parse(R"(["G1:H1"])"));
  EXPECT_EQ(sales["freeze"], "B2");
  EXPECT_EQ(sales["validations"][0]["range"], "B2:B9");
  // The list is stored as one quoted text, so the quotes inside an option are doubled.
  EXPECT_EQ(sales["validations"][0]["list"], "\"Yes,No \"\"way\"\"\"");
  // Requested widths are held within 1 to 255: 300 comes down and 0.5 goes up. int() drops the
  // fraction, so only whole character widths are compared here.
  EXPECT_EQ(int(sales["widths"]["A"].get<double>()), 255);
  EXPECT_EQ(int(sales["widths"]["B"].get<double>()), 1);

  const json& data = sheet(1);
  EXPECT_EQ(int(data["widths"]["A"].get<double>()), 60);  // capped
  EXPECT_EQ(int(data["widths"]["B"].get<double>()), 12);  // "Revenue" 7 + 3 + 2
  EXPECT_EQ(int(data["widths"]["C"].get<double>()), 9);   // "Cost" 4 + 3 + 2
  // The widest cell decides the column. The header "Margin" needs 6 + 3 + 2 = 11, so the formatted
  // number's 15 wins.
  EXPECT_EQ(int(data["widths"]["D"].get<double>()), 15);  // 7 digits + 2 + 4 for the format + 2
  const json& charts = data["charts"];
  // A fatal check, because the lines below index four charts and const indexing past the end of a
  // JSON array is undefined.
  ASSERT_EQ(charts.size(), 4u);
  EXPECT_EQ(charts[0]["kind"], "LineChart");
  EXPECT_EQ(charts[0]["at"], json::parse("[0, 5]"));
  EXPECT_EQ(charts[0]["x_title"], "Month");
  EXPECT_EQ(charts[0]["y_title"], "EUR");
  // A series name that reads as a cell reference is linked to that cell; other text, such as
  // "Revenue plan" below, is kept as a literal name.
  EXPECT_EQ(charts[0]["series"][0]["name"], "'Chart data'!$B$1");
  EXPECT_EQ(charts[0]["series"][1]["name"], "Revenue plan");
  EXPECT_EQ(charts[0]["series"][1]["values"], "Sales!$A$2:$A$4");
  // Categories are given once for the chart and belong to the chart's own sheet, even for a series
  // whose values come from Sales.
  EXPECT_EQ(charts[0]["series"][1]["categories"], "'Chart data'!$A$2:$A$4");
  // Chart types are matched with their case, so "Line" is not a line chart and falls back to
  // vertical columns.
  EXPECT_EQ(charts[1]["kind"], "BarChart");
  EXPECT_EQ(charts[1]["bar_dir"], "col");
  // Charts without a position are stacked 16 rows apart in the same column. Positions count from
  // zero, as row and then column, so [16, 5] is F17.
  EXPECT_EQ(charts[1]["at"], json::parse("[16, 5]"));
  EXPECT_EQ(charts[2]["bar_dir"], "bar");
  EXPECT_EQ(charts[2]["grouping"], "stacked");
  // $H$40 is zero-based row 39 and column 7; the absolute markers in the input are accepted.
  EXPECT_EQ(charts[2]["at"], json::parse("[39, 7]"));
  EXPECT_EQ(charts[3]["kind"], "ScatterChart");
  // The fourth chart starts at 3 * 16 = 48: the third keeps its place in the stack although it was
  // positioned by hand.
  EXPECT_EQ(charts[3]["at"], json::parse("[48, 5]"));
}

// `error` is the start of the expected message, because some messages go on to quote long input.
TEST_F(WorkbookWriterTest, Refusals) {
  struct Case {
    std::string name, input, error;
  };
  // The sixty options come to 349 characters when joined: 10 * 4 for opt0 to opt9, 50 * 5 for
  // opt10 to opt59, and 59 commas.
  std::string long_options = "[";
  for (int i = 0; i < 60; ++i) long_options += std::string(i ? "," : "") + "\"opt" + std::to_string(i) + "\"";
  long_options += "]";
  // Several cases sit right at a limit. XFD is the last column, so the second value of that row
  // falls outside the sheet. A header in row 1048576 is itself inside, but the freeze below it
  // would need row 1048577. The long text is one character over 32,767. The formula =1)+(2 has
  // equal numbers of parentheses and still fails, because the first one closes nothing. Chart
  // numbers in messages count from one.
  const Case cases[] = {
      {"no sheets key", R"({"path": "a.xlsx"})", "invalid spreadsheet: expected `sheets`: missing field `sheets`"},
      {"no sheet", R"({"sheets": []})", "a spreadsheet needs at least one sheet"},
      {"start", R"({"sheets": [{"start": "B0"}]})", "invalid start cell B0"},
      {"merge", R"({"sheets": [{"merge": ["A1:"]}]})", "invalid merge range A1:"},
      {"overlap", R"({"sheets": [{"merge": ["B2:C3", "A1:B2"]}]})",
       "Merge range A1:B2 overlaps with previous merge range B2:C3."},
      {"format range", R"({"sheets": [{"formats": [{"range": "x", "bold": true}]}]})", "invalid range x"},
      {"format cells", R"({"sheets": [{"formats": [{"range": "A1:B100000"}, {"range": "C1"}]}]})",
       "format ranges cover too many cells; use tighter ranges"},
      {"unclosed (", R"({"sheets": [{"rows": [[1], [2], [3], [4], [5], [6], [0, "=SUM(B2:B6"]]}]})",
       "cell B7: formula =SUM(B2:B6 has an unclosed ("},
      {"unmatched )", R"({"sheets": [{"rows": [["=1)+(2"]]}]})", "cell A1: formula =1)+(2 has an unmatched )"},
      {"quote", R"({"sheets": [{"rows": [["=\"a(\""], ["=\"b"]]}]})", "cell A2: formula =\"b has an unclosed quote"},
      {"freeze", R"({"sheets": [{"freeze": "top"}]})", "invalid freeze cell top"},
      {"freeze limit", R"({"sheets": [{"freeze": "A1048577"}]})",
       "Row or column exceeds Excel's allowed limits (1,048,576 x 16,384)."},
      {"header at the last row", R"({"sheets": [{"header": true, "start": "A1048576", "rows": [["h"]]}]})",
       "Row or column exceeds Excel's allowed limits (1,048,576 x 16,384)."},
      {"long row", R"({"sheets": [{"start": "XFD1", "rows": [[1, 2]]}]})",
       "Row or column exceeds Excel's allowed limits (1,048,576 x 16,384)."},
      {"dropdown", R"({"sheets": [{"dropdowns": [{"range": "B", "options": []}]}]})", "invalid dropdown range B"},
      {"dropdown length", R"({"sheets": [{"dropdowns": [{"range": "A1", "options": )" + long_options + "}]}]}",
       "Validation list length '349' including commas is greater than Excel's limit of 255 characters: opt0,"},
      {"no series", R"({"sheets": [{"charts": [{"series": [{"values": "A1:A2"}]}, {}]}]})", "chart 2 has no series"},
      {"series values", R"({"sheets": [{"charts": [{"series": [{"values": "Data!"}]}]}]})", "invalid range Data!"},
      {"categories", R"({"sheets": [{"charts": [{"categories": "A", "series": [{"values": "B1:B2"}]}]}]})",
       "invalid range A"},
      {"chart cell", R"({"sheets": [{"charts": [{"at": "here", "series": [{"values": "B1:B2"}]}]}]})",
       "invalid chart cell here"},
      {"link", R"({"sheets": [{"rows": [[{"link": "www.example.com"}]]}]})",
       "Unknown/unsupported url type: 'www.example.com'."},
      {"long text", R"({"sheets": [{"rows": [[")" + std::string(32768, 'x') + R"("]]}]})",
       "String exceeds Excel's limit of 32,767 characters."},
      {"second sheet", R"({"sheets": [{"rows": [[1]]}, {"rows": [["=(("]]}]})", "cell A1: formula =(( has an unclosed ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    // The cases share one folder, so a workbook written by an earlier case would also make this
    // check fail for those that follow.
    EXPECT_FALSE(fs::exists(file()));
  }
  // This range has 2 * 100000 = 200000 cells and is accepted by itself. The refused case above
  // adds only C1, so the limit applies to the total over a sheet's ranges.
  EXPECT_TRUE(write(R"({"sheets": [{"formats": [{"range": "A1:B100000"}]}]})").ok());
}

// The content is valid and the failure comes at the save step. The first entry of the error chain
// must name that step together with the path.
TEST_F(WorkbookWriterTest, SaveFailureNamesThePath) {
  fs::create_directory(file());  // a folder where the workbook should go
  auto r = write(R"({"sheets": [{"rows": [[1]]}]})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain().front(), "saving " + file().string());
}

// A taken name gets its 1-based position as suffix, so a second "Data" at position 2 becomes "Data
// 2". Characters Excel forbids, outer spaces and outer apostrophes are removed first, and if
// nothing is left the name is "Sheet" plus the position.
TEST(WorkbookNames, SheetNames) {
  struct Case {
    std::string raw;
    std::size_t position;
    std::vector<std::string> taken;
    std::string expected;
  };
  std::string forty(40, 'n');
  // Twenty-eight letters plus " 3" make 30 characters. Room for another " 3" within 31 leaves 29,
  // which is the letters and a space, and so leads back to the taken name. The suffix " 3-2" needs
  // four characters, leaving 27 letters and exactly 31 in total.
  std::string cut(28, 'c');
  const Case cases[] = {
      {"Data", 2, {"Data"}, "Data 2"},
      {"data", 2, {"DATA"}, "data 2"},
      {"Data", 3, {"Data", "data 2"}, "Data 3"},
      {"*/:?[\\]", 4, {}, "Sheet4"},
      {"", 1, {}, "Sheet1"},
      {"Sheet1", 2, {"Sheet1"}, "Sheet1 2"},
      {forty, 1, {}, std::string(31, 'n')},
      {"'Q1'", 1, {}, "Q1"},
      {"  a:b  ", 1, {}, "ab"},
      {"Ünïcødé", 2, {"ünïcødé"}, "Ünïcødé"},  // only ASCII letters fold
      // The cut gives back the same name: a free one is still found.
      {cut + " 3", 3, {cut + " 3"}, cut.substr(0, 27) + " 3-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(sheet_name(c.raw, c.position, c.taken), c.expected);
  }
}

// In the last formula both a parenthesis and a quote are left open. The quote is the one reported,
// since text after an open quote can't be counted as parentheses.
TEST(WorkbookNames, FormulaSyntax) {
  EXPECT_TRUE(check_formula("=IF(A1>0,\"(\",\")\")").ok());
  EXPECT_TRUE(check_formula("=SUM((A1:A3))").ok());
  EXPECT_EQ(check_formula("=SUM(B2:B6").error().to_string(), "formula =SUM(B2:B6 has an unclosed (");
  EXPECT_EQ(check_formula("=A1)").error().to_string(), "formula =A1) has an unmatched )");
  EXPECT_EQ(check_formula("=\"a").error().to_string(), "formula =\"a has an unclosed quote");
  EXPECT_EQ(check_formula("=(\"a").error().to_string(), "formula =(\"a has an unclosed quote");
}

}  // namespace
}  // namespace plexa::tools::office::xlsx

namespace plexa::tools::office::xlsx {
namespace {

class SpreadsheetToolTest : public test::WorkspaceTest {};

// Runs the whole tool rather than the writer alone: the relative path lands in the workspace, the
// upper-case extension is accepted and kept, and the tool puts "Created" or "Overwrote" before the
// writer's summary.
TEST_F(SpreadsheetToolTest, TheToolGroupWritesTheWorkbook) {
  OfficeTools tools(*local_);
  json input = json::parse(R"J({"path": "reports/q3.XLSX", "sheets": [{"rows": [[2, 3, "=A1*B1"]]}]})J");
  ToolOutput out = tools.call("create_spreadsheet", input);
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(out.text,
            "Created reports/q3.XLSX: sheet \"Sheet1\" (1 rows × 3 columns, 1 formulas).\n"
            "Computed values (quote these, not your own arithmetic): C1 = 6.");
  EXPECT_EQ(dump(ws_ / "reports/q3.XLSX")["sheets"][0]["cells"]["C1"]["cached"], 6);
  // The same input again, now with the file in place, so that only the opening word changes.
  out = tools.call("create_spreadsheet", input);
  EXPECT_TRUE(out.text.starts_with("Overwrote reports/q3.XLSX: ")) << out.text;

  // A number is not taken for a boolean. The description is refused while it is being read, so no
  // file appears.
  out = tools.call("create_spreadsheet", json::parse(R"({"path": "bad.xlsx", "sheets": [{"header": 1}]})"));
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "invalid spreadsheet: expected `sheets`: invalid type: integer `1`, expected a boolean");
  EXPECT_FALSE(fs::exists(ws_ / "bad.xlsx"));
}

}  // namespace
}  // namespace plexa::tools::office::xlsx

namespace plexa::tools::office::xlsx {
namespace {

// What formulas read is what the file holds: an empty text is no cell, a
// formula the file cannot hold is left out with its reason for the model
// (its cell blank to the formulas that read it), and ";" between arguments
// is stored as ",".
TEST_F(WorkbookWriterTest, FormulasReadTheCellsAsWritten) {
  // D2 and E2 can't be stored, so the count is 10 formulas and not 12. A3 adds 1 to the blank D2
  // and gives 1. C1 finds no cell in B1:B2, as both texts are empty, and E1 counts just "a" and
  // "b". B3 keeps its tiny remainder instead of being rounded to zero.
  std::string summary = write_ok(R"J({"sheets": [{"rows": [
    ["a", "", "=COUNTA(B1:B2)", "=B1=0", "=COUNTIF(A1:B2,\"*\")"],
    ["b", {"value": "", "bold": true}, "=SUM(1;2)", "=ROUND(2,5;0)", "=A1048577+1"],
    ["=D2+1", "=1*(0.5-0.4-0.1)", "=IF(A1=\"a\",\"\",1)", "=LEN(C3)", "=-1E-7"],
    [{"link": "https://example.com", "value": ""}, "=A4"]]}]})J");
  EXPECT_EQ(summary,
            "sheet \"Sheet1\" (4 rows × 5 columns, 10 formulas).\n"
            "Formula errors to fix: D2 =ROUND(2,5;0) → not written: separates arguments with both \";\" and \",\"; "
            "write \",\" between arguments and \".\" as the decimal point; E2 =A1048577+1 → not written: refers to "
            "A1048577, past the last cell of a sheet, XFD1048576.\n"
            "Computed values (quote these, not your own arithmetic): C1 = 0, D1 = TRUE, E1 = 2, C2 = 3, A3 = 1, "
            "B3 = -2.77555756156289E-17, C3 = \"\" (empty text), D3 = 0, E3 = -1E-07, B4 = https://example.com.");
  // An empty display text counts as none, so the link is shown, and B4 reads the same text.
  EXPECT_EQ(cell("A4")["value"], "https://example.com");
  // This refers into `read`, so it may be used only until the next write_ok replaces the dump. A
  // blank cell can be missing altogether or be present for its style alone, as B2 is with its
  // bold; the helper below accepts both.
  const json& cells = sheet()["cells"];
  auto blank = [&](const std::string& ref) { return !cells.contains(ref) || cells[ref]["value"].is_null(); };
  EXPECT_TRUE(blank("B1"));
  EXPECT_TRUE(blank("B2"));
  EXPECT_EQ(cell("B2")["bold"], true);
  EXPECT_EQ(cell("C2")["value"], "=SUM(1,2)");
  EXPECT_EQ(cell("C2")["cached"], 3);
  EXPECT_TRUE(blank("D2"));
  EXPECT_TRUE(blank("E2"));

  // A table's header row holds the column names the table writes there.
  summary = write_ok(R"J({"sheets": [{"table": true, "rows": [[2024, "Region", null, "region", "=1+1"],
    ["=COUNT(A1:E1)", "=C1", "=D1", "=E1", "=LEN(A1)"]]}]})J");
  // In the header 2024 is the text "2024", so COUNT finds no number and LEN gives 4. "=1+1" is a
  // column name there and not a formula, which leaves the five formulas of the second row.
  EXPECT_EQ(summary,
            "sheet \"Sheet1\" (2 rows × 5 columns, 5 formulas).\n"
            "Computed values (quote these, not your own arithmetic): A2 = 0, B2 = Column3, C2 = region2, D2 = =1+1, "
            "E2 = 4.");
  EXPECT_EQ(cell("C1")["value"], "Column3");
}

// LibreOffice is a heavy peer: this runs under the CTest label "libre", which
// sets PLEXA_LIBREOFFICE. LibreOffice recalculates a workbook of every
// function the writer computes and must find each cached result, with its
// type, except where it is known to differ from Excel (formula/README.md).
TEST_F(WorkbookWriterTest, LibreOfficeRecalculatesTheCachedValues) {
  if (std::getenv("PLEXA_LIBREOFFICE") == nullptr) GTEST_SKIP() << "runs under the libre label";
  // Data in A1:F6; the formulas go down column H.
  const json data = json::parse(R"J([
    [3, "apple", 1.5, true, "2024-01-05", "=1/0"],
    [7, "APPLE", "x", 4, 45296],
    ["9", "pear", null, false, "12 "],
    [null, "a", 2.5],
    [-2.5, "b", 0],
    [10, "Banana", "3"]])J");
  // Formula number i, from zero, goes to row i + 1 of column H. Its exact text is also the key
  // into `differences` below, so a change here must be repeated there. The unwritable =A1048577+1
  // must stay last, because the final check looks for its cell by the size of this list.
  const std::vector<std::string> formulas = {
      // arithmetic, precedence, conversions
      "=1+2*3", "=2^3^2", "=-2^2", "=2^-1", "=-50%", "=--5", "=(1+2)*3-4/8", "=10/4", "=1/0", "=0/0",
      "=1E+308*10", "=A1+A4", "=A3*2", "=E1+1", "=E3+1", "=\"2024-01-05\"+1", "=\"abc\"+1", "=0.1+0.2-0.3",
      "=A1%", "=TRUE+TRUE", "=A4", "=A4*5", "=B1+1", "=A1:A1*2",
      // comparisons of blanks, texts and numbers
      "=A4=\"\"", "=IF(A4=\"\",0,1)", "=A4=0", "=0.1*3=0.3", "=\"abc\"=\"ABC\"", "=\"1\">5", "=1<\"a\"",
      "=\"a\"<\"B\"", "=\"10\"=\"10.0\"", "=A3=9", "=A1<>A2", "=B1>=B2", "=A5<=-2.5", "=F1=1", "=E1=E2",
      // numbers as text
      "=1/3&\"\"", "=LEN(1/3)", "=-1/3&\"\"", "=0.0001&\"\"", "=0.00001&\"\"", "=123456789012345&\"\"",
      "=12345678901234.5&\"\"", "=\"x\"&2.50", "=A1&\"|\"&A5", "=A4&\"x\"", "=1E+21&\"\"", "=0.000001&\"\"",
      "=D1&\"\"", "=1/7*1E+20&\"\"",
      // rounding at .5
      "=ROUND(2.5,0)", "=ROUND(-2.5,0)", "=ROUND(1.005,2)", "=ROUND(-1.005,2)", "=ROUND(2.675,2)",
      "=ROUND(0.285,2)", "=ROUND(1234.5678,-2)", "=ROUND(5,-1)", "=ROUNDUP(-2.1,0)", "=ROUNDUP(2.2*100,0)",
      "=ROUNDDOWN(-2.9,0)", "=ROUNDDOWN(3.14159,3)", "=ROUND(2.5,0.9)", "=ROUND(\"2.45\",1)", "=ROUND(A3,-1)",
      // aggregates over blanks, texts, logicals and errors
      "=SUM(A1:A6)", "=SUM(A1,A3)", "=SUM(1,\"3\")", "=SUM(C1:C6)", "=SUM(A1:A6,F1)", "=SUM(D1:D3)",
      "=PRODUCT(A1:A2)", "=PRODUCT(A1,2)", "=AVERAGE(A1:A6)", "=AVERAGE(A1,A4)", "=AVERAGE(B1:B3)",
      "=MIN(A1:A6)", "=MAX(A1:A6)", "=MIN(B1:B3)", "=MEDIAN(A1:A6)", "=MEDIAN(1,2,3)", "=MEDIAN(B1:B2)",
      "=COUNT(A1:A6)", "=COUNT(A1:A6,\"5\",TRUE)", "=COUNT(B1:B6)", "=COUNT(F1,1)", "=COUNTA(A1:A6)",
      "=COUNTA(B1:C6)", "=ABS(A5)", "=ABS(\"-3\")", "=SQRT(16)", "=SQRT(-1)", "=SQRT(A2+2)",
      // logic and nested IFs
      "=IF(A1>5,\"big\",\"small\")", "=IF(A1>0,1)", "=IF(A1<0,1)", "=IF(TRUE,1,1/0)",
      "=IF(A1>1,IF(A2>5,IF(A5<0,\"neg\",\"pos\"),\"mid\"),\"low\")",
      "=IF(B1=\"apple\",IF(A4=\"\",\"blank\",\"set\"),\"other\")", "=IFERROR(1/0,\"x\")", "=IFERROR(A1*2,0)",
      "=IFERROR(F1,-1)", "=AND(A1>0,A2>0)", "=AND(A1>0,A5>0)", "=OR(FALSE,A5>0)", "=OR(A1>5,A2>5)",
      "=NOT(A1=3)", "=NOT(A4)", "=AND(D1:D3)", "=OR(D1:D3)", "=IF(\"x\",1,2)",
      // text
      "=LEN(\"héllo\")", "=LEN(A5)", "=UPPER(B3)", "=LOWER(\"ÀB\")", "=UPPER(1/0)", "=CONCATENATE(B1,A1)",
      "=CONCAT(B1:B2)", "=_xlfn.CONCAT(A1,\"-\",B4)", "=CONCAT(A1:A3)", "=LEN(F1)",
      // criteria
      "=COUNTIF(B1:B6,\"apple\")", "=COUNTIF(B1:B6,\"a*\")", "=COUNTIF(B1:B6,\"?pple\")",
      "=COUNTIF(B1:B6,\"*an*\")", "=COUNTIF(A1:A6,\">5\")", "=COUNTIF(A1:A6,\"<>0\")", "=COUNTIF(A1:A6,9)",
      "=COUNTIF(A1:A6,\"9\")", "=COUNTIF(A1:A6,\"\")", "=COUNTIF(A1:A6,\"<>\")", "=COUNTIF(C1:C6,3)",
      "=COUNTIF(B1:B6,\">b\")", "=COUNTIF(A1:A6,\">\"&A1)", "=SUMIF(A1:A6,\">0\")", "=SUMIF(A1:A6,\"<>0\")",
      "=SUMIF(B1:B5,\"a*\",A1:A5)", "=SUMIF(B1:B6,\"apple\",A1)", "=AVERAGEIF(A1:A6,\">0\")",
      "=AVERAGEIF(B1:B6,\"*e*\",A1:A6)", "=AVERAGEIF(B1:B6,\"zzz\",A1:A6)", "=SUMPRODUCT(A1:A3,A1:A3)",
      "=SUMPRODUCT(A1:A6,C1:C6)", "=SUMPRODUCT(A1:A2,A1:A3)",
      // other sheets, present and missing
      "=Other!A1*2", "=SUM(Other!A1:A3)", "='Other'!A2&\"!\"", "=other!A1+1", "=Nowhere!A1",
      "=SUM(Nowhere!A1:A2)",
      // mixed
      "=SUM(A1:A6)/COUNT(A1:A6)", "=ROUND(AVERAGE(A1:A6),1)", "=0^0", "=(-8)^(1/3)", "=TRUE=1", "=D1>5",
      "=VLOOKUP(3,A1:B2,2,FALSE)",
      // real differences of large operands
      "=300000000000001-300000000000000", "=999999999999999-999999999999998", "=3E+14+1-3E+14",
      // errors in criteria
      "=SUMIF('More Data'!B1:B3,\"<>#DIV/0!\")", "=COUNTIF('More Data'!B1:B3,\"#DIV/0!\")",
      "=COUNTIF('More Data'!B1:B3,\"<>#DIV/0!\")", "=SUMIF('More Data'!B1:B3,\"<>#N/A\")",
      "=AVERAGEIF('More Data'!B1:B3,\"<>#DIV/0!\")",
      // texts in their en-US display forms
      "=\"12:30\"+0", "='More Data'!C1+0", "=\"2024-01-05 12:00\"+0", "=\"50%\"+0", "=\"1,000\"+0", "=\"$5\"+0",
      "=\"(5)\"+0", "=\"1/5/2024\"+0", "=\"Jan 5, 2024\"+0", "=\"1900-02-29\"+0", "=\"2024/01/05\"+0",
      "='More Data'!C2+'More Data'!C3", "=\"$1,000.50\"+0", "=\"12:30 PM\"+0", "=\"5-Jan-2024\"+0",
      "=\"25:00\"+0", "=\"Jan 2024\"+0", "=\"1/5/24\"+0", "=\"1/5\"+0", "=\"1,0000\"+0", "=\"12:60\"+0",
      "=\"5 Jan 2024\"+0", "=SUM('More Data'!C1:C4)",
      // texts compared by collation
      "=\"é\"<\"f\"", "=\"Z\"<\"é\"", "=\"~\"<\"a\"", "=\"a_b\"<\"a1\"", "=\"e\"<\"é\"", "=\"É\"=\"é\"",
      "=\"a-z\"<\"ab\"", "=\"co-op\">\"coop\"", "=\"1\"<\"!\"", "=\"_\"<\"!\"", "=\"it's\">\"its\"",
      // times with a or p, Sept, a day the month lacks as a year
      "=\"9:00 a\"+0", "=\"1:30 p\"+0", "=\"1:30:00 P\"+0", "=\"Sept 5, 2024\"+0", "=\"5-Sept-2024\"+0",
      "=\"Sept 2024\"+0", "=\"1/32\"+0", "=\"2/30\"+0", "=\"Feb 30\"+0", "=\"Jun 31\"+0",
      // shapes, blank criteria, runs of sheets
      "=SUMPRODUCT(A1:A2,A1:B1)", "=COUNTIF('More Data'!E1:E4,'More Data'!A2)",
      "=COUNTIF('More Data'!A1:A4,'More Data'!A2)", "=SUM(Calc:Other!A1)", "=SUM('Other:More Data'!A1)",
      // UTF-16 positions
      "=LEN(\"😀\")", "=LEFT(\"😀x\",2)", "=MID(\"abc\",2,1)", "=RIGHT(\"abc\",2)", "=LEFT(1/3,4)",
      // empty texts are no cells
      "=COUNTA('More Data'!D1:D2)", "='More Data'!D1=0", "=COUNTIF('More Data'!D1:E2,\"*\")",
      // what the file cannot hold is converted or left out
      "=SUM(1;2)", "=A1048577+1"};
  ASSERT_GE(formulas.size(), 100u);
  json rows = data;
  // Rows are padded to seven cells, A to G, so that the formula becomes the eighth, in column H.
  // That keeps it clear of the data in A1:F6, which the formulas read.
  for (std::size_t i = 0; i < formulas.size(); ++i) {
    if (i >= rows.size()) rows.push_back(json::array());
    // Taken after the push_back, which may move the rows and leave an earlier reference dangling.
    json& row = rows[i];
    while (row.size() < 7) row.push_back(nullptr);
    row.push_back(formulas[i]);
  }
  // The order of the sheets matters to the formulas that span a run of them: 'Other:More Data'!A1
  // adds 21 and 100 to give 121, and a sheet placed between them would join that sum. More Data
  // also supplies the error, the blank and the empty texts that the criteria formulas need.
  json input = {{"sheets", json::array({{{"name", "Calc"}, {"rows", rows}},
                                        {{"name", "Other"}, {"rows", json::parse(R"([[21], ["text"]])")}},
                                        {{"name", "More Data"}, {"rows", json::parse(R"J([
    [100, 1, "12:30", "", "x"],
    [null, "=1/0", "1,000", "", "y"],
    [0, 2, "$5", null, 0],
    [null, null, "(5)", null, 7]])J")}}})}};
  auto written = write_workbook(input, file());
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  const fs::path script = fs::path(PLEXA_SOURCE_DIR) / "router-core/tools/office/xlsx/testdata/libre_recalc.py";
  const fs::path work = dir.path() / "libreoffice";
  fs::create_directories(work);
  auto run = test::run_command("/usr/bin/python3 " + test::shell_quote(script.string()) + " " +
                               test::shell_quote(file().string()) + " " + test::shell_quote(work.string()));
  ASSERT_EQ(run.status, 0) << run.out;
  json cells = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(cells.is_object()) << run.out;

  // Where Excel and LibreOffice differ we follow Excel: [ours, LibreOffice's].
  const std::map<std::string, std::pair<json, json>> differences = {
      {"=1E+21&\"\"", {{"s", "1E+21"}, {"s", "1E+021"}}},
      {"=1/7*1E+20&\"\"", {{"s", "1.42857142857143E+19"}, {"s", "1.42857142857143E+019"}}},
      {"=0.000001&\"\"", {{"s", "1E-06"}, {"s", "0.000001"}}},
      {"=D1&\"\"", {{"s", "TRUE"}, {"s", "1"}}},
      {"=SUM(1,\"3\")", {{"n", 4.0}, {"e", "#VALUE!"}}},
      {"=SUM(D1:D3)", {{"n", 4.0}, {"n", 5.0}}},
      {"=SQRT(-1)", {{"e", "#NUM!"}, {"e", "#VALUE!"}}},
      {"=MEDIAN(B1:B2)", {{"e", "#NUM!"}, {"e", "#VALUE!"}}},
      {"=COUNTIF(A1:A6,9)", {{"n", 1.0}, {"n", 0.0}}},
      {"=COUNTIF(C1:C6,3)", {{"n", 1.0}, {"n", 0.0}}},
      {"=Nowhere!A1", {{"e", "#REF!"}, {"e", "#NAME?"}}},
      {"=SUM(Nowhere!A1:A2)", {{"e", "#REF!"}, {"e", "#NAME?"}}},
      {"=0^0", {{"e", "#NUM!"}, {"n", 1.0}}},
      {"=(-8)^(1/3)", {{"e", "#NUM!"}, {"n", -2.0}}},
      {"=TRUE=1", {{"b", false}, {"b", true}}},
      {"=D1>5", {{"b", true}, {"b", false}}},
      {"=\"1900-02-29\"+0", {{"n", 60.0}, {"e", "#VALUE!"}}},
      {"=\"2024/01/05\"+0", {{"n", 45296.0}, {"e", "#VALUE!"}}},
      {"=SUM('Other:More Data'!A1)", {{"n", 121.0}, {"e", "#NAME?"}}},
      {"=LEN(\"😀\")", {{"n", 2.0}, {"n", 1.0}}},
      {"=LEFT(\"😀x\",2)", {{"s", "😀"}, {"s", "😀x"}}},
      // Excel's documented order of texts against the collation's.
      {"=\"a_b\"<\"a1\"", {{"b", false}, {"b", true}}},
      {"=\"a-z\"<\"ab\"", {{"b", false}, {"b", true}}},
      {"=\"co-op\">\"coop\"", {{"b", true}, {"b", false}}},
      {"=\"1\"<\"!\"", {{"b", true}, {"b", false}}},
      {"=\"_\"<\"!\"", {{"b", false}, {"b", true}}},
      {"=\"it's\">\"its\"", {{"b", true}, {"b", false}}},
      // Times with a or p, and a day the month lacks read as a year.
      {"=\"9:00 a\"+0", {{"n", 0.375}, {"e", "#VALUE!"}}},
      {"=\"1:30 p\"+0", {{"n", 0.5625}, {"e", "#VALUE!"}}},
      {"=\"1:30:00 P\"+0", {{"n", 0.5625}, {"e", "#VALUE!"}}},
      {"=\"1/32\"+0", {{"n", 11689.0}, {"e", "#VALUE!"}}},
      {"=\"2/30\"+0", {{"n", 10990.0}, {"e", "#VALUE!"}}},
      {"=\"Feb 30\"+0", {{"n", 10990.0}, {"e", "#VALUE!"}}},
      {"=\"Jun 31\"+0", {{"n", 11475.0}, {"e", "#VALUE!"}}},
      // Left to the spreadsheet program: LibreOffice really recalculated.
      {"=VLOOKUP(3,A1:B2,2,FALSE)", {{"none", nullptr}, {"s", "apple"}}},
      {"=\"5 Jan 2024\"+0", {{"none", nullptr}, {"e", "#VALUE!"}}},
  };
  // Counted so that a cell missing from the script's output can't pass unnoticed. The expected
  // number is the list less its one unwritten formula, plus two formulas in the data: size - 1 +
  // 2.
  std::size_t compared = 0;
  for (const auto& [ref, c] : cells.items()) {
    const std::string formula = c["formula"].get<std::string>();
    SCOPED_TRACE(ref + " " + formula);
    ++compared;
    // Both sides of a known difference are checked. If LibreOffice changes its answer, this fails
    // too, and the entry has to be looked at again.
    if (auto d = differences.find(formula); d != differences.end()) {
      EXPECT_EQ(c["ours"], d->second.first);
      EXPECT_EQ(c["libre"], d->second.second);
      continue;
    }
    // The first element is the type and must agree before the second is read as a number. Being
    // fatal, a mismatch ends the test at that cell.
    ASSERT_EQ(c["ours"][0], c["libre"][0]) << c.dump();
    if (c["ours"][0] == "n") {
      // LibreOffice stores 15 significant digits.
      double ours = c["ours"][1].get<double>(), libre = c["libre"][1].get<double>();
      // The tolerance grows with the value: for 45296 it is about 4.5e-10. Where LibreOffice gives
      // 0 the floor applies, and our result must be zero to within 1e-300.
      EXPECT_NEAR(ours, libre, std::max(1e-300, std::fabs(libre) * 1e-14)) << c.dump();
    } else {
      EXPECT_EQ(c["ours"], c["libre"]);
    }
  }
  // and Calc!F1 and 'More Data'!B2, but not =A1048577+1, which is not written
  EXPECT_EQ(compared, formulas.size() + 1);
  // The last formula's row number equals the size of the list, so this is the cell of =A1048577+1,
  // which must not be in the file.
  EXPECT_EQ(cells.count("Calc!H" + std::to_string(formulas.size())), 0u);
}

}  // namespace
}  // namespace plexa::tools::office::xlsx

namespace plexa::tools::office::xlsx {
namespace {

// The window toolkit gives the program the user's locale; one with a decimal
// comma must not reach the numbers in the file.
TEST_F(WorkbookWriterTest, NumbersIgnoreTheUsersDecimalComma) {
  // The German locale is compiled into the test's own folder, so it needs no installed locale,
  // only the localedef program and its sources.
  const fs::path locales = dir.path() / "locales";
  fs::create_directories(locales);
  auto made = test::run_command("localedef -i de_DE -f UTF-8 " + test::shell_quote((locales / "de_DE.UTF-8").string()) +
                                " 2>&1");
  if (made.status != 0) GTEST_SKIP() << "no de_DE locale source: " << made.out;
  const char* old_path = std::getenv("LOCPATH");
  // Copied before setenv, which may invalidate the pointer that getenv returned. An unset variable
  // is told apart by the null pointer, so that it can be unset again later.
  std::string saved_path = old_path ? old_path : "";
  ::setenv("LOCPATH", locales.c_str(), 1);
  // Copied as well, because the next setlocale call may overwrite the returned string. LOCPATH is
  // set before this point so that the C library finds the compiled locale.
  std::string saved = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  auto r = write(R"J({"sheets": [{"rows": [[1.5, "=A1/4", {"value": "x", "size": 10.5}]],
                      "columns": [{"width": 12.25}]}]})J");
  // Locale and LOCPATH are put back before any check on the result, so a failed assertion there
  // can't leave the decimal comma in force for later tests.
  std::setlocale(LC_ALL, saved.c_str());
  if (old_path) ::setenv("LOCPATH", saved_path.c_str(), 1);
  else ::unsetenv("LOCPATH");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  read = dump(file());
  EXPECT_EQ(cell("A1")["value"], 1.5);
  // 1.5 / 4 = 0.375. The input, the cached result, the font size and the column width all have
  // fractions, so each of these number paths is exercised under the comma locale.
  EXPECT_EQ(cell("B1")["cached"], 0.375);
  EXPECT_EQ(cell("C1")["size"], 10.5);
  EXPECT_NEAR(sheet()["widths"]["A"].get<double>(), 12.25, 1.0);
}

}  // namespace
}  // namespace plexa::tools::office::xlsx
