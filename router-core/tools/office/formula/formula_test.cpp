/*
 * Checks the formula code from single tokens up to whole workbooks. Most tests are tables handed
 * to run(), which puts a formula in ZZ1000 of Sheet1 beside the case's cells, evaluates it in a
 * new Evaluator and compares the tagged text from describe(). Number, date and tokenizer tests
 * call their functions directly. Tests that depend on sheet order, on several reads of one memo,
 * or on the choice between grid and hash table build their own Evaluator.
 */
#include "tools/office/formula/evaluator.hpp"
#include "tools/office/formula/functions.hpp"
#include "tools/office/formula/token.hpp"
#include "tools/office/formula/value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

namespace plexa::tools::office::formula {
namespace {

// "n:7", "t:abc", "b:TRUE", "e:#DIV/0!", "empty", or "none" for no value.
std::string describe(const std::optional<Value>& v) {
  // No value means that the formula is left to the spreadsheet program, which is a different
  // outcome from a blank cell or an error. The tags also keep the number 5 apart from the text
  // "5".
  if (!v) return "none";
  switch (v->kind) {
    // Numbers are shown in their full display form, so a table sees a residue that the 15-digit
    // text form would hide.
    case Value::Kind::Number: return "n:" + v->display();
    case Value::Kind::Text: return "t:" + v->text;
    case Value::Kind::Bool: return std::string("b:") + (v->boolean ? "TRUE" : "FALSE");
    case Value::Kind::Empty: return "empty";
    case Value::Kind::Error: return "e:" + v->text;
  }
  return "?";
}

// Cells are written in A1 form for readability; map_of turns them into zero-based positions.
struct Cell {
  std::string sheet, ref;  // ref in A1 form
  CellContent content;
};

CellPos pos(const std::string& ref) {
  // The tokenizer itself reads the reference, so tests and formulas agree on positions. ZZ1000
  // becomes row 999, column 701.
  auto t = tokenize(ref);
  EXPECT_TRUE(t && t->size() == 1 && (*t)[0].kind == Token::Kind::Ref) << ref;
  return (*t)[0].start;
}

Cell num(std::string ref, double n, std::string sheet = "Sheet1") {
  return {std::move(sheet), std::move(ref), CellContent::of_value(Value::of_number(n))};
}
Cell text(std::string ref, std::string s, std::string sheet = "Sheet1") {
  return {std::move(sheet), std::move(ref), CellContent::of_value(Value::of_text(std::move(s)))};
}
Cell boolean(std::string ref, bool b) { return {"Sheet1", std::move(ref), CellContent::of_value(Value::of_bool(b))}; }
Cell form(std::string ref, std::string f, std::string sheet = "Sheet1") {
  return {std::move(sheet), std::move(ref), CellContent::of_formula(std::move(f))};
}

CellMap map_of(const std::vector<Cell>& cells) {
  CellMap m;
  for (const auto& c : cells) {
    CellPos p = pos(c.ref);
    // Assignment lets a later cell replace an earlier one at the same place. The key is
    // lower-cased, so Data and DATA are one sheet.
    m[cell_key(c.sheet, p.row, p.col)] = c.content;
  }
  return m;
}

// Evaluates `formula` placed in ZZ1000 of Sheet1 beside `cells`.
std::string eval(const std::string& formula, std::vector<Cell> cells = {}) {
  // ZZ1000 lies far from the small test grids. Beside a cell in A1 it stretches the bounding
  // rectangle to 702000 places, which sends the sheet to the hash table; alone, it makes a grid of
  // one cell.
  cells.push_back(form("ZZ1000", formula));
  // No sheet list is passed, so the workbook has just the sheets that hold cells. A reference to
  // another sheet gives #REF!, and so does a run of sheets, which needs a known order.
  Evaluator ev(map_of(cells));
  CellPos p = pos("ZZ1000");
  return describe(ev.evaluate_cell("Sheet1", p.row, p.col));
}

struct Case {
  std::string formula;
  std::string expected;
  std::vector<Cell> cells = {};
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Names the formula in a failure message, since all cases of a table share one line of code.
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(eval(c.formula, c.cells), c.expected);
  }
}

TEST(FormulaNumberText, DisplayAndShortForms) {
  struct NumCase {
    double x;
    std::string display, short_form;
  };
  // The short forms agree with rounding to six decimals and then dropping trailing zeros:
  // 1234.5678901 becomes 1234.567890 and then 1234.56789, and 1e-7 becomes 0. The display form
  // keeps the digits that tell two doubles apart and writes them without an exponent, as 1e21
  // shows.
  const NumCase cases[] = {
      {5, "5", "5"},
      {2.5, "2.5", "2.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.3"},
      {1e21, "1000000000000000000000", "1000000000000000000000"},
      {1e20, "100000000000000000000", "100000000000000000000"},
      {1e15, "1000000000000000", "1000000000000000"},
      {1e-7, "0.0000001", "0"},
      {-1e-7, "-0.0000001", "-0"},
      {-0.0, "-0", "0"},
      {1234.5678901, "1234.5678901", "1234.56789"},
      {-42, "-42", "-42"},
      {0.1, "0.1", "0.1"},
      {std::nan(""), "NaN", "NaN"},
      {HUGE_VAL, "inf", "inf"},
      {-HUGE_VAL, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(display_number(c.x), c.display);
    EXPECT_EQ(format_number(c.x), c.short_form);
  }
}

TEST(FormulaNumberText, ReadsOnlyPlainDecimals) {
  struct ReadCase {
    std::string text;
    std::optional<double> n;
  };
  // Overflow and underflow differ: 1e400 is refused, while 1e-400 reads as 0. Spaces, signs of
  // currency, percent and thousands separators are refused here, though text_number accepts them.
  const ReadCase cases[] = {
      {"5", 5},       {"5.", 5},        {".5", 0.5},      {"5.25", 5.25},    {"-2e3", -2000},   {"+1E-2", 0.01},
      {"1e400", std::nullopt}, {"1e-400", 0}, {"INF", std::nullopt}, {"-Infinity", std::nullopt}, {"NaN", std::nullopt},
      {".", std::nullopt}, {"1,000", std::nullopt},
      {"$5", std::nullopt}, {"5%", std::nullopt}, {"0x10", std::nullopt}, {"1e", std::nullopt}, {"", std::nullopt},
      {" 5", std::nullopt}, {"1.2.3", std::nullopt}, {"infinit", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals checks presence as well as value, so a refused text cannot pass as 0.
    EXPECT_EQ(read_number(c.text), c.n);
  }
}

// What & and LEN see of a number: 15 significant digits, positional from
// 1E-05 to below 1E+15, the spreadsheet's exponent form beyond.
TEST(FormulaNumberText, GeneralForm) {
  // The form is chosen after rounding to 15 digits: 9.999999999999999e14 lies below the limit but
  // rounds up to 1E+15. The neighbours 0.00001 and 0.000001 show the lower limit, and 1E-06 that
  // the exponent has at least two digits.
  const std::pair<double, std::string> cases[] = {
      {1.0 / 3, "0.333333333333333"}, {-1.0 / 3, "-0.333333333333333"}, {1e21, "1E+21"}, {1e15, "1E+15"},
      {123456789012345, "123456789012345"}, {12345678901234.5, "12345678901234.5"}, {0.1 + 0.2, "0.3"},
      {0.0001, "0.0001"}, {0.00001, "0.00001"}, {0.000001, "1E-06"}, {1.5e-7, "1.5E-07"}, {2.5, "2.5"},
      {-0.0, "0"}, {1e100, "1E+100"}, {1234567890123456789.0, "1.23456789012346E+18"}, {100, "100"},
      {0.000123456789012345678, "0.000123456789012346"}, {9.999999999999999e14, "1E+15"},
  };
  for (const auto& [x, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(number_text(x), text);
  }
  // Equality holds at 15 significant digits and has no absolute tolerance. 0.1*3 is
  // 0.30000000000000004 and equals 0.3, and 123456789012345.4 rounds to its neighbour, but 1e-300
  // does not equal 0 and two tiny numbers of opposite sign differ.
  EXPECT_TRUE(numbers_equal(0.1 * 3, 0.3));
  EXPECT_FALSE(numbers_equal(1, 1.00000000000001));
  EXPECT_FALSE(numbers_equal(0, 1e-300));
  EXPECT_TRUE(numbers_equal(123456789012345.0, 123456789012345.4));
  EXPECT_FALSE(numbers_equal(123456789012345.0, 123456789012346.0));
  EXPECT_FALSE(numbers_equal(-1e-20, 1e-20));
}

TEST(FormulaNumberText, DatesAndNumericTexts) {
  // Serials count days from 1 January 1900 as 1. From 5 January 2024, 26 days lead to the end of
  // the month and 29 more to 29 February, so 45296 becomes 45351.
  EXPECT_EQ(date_serial(2024, 1, 5), 45296);
  EXPECT_EQ(date_serial(1900, 1, 1), 1);
  EXPECT_EQ(date_serial(1900, 2, 28), 59);
  EXPECT_EQ(date_serial(1900, 3, 1), 61);  // after the format's phantom 29 February 1900
  EXPECT_EQ(date_serial(1900, 2, 29), 60);  // the format's phantom day itself
  EXPECT_EQ(date_serial(2023, 2, 29), std::nullopt);
  EXPECT_EQ(date_serial(2024, 2, 29), 45351);
  // Surrounding spaces and single-digit months are accepted, but a year-first date needs all four
  // digits of its year.
  EXPECT_EQ(text_number(" 2024-1-5 "), 45296);
  EXPECT_EQ(text_number("2024-13-05"), std::nullopt);
  EXPECT_EQ(text_number("24-01-05"), std::nullopt);
  EXPECT_EQ(text_number(" 12 "), 12);
}

TEST(FormulaValue, Conversions) {
  EXPECT_EQ(describe(Value::of_text(" 12 ").to_number()), "n:12");
  EXPECT_EQ(describe(Value::of_text("abc").to_number()), "e:#VALUE!");
  EXPECT_EQ(describe(Value::of_bool(true).to_number()), "n:1");
  EXPECT_EQ(describe(Value::empty().to_number()), "n:0");
  EXPECT_EQ(Value::of_bool(false).to_text(), "FALSE");
  EXPECT_EQ(Value::error("#NUM!").display(), "#NUM!");
  EXPECT_EQ(Value::empty().display(), "");
  // A logical is read without regard to letter case but, unlike a number, without trimming. The
  // text "0" is no logical either, although the number 0 acts as false.
  EXPECT_EQ(describe(parse_bool(Value::of_text("tRuE"))), "b:TRUE");
  EXPECT_EQ(describe(parse_bool(Value::of_text(" true"))), "e:#VALUE!");
  EXPECT_EQ(describe(parse_bool(Value::of_text("0"))), "e:#VALUE!");
  // A range has no single value to give, even when it is empty.
  EXPECT_EQ(describe(Value::scalar(Operand::of_range({}))), "e:#VALUE!");
}

TEST(FormulaGrammar, OperatorsAndPrecedence) {
  // Powers group from the left, so 2^3^2 is 8^2, and a sign binds tighter than a power, so -2^2 is
  // 4. With two failing operands the left one's error wins. A literal too large for a double
  // leaves the formula without a value, while an overflow in a calculation is #NUM!. The
  // difference inside 1*(0.5-0.4-0.1) keeps its tail, although the same kind of residue becomes 0
  // where the subtraction ends the formula, in brackets or not.
  run({
      {"1+2*3", "n:7"},
      {"2^3^2", "n:64"},
      {"2^3^2^0.5", "n:8"},
      {"-2^2", "n:4"},
      {"2^-1", "n:0.5"},
      {"-50%", "n:-0.5"},
      {"--5", "n:5"},
      {"1/0", "e:#DIV/0!"},
      {"0/0", "e:#DIV/0!"},
      {"(-8)^(1/3)", "e:#NUM!"},
      {"0^0", "e:#NUM!"},
      {"0^-1", "e:#DIV/0!"},
      {"1e308*10", "e:#NUM!"},
      {"TRUE=1", "b:FALSE"},
      {"TRUE>5", "b:TRUE"},
      {"\"a\"<TRUE", "b:TRUE"},
      {"true", "b:TRUE"},
      {"\"a\"&1/0", "e:#DIV/0!"},
      {"1/0&\"a\"", "e:#DIV/0!"},
      {"\"x\"&TRUE&2.50", "t:xTRUE2.5"},
      {"\"abc\"=\"ABC\"", "b:TRUE"},
      {"\"1\">5", "b:TRUE"},
      {"A1=\"\"", "b:TRUE"},
      {"IF(A1=\"\",0,1)", "n:0"},
      {"A1=0", "b:TRUE"},
      {"A1=FALSE", "b:TRUE"},
      {"A1", "n:0"},
      {"A1&\"\"", "t:"},
      {"0.1*3=0.3", "b:TRUE"},
      {"0.1+0.2>0.3", "b:FALSE"},
      {"1=1.00000000000001", "b:FALSE"},
      {"0.1+0.2-0.3", "n:0"},
      {"(0.1+0.2-0.3)", "n:0"},
      {"1*(0.5-0.4-0.1)", "n:-0.000000000000000027755575615628914"},
      {"1/3&\"\"", "t:0.333333333333333"},
      {"LEN(1/3)", "n:17"},
      {"1E+21&\"\"", "t:1E+21"},
      {"\"2024-01-05\"+1", "n:45297"},
      {"\"2024-02-30\"+1", "e:#VALUE!"},
      {"\"10\"=\"10.0\"", "b:FALSE"},
      {"1e400", "none"},
      {"\"say \"\"hi\"\"\"", "t:say \"hi\""},
      {"\"open", "none"},
      {"A1+1", "n:13", {text("A1", " 12 ")}},
      {"A1+1", "n:1001", {text("A1", "1,000")}},
      {"A1+1", "e:#VALUE!", {text("A1", "inf")}},
      {"-A1", "n:-1", {boolean("A1", true)}},
      {"-A1", "n:0"},
      {"+\"abc\"", "t:abc"},
      {"1<2<3", "b:FALSE"},  // TRUE<3: a logical sorts after every number
      {"1+\"a\"", "e:#VALUE!"},
      {"1/0+\"a\"", "e:#DIV/0!"},
      {"\"a\"+1/0", "e:#VALUE!"},
      {"(1+2)*3", "n:9"},
      {"1 + 2", "n:3"},
      {"1 2", "none"},
      {"(1", "none"},
      {"1)", "none"},
      {"", "none"},
      {"1.2.3", "none"},
      {"1e+", "none"},
      {".", "none"},
      {"1e2", "n:100"},
      {"12%%", "n:0.0012"},
  });
}

TEST(FormulaGrammar, ReferencesAndSheets) {
  // The same places hold different numbers on different sheets, so a reference that lands on the
  // wrong sheet shows in the result: Data!A1+data!B2+DATA!B2 is 10+20+20.
  std::vector<Cell> grid = {num("A1", 1), num("B1", 2), num("A2", 3), num("B2", 4), num("A1", 10, "Data"),
                            num("B2", 20, "Data"), num("B2", 30, "My Sheet"), num("B2", 40, "Bob's")};
  // A missing cell on a known sheet counts as 0, as in Data!C9+1, but an unknown sheet is #REF!.
  // An apostrophe within a quoted sheet name is doubled, and the _xlfn. prefix is dropped however
  // often it is repeated. Names, whole columns, array constants and omitted arguments give no
  // value.
  run({
      // A rectangle where one value belongs is computed cell by cell by a
      // spreadsheet program; it is left to the program.
      {"A1:B2", "none", grid},
      {"(A1:B2)", "none", grid},
      {"A1:A2+1", "none", grid},
      {"-A1:A2", "none", grid},
      {"ABS(A1:A2)", "none", grid},
      {"IF(A1:A2,1)", "none", grid},
      {"A1:A1", "n:1", grid},
      {"Sheet1!$A$1", "n:1", grid},
      {"sum(a1:b2)", "n:10", grid},
      {"SUM(B2:A1)", "n:10", grid},
      {"SUM(A:A)", "none", grid},
      {"MyName+1", "none", grid},
      {"{1,2}", "none", grid},
      {"#N/A", "none", grid},
      {"IF(A1,,2)", "none", grid},
      {"Data!A1+data!B2+DATA!B2", "n:50", grid},
      {"'data'!B2", "n:20", grid},
      {"'My Sheet'!B2", "n:30", grid},
      {"'Bob''s'!B2", "n:40", grid},
      {"'Bob''s!B2", "none", grid},
      {"'My Sheet'B2", "none", grid},
      {"Sheet2!A1+1", "e:#REF!", grid},
      {"SUM(Nowhere!A1:B2)", "e:#REF!", grid},
      {"Data!C9+1", "n:1", grid},
      {"Data!Total", "none", grid},
      {"A1:Foo", "none", grid},
      {"_xlfn.concat(A1,B1)", "t:12", grid},
      {"_XLFN._xlfn.CONCAT(A1)", "t:1", grid},
      {"SUM (A1:B1)", "n:3", grid},
      {"A1!", "none", grid},
  });
}

TEST(FormulaFunctions, Aggregates) {
  std::vector<Cell> blank_and_four = {num("A2", 4)};
  // Arguments typed into the formula are converted, while the contents of references are filtered.
  // AVERAGE("5",A1) is therefore 5 even with the text 9 in A1. In the long COUNT case A1, TRUE, 2
  // and "5" count, and the error in A2, the logical in A3, "x" and 1/0 do not. COUNTA counts an
  // empty text and an error but no blank cell.
  run({
      {"SUM(A1:A3)", "n:0", {text("A1", "x")}},
      {"SUM()", "none"},
      {"PRODUCT(A1:A2)", "n:0"},
      {"MIN(A1:A2)", "n:0"},
      {"MAX(A1:A2)", "n:0"},
      {"AVERAGE(A1:A2)", "e:#DIV/0!"},
      {"MEDIAN(A1:A2)", "e:#NUM!"},
      {"AVERAGE(A1:A2)", "n:4", blank_and_four},
      // A single cell is a reference too: its blank, text or logical is skipped.
      {"AVERAGE(A1,A2)", "n:4", blank_and_four},
      {"MIN(A1,A2)", "n:4", blank_and_four},
      {"SUM(A1:A2)", "n:4", {text("A1", "abc"), num("A2", 4)}},
      {"SUM(A1)", "n:0", {text("A1", "abc")}},
      {"SUM(A1,A2,A3)", "n:1", {boolean("A1", true), text("A2", "3"), num("A3", 1)}},
      {"SUM(\"x\")", "e:#VALUE!"},
      {"AVERAGE(\"5\",A1)", "n:5", {text("A1", "9")}},
      {"SUM(A1:A2)", "e:#DIV/0!", {form("A1", "=1/0")}},
      {"SUM(\"3\",TRUE)", "n:4"},
      {"SUM(1e308,1e308)", "e:#NUM!"},
      {"1e308+1e308", "e:#NUM!"},
      {"MEDIAN(3,1,2)", "n:2"},
      {"MEDIAN(4,1,3,2)", "n:2.5"},
      {"MEDIAN(SQRT(-1),1,2)", "e:#NUM!"},
      {"MAX(-3,-7)", "n:-3"},
      {"COUNT(A1)", "n:0", {text("A1", "5")}},
      // Typed numbers, numeric texts and logicals count; in references only numbers.
      {"COUNT(A1:A3,TRUE,2,\"5\",\"x\",1/0)", "n:4", {num("A1", 1), form("A2", "=1/0"), boolean("A3", true)}},
      {"COUNTA(A1)", "n:1", {text("A1", "")}},
      {"COUNTA(A1)", "n:0"},
      {"COUNTA(A1:A3)", "n:2", {boolean("A1", false), form("A3", "=1/0")}},
      {"SUM(A1:A3*2)", "none", {num("A1", 1), num("A2", 2), num("A3", 3)}},
  });
}

TEST(FormulaFunctions, LogicAndRounding) {
  // A text in a range is passed over by OR, and #VALUE! arises when nothing else is left: adding a
  // 0 turns the error into FALSE. The rounding cases sit where the double lies just beside the
  // decimal. 1.005 is stored slightly below itself and still rounds up to 1.01, 2.2*100 is a
  // little above 220 and is not pushed to 221, and 0.3-0.1 is a little below 0.2 and is not cut to
  // 0.1. A fractional digit count is truncated, so 0.9 acts as 0.
  run({
      {"AND()", "none"},
      {"OR()", "none"},
      {"AND(A1:A3)", "b:TRUE", {boolean("A1", true), num("A3", 1)}},
      {"AND(A1:A2)", "e:#VALUE!", {text("A1", "yes")}},
      {"OR(A1:A2)", "e:#VALUE!", {text("A1", "true")}},
      {"OR(A1:A2,0)", "b:FALSE", {text("A1", "true")}},
      {"AND(\"TRUE\",1)", "b:TRUE"},
      {"OR(0,1/0)", "e:#DIV/0!"},
      {"NOT(0)", "b:TRUE"},
      {"NOT(\"x\")", "e:#VALUE!"},
      {"NOT()", "none"},
      {"IF(A1>0,1)", "b:FALSE", {num("A1", -5)}},
      {"IF(A1,1,2)", "e:#VALUE!", {text("A1", "maybe")}},
      {"IF(TRUE,1,1/0)", "n:1"},
      {"IF(FALSE,1,\"no\")", "t:no"},
      {"IF(1)", "none"},
      {"IF(1,2,3,4)", "none"},
      {"IFERROR(1/0,0)", "n:0"},
      {"IFERROR(5,0)", "n:5"},
      {"ROUND(2.5,0)", "n:3"},
      {"ROUND(-2.5,0)", "n:-3"},
      {"ROUNDUP(-2.1,0)", "n:-3"},
      {"ROUNDDOWN(-2.9,0)", "n:-2"},
      {"ROUND(1234.5678,-2)", "n:1200"},
      {"ROUND(2.5,0.9)", "n:3"},
      {"ROUND(1.005,2)", "n:1.01"},
      {"ROUND(-1.005,2)", "n:-1.01"},
      {"ROUND(2.675,2)", "n:2.68"},
      {"ROUND(0.285,2)", "n:0.29"},
      {"ROUNDUP(2.2*100,0)", "n:220"},
      {"ROUNDDOWN(0.3-0.1,1)", "n:0.2"},
      {"ROUND(5,-1)", "n:10"},
      {"ROUND(4,-1)", "n:0"},
      {"ROUNDUP(4,-3)", "n:1000"},
      {"ROUND(999.5,0)", "n:1000"},
      // To a whole number: a half at 15 digits rounds up though its double lies below.
      {"ROUND(0.49999999999999994,0)", "n:1"},
      {"ROUND(1234.4999999999998,0)", "n:1235"},
      {"ROUND(-7.7,0)", "n:-8"},
      {"ROUND(-0.3,0)", "n:0"},
      {"ROUND(1E+20,2)", "n:100000000000000000000"},
      {"ROUND(3.14159,2)", "n:3.14"},
      {"ROUND(\"x\",1/0)", "e:#VALUE!"},
      {"ROUND(1,1e10)", "n:1"},
      {"ROUND(1)", "none"},
      {"SQRT(-4)", "e:#NUM!"},
      {"SQRT(16)", "n:4"},
      {"ABS(\"-3\")", "n:3"},
      {"ABS(1,2)", "none"},
      {"VLOOKUP(1,A1:B2,2)", "none"},
  });
}

TEST(FormulaFunctions, Text) {
  // Upper case uses the full mapping, so one letter can become two: straße grows to STRASSE.
  // CONCAT joins a rectangle row by row, A1, B1, A2, B2, while CONCATENATE gives no value for a
  // range.
  run({
      {"LEN(1/0)", "e:#DIV/0!"},
      {"LEN(TRUE)", "n:4"},
      {"LEN(\"héllo\")", "n:5"},
      {"UPPER(\"straße\")", "t:STRASSE"},
      {"LOWER(\"ÀB\")", "t:àb"},
      {"UPPER(1/0)", "e:#DIV/0!"},
      {"CONCAT(A1:B2)", "t:1234", {num("A1", 1), num("B1", 2), num("A2", 3), num("B2", 4)}},
      {"CONCAT(1/0,1)", "e:#DIV/0!"},
      {"CONCATENATE(\"a\",2.5,TRUE)", "t:a2.5TRUE"},
      {"CONCATENATE(A1:B1)", "none", {num("A1", 1), num("B1", 2)}},
      {"CONCAT()", "none"},
  });
}

TEST(FormulaFunctions, Criteria) {
  // `fruit` serves letter case and wildcards, `mixed` puts a numeric text among numbers, and
  // `sums` pairs keys in column A with amounts in column B, one of them a text that must not be
  // added.
  std::vector<Cell> fruit = {text("A1", "apple"), text("A2", "APPLE"), text("A3", "pear")};
  std::vector<Cell> mixed = {num("A1", 3), num("A2", 7), text("A3", "9")};
  std::vector<Cell> sums = {text("A1", "a"), text("A2", "b"), text("A3", "a"),
                            num("B1", 1),    text("B2", "2"), num("B3", 3)};
  // An ordering criterion passes over numeric texts, so ">5" finds 7 but not the text 9, whereas
  // equality with 5 finds both the number and the text. An empty text matches both "" and "<>",
  // while a blank cell matches just the first. With key a the rows 1 and 3 are added, 1+3; a sum
  // range of B1:B2 still reaches B3. A tilde makes the next wildcard literal.
  run({
      {"COUNTIF(A1:A3,\"apple\")", "n:2", fruit},
      {"COUNTIF(A1:A4,\">5\")", "n:1", mixed},
      {"COUNTIF(A1:A3,\"<>5\")", "n:2", {num("A1", 5), text("A2", "x")}},
      // A number criterion also matches the texts that read as that number.
      {"COUNTIF(A1:A2,5)", "n:2", {num("A1", 5), text("A2", "5")}},
      {"COUNTIF(A1:A2,\"5\")", "n:2", {num("A1", 5), text("A2", "5")}},
      {"COUNTIF(A1:A2,\">4\")", "n:1", {num("A1", 5), text("A2", "5")}},
      {"COUNTIF(A1:A2,\"\")", "n:2", {text("A2", "")}},
      {"COUNTIF(A1:A3,\"<>\")", "n:2", {num("A1", 1), text("A2", "")}},
      {"COUNTIF(A1:A4,\"<>0\")", "n:3", {num("A1", 0), text("A2", "x"), num("A4", 2)}},
      {"COUNTIF(A1:A2,TRUE)", "n:1", {boolean("A1", true), boolean("A2", false)}},
      {"COUNTIF(A1:A2,\">0\")", "n:0", {boolean("A1", true), boolean("A2", false)}},
      {"COUNTIF(A1:A3,\">=2024-01-01\")", "n:1", {num("A1", 45296), num("A2", 45000)}},
      {"COUNTIF(A1,\"= apple\")", "n:0", {text("A1", "apple")}},
      {"COUNTIF(A1,\"> 5\")", "n:1", {num("A1", 7)}},
      {"COUNTIF(A1:A3,\"a*\")", "n:2", fruit},
      {"COUNTIF(A1:A3,\"?e*\")", "n:1", fruit},
      {"COUNTIF(A1:A3,\"*p*l*\")", "n:2", fruit},
      {"COUNTIF(A1:A3,\"<>a*\")", "n:1", fruit},
      {"COUNTIF(A1:A2,\"~*\")", "n:1", {text("A1", "*"), text("A2", "x")}},
      {"COUNTIF(A1:A2,\">b\")", "n:1", {text("A1", "apple"), text("A2", "cherry")}},
      {"COUNTIF(A1:A2,\"<>x\")", "n:2", {form("A1", "=1/0"), num("A2", 1)}},
      {"COUNTIF(A1:A2,1/0)", "e:#DIV/0!", {num("A1", 1)}},
      {"COUNTIF(A1:A3,\">\"&B1)", "n:1", {num("A1", 3), num("A2", 7), num("A3", 5), num("B1", 5)}},
      {"SUMIF(A1:A3,\"a\",B1:B3)", "n:4", sums},
      // The sum range takes the criteria range's shape from its first cell.
      {"SUMIF(A1:A3,\"a\",B1:B2)", "n:4", sums},
      {"SUMIF(A1:A3,\"a\",B1)", "n:4", sums},
      {"SUMIF(A1:A3,\"a\")", "n:0", sums},
      {"SUMIF(A1:A3,\"b\",C1:C3)", "e:#DIV/0!", {text("A2", "b"), form("C2", "=1/0")}},
      {"SUMIF(B1:B3,\">0\")", "n:4", sums},
      {"AVERAGEIF(A1:A3,\"a\",B1:B3)", "n:2", sums},
      {"AVERAGEIF(A1:A3,\"z\",B1:B3)", "e:#DIV/0!", sums},
      {"COUNTIF(A1:A3)", "none", sums},
  });
}

TEST(FormulaFunctions, Sumproduct) {
  std::vector<Cell> grid = {num("A1", 1), num("A2", 2), num("A3", 3), num("B1", 4), text("B2", "2"), text("B3", "abc")};
  // The first case is 1*4 + 2*0 + 3*0. Ranges of different length give #VALUE!, and an error in a
  // range comes through even when its partner is blank.
  run({
      // Texts in the ranges count 0, a numeric text too.
      {"SUMPRODUCT(A1:A3,B1:B3)", "n:4", grid},
      {"SUMPRODUCT(A1:A3,B1:B2)", "e:#VALUE!", grid},
      {"SUMPRODUCT((A1:A3>1)*B1:B3)", "none", grid},
      {"SUMPRODUCT(A1:A2,C1:C2)", "e:#DIV/0!", {form("C2", "=1/0")}},
      {"SUMPRODUCT(A1:A3)", "n:6", grid},
      {"SUMPRODUCT()", "none", grid},
  });
}

TEST(FormulaEvaluator, CellsAndCycles) {
  // The pairs at 100000 and 100001 cells sit on both sides of the range limit, as a single column
  // and as ten columns. IF(TRUE,1,A1) has no value because A1 has none, even though its branch is
  // not taken; an error in an unused branch does no such harm. The text #N/A in a cell is plain
  // text and differs from the error value.
  run({
      {"ZZ1000", "e:#CYCLE!"},
      {"COUNT(A1:A3)", "n:2", {num("A2", 1), num("A3", 2)}},
      {"==1+1", "n:2"},
      {"A1", "none", {form("A1", "=VLOOKUP(1,B1:C2,2)")}},
      {"IF(TRUE,1,A1)", "none", {form("A1", "=VLOOKUP(1,B1:C2,2)")}},
      {"SUM(A1:A100000)", "n:1", {num("A5", 1)}},
      {"SUM(A1:A100001)", "none", {num("A5", 1)}},
      {"SUM(A1:J10000)", "n:0"},
      {"SUM(A1:J10001)", "none"},
      {"A1", "t:#N/A", {text("A1", "#N/A")}},
      {"A1+1", "e:#N/A", {{"Sheet1", "A1", CellContent::of_value(Value::error("#N/A"))}}},
  });

  // A1 = B1+1, B1 = A1+1: entering at A1, B1 reads A1 as #CYCLE!.
  Evaluator ev(map_of({form("A1", "=B1+1"), form("B1", "=A1+1"), form("C1", "=COUNT(A1,5)")}));
  // While B1 is computed A1 is Busy, so B1 stores the error it reads and A1 then inherits it.
  // Later reads return the stored errors.
  EXPECT_EQ(describe(ev.evaluate_cell("Sheet1", 0, 0)), "e:#CYCLE!");
  EXPECT_EQ(describe(ev.evaluate_cell("SHEET1", 0, 1)), "e:#CYCLE!");
  // COUNT passes over an error found in a reference and counts the 5, so a cycle elsewhere does
  // not spread to this cell.
  EXPECT_EQ(describe(ev.evaluate_cell("Sheet1", 0, 2)), "n:1");
}

TEST(FormulaEvaluator, RemembersResults) {
  Evaluator ev(map_of({form("A1", "=B1*2"), num("B1", 21), form("C1", "=A1+A1")}));
  // Starting at C1 fills in A1 on the way: B1*2 is 42 and the sum is 84. The reads of A1 that
  // follow come from the stored result.
  EXPECT_EQ(describe(ev.evaluate_cell("Sheet1", 0, 2)), "n:84");
  EXPECT_EQ(describe(ev.evaluate_cell("Sheet1", 0, 0)), "n:42");
  EXPECT_EQ(describe(ev.evaluate_cell("Sheet1", 0, 0)), "n:42");
  EXPECT_EQ(describe(ev.evaluate_cell("Sheet1", 5, 5)), "empty");
  // Asked for directly, a cell on an unknown sheet is blank; #REF! arises just for a reference
  // inside a formula.
  EXPECT_EQ(describe(ev.evaluate_cell("Nowhere", 0, 0)), "empty");
}

// A sheet whose cells fill their rectangle is read through a grid, any other
// through the sparse index; the values are the same either way, for ranges
// that reach past the filled rectangle, run backwards, hold a formula left
// to the spreadsheet program, or hold the formula itself.
TEST(FormulaEvaluator, RangesReadTheSameOnDenseAndSparseSheets) {
  // B2 is 1+3 and B3 is 1+2+3+4, so columns A and B add up to 1+2+3+4+5+10, or 25. Column D has no
  // cell in the first three rows and E1 gives no value, so that ranges meet a gap as well as a
  // failure.
  const std::vector<Cell> block = {
      num("A1", 1), num("B1", 2), text("C1", "x"), form("E1", "=VLOOKUP(1,A1:B2,2)"),
      num("A2", 3), form("B2", "=A1+A2"), text("C2", "y"),
      num("A3", 5), form("B3", "=SUM(A1:B2)"), text("C3", "item1"),
  };
  const struct {
    const char* formula;
    const char* expected;
  } cases[] = {
      {"=SUM(A1:B9)", "n:25"},  // rows past the rectangle are blank
      {"=COUNTA(A2:G3)", "n:6"},  // and columns past it
      {"=COUNTIF(C3:A1,\"item*\")", "n:1"},
      {"=SUM(B3:A1)", "n:25"},
      {"=COUNT(A1:C3)", "n:6"},
      {"=SUM(A1:E1)", "none"},  // E1 is not computed here
      {"=SUM(A1:D4)", "e:#CYCLE!"},  // D4 holds this formula
      {"=SUM(A7:B9)", "n:0"},
  };
  for (bool sparse : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.formula) + (sparse ? " sparse" : " dense"));
      std::vector<Cell> cells = block;
      // With D4 there are 11 cells in a rectangle of 4 rows by 5 columns. Its 20 places are within
      // 2*11+64, so the sheet gets a grid.
      cells.push_back(form("D4", c.formula));
      // One far cell stretches the rectangle to 5000 rows by 702 columns, far past the limit, and
      // the same cells go into the hash table.
      if (sparse) cells.push_back(num("ZZ5000", 7));
      Evaluator ev(map_of(cells));
      EXPECT_EQ(describe(ev.evaluate_cell("Sheet1", 3, 3)), c.expected);
      // B3 is read afterwards to show that a failed or circular D4 has not spoilt the stored
      // result of a cell it had read.
      EXPECT_EQ(describe(ev.evaluate_cell("Sheet1", 2, 1)), "n:10");
    }
  }
}

// Cells given sheet by sheet: a place given twice holds its later content,
// on a dense sheet and a sparse one alike, and a sheet's cells may come in
// parts named in any letter case.
TEST(FormulaEvaluator, CellsGivenSheetBySheet) {
  auto number = [](double n) { return CellContent::of_value(Value::of_number(n)); };
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "sparse" : "dense");
    // The two parts become one sheet under one number, so order counts across them: A1 ends as 5
    // and B1 as 3, the value from the second part. A2 is then 8, and B2 is the sum 8 plus A2, or
    // 16.
    std::vector<SheetCells> cells(2);
    cells[0].sheet = "Data";
    cells[0].cells.push_back({0, 0, number(1)});
    cells[0].cells.push_back({0, 1, number(2)});
    cells[0].cells.push_back({0, 0, number(5)});
    cells[0].cells.push_back({1, 0, CellContent::of_formula("=A1+B1")});
    // Row 900000 spreads a handful of cells over millions of places, which rules out the grid.
    if (sparse) cells[0].cells.push_back({900000, 3, number(7)});
    cells[1].sheet = "DATA";
    cells[1].cells.push_back({1, 1, CellContent::of_formula("=SUM(A1:B1)+data!A2")});
    cells[1].cells.push_back({0, 1, number(3)});
    Evaluator ev(std::move(cells), {"Data"});
    EXPECT_EQ(describe(ev.evaluate_cell("data", 0, 0)), "n:5");
    EXPECT_EQ(describe(ev.evaluate_cell("Data", 1, 0)), "n:8");
    EXPECT_EQ(describe(ev.evaluate_cell("Data", 1, 1)), "n:16");
    EXPECT_EQ(describe(ev.evaluate_cell("Data", 2, 2)), "empty");
  }
}

// A chain written bottom-up (A1 reads A2, which reads A3, ...) is far deeper
// than the stack could follow cell by cell.
TEST(FormulaEvaluator, LongChainsAndDeepNesting) {
  const int n = 5000;
  std::vector<Cell> cells;
  // A1 to A4999 each add 1 to the cell below, and A5000 holds 1, so A1 comes to 5000. Asking for
  // A1 first forces the whole chain into one evaluation, which the evaluator cuts and resumes
  // piece by piece.
  for (int i = 1; i < n; ++i) cells.push_back(form("A" + std::to_string(i), "=A" + std::to_string(i + 1) + "+1"));
  cells.push_back(num("A" + std::to_string(n), 1));
  {
    Evaluator ev(map_of(cells));
    EXPECT_EQ(describe(ev.evaluate_cell("Sheet1", 0, 0)), "n:" + std::to_string(n));
  }
  // The same chain closed into a loop ends in #CYCLE!, however long it is.
  cells.back() = form("A" + std::to_string(n), "=A1+1");
  {
    Evaluator ev(map_of(cells));
    // The start of the loop has been unwound by the time its far end refers back to it, so it is
    // no longer Busy. Its suspended mark is what reveals the cycle.
    EXPECT_EQ(describe(ev.evaluate_cell("Sheet1", 0, 0)), "e:#CYCLE!");
    // Row 9 is A10, a cell in the middle of the loop, which has stored the same error.
    EXPECT_EQ(describe(ev.evaluate_cell("Sheet1", 9, 0)), "e:#CYCLE!");
  }
  // Depth within one formula cannot be cut and resumed as references between cells can. 60
  // brackets are read, while 5000 brackets or signs leave the formula without a value and must not
  // exhaust the stack.
  std::string nested(60, '(');
  nested += "1" + std::string(60, ')');
  EXPECT_EQ(eval(nested), "n:1");
  std::string deep(5000, '(');
  EXPECT_EQ(eval(deep + "1" + std::string(5000, ')')), "none");
  EXPECT_EQ(eval(std::string(5000, '-') + "1"), "none");
}

// Formulas that differ only in their rows share one parsed shape. Each value
// is what the grammar gives for the formula's own text: where a moved
// reference would leave the sheet (row 1, row 1048576), for absolute and
// mixed references, texts and names that look like cells, other sheets,
// runs of sheets and formulas the grammar refuses.
TEST(FormulaEvaluator, SharedShapesGiveTheGrammarsValues) {
  // {r}, {r-1} and {r+1} stand for the formula's row and its neighbours, {c}
  // for its own column.
  const std::vector<std::string> shapes = {
      "=A{r}*B{r}",
      "=$A{r}*B$1+$C$2",
      "=A{r-1}+1",
      "=A{r+1}*2",
      "=\"A{r}\"&A{r}",
      "=LOG10(A{r})",
      "=Sheet2!A{r}+'My Sheet'!B{r}",
      "=Sheet1!A{r}*2",
      "=SUM(A{r}:C{r+1})",
      "=SUM(A$1:A{r})",
      "=SUM(Sheet2:Sheet3!A{r})",
      "=SUM('Sheet2:My Sheet'!A{r}:B{r})",
      "=A{r}+",
      "=FOO(A{r})",
      "=SUMIF(A{r}:A{r+1},\">1\",B{r})",
      "=IF(A{r}>2,\"high\",\"low\")&C{r}",
      "=-A{r}%+C{r}",
      "=A{r}-A{r}+0.1+0.2-0.3",
      "=0.1+0.2-0.3",
      "={c}{r-1}+1",
      "={c}{r+1}+1",
      "={c}{r}",
      "=b{r}*1E5",
      "=$A${r}+A{r}:A{r}",
      "=A{r}A",
      "=((((A{r}))))^2",
      "=SUMPRODUCT(A{r}:B{r})",
      "=COUNTIF(C$1:C{r},\"x\")+LEN(C{r})",
      "=A{r}=B{r}",
      "=Nowhere!A{r}",
      "=SUM(A:A)+A{r}",
      "=SUM({r}:{r})",
      "=Total*A{r}",
      "=A{r}/0",
      "=IFERROR(A{r}/(B{r}-1),\"e\")",
      "=#N/A+A{r}",
  };
  // Column letters from a zero-based index, good up to ZZ at 701: index 25 is Z, 26 is AA, and 38,
  // the last one used here, is AM.
  auto column = [](std::size_t i) {
    std::string name;
    if (i >= 26) name += char('A' + i / 26 - 1);
    return name + char('A' + i % 26);
  };
  // At row 1 the mark {r-1} gives A0, and at row 1048576 {r+1} gives A1048577. Neither is a cell,
  // and those texts test the edges. The replacements contain no braces, so the search loops end.
  auto expand = [](std::string f, std::uint32_t row, const std::string& col) {
    const std::pair<std::string, std::int64_t> marks[] = {{"{r-1}", -1}, {"{r+1}", 1}, {"{r}", 0}};
    for (const auto& [mark, by] : marks)
      for (std::size_t at; (at = f.find(mark)) != std::string::npos;)
        f.replace(at, mark.size(), std::to_string(std::int64_t(row) + by));
    for (std::size_t at; (at = f.find("{c}")) != std::string::npos;) f.replace(at, 3, col);
    return f;
  };
  const std::vector<std::string> order = {"Sheet1", "Sheet2", "Sheet3", "My Sheet"};
  for (bool sparse : {false, true}) {
    std::vector<std::uint32_t> rows;  // counted from 1
    for (std::uint32_t r = 1; r <= 120; ++r) rows.push_back(r);
    if (sparse) {
      // The last 27 rows of a sheet bring in the lower edge, and the gap before them makes Sheet1
      // sparse.
      for (std::uint32_t r = 1048550; r <= 1048576; ++r) rows.push_back(r);
    }
    std::vector<Cell> cells;
    for (std::uint32_t r : rows) {
      const std::string n = std::to_string(r);
      // The values vary with the row, so a reference moved to a wrong row shows up. A is never
      // whole, B is 1 in every third row so that B-1 divides by zero there, and C alternates
      // between a plain and a numeric text.
      cells.push_back(num("A" + n, r % 7 + 0.5));
      cells.push_back(num("B" + n, r % 3));
      cells.push_back(r % 2 ? text("C" + n, "x") : text("C" + n, "12"));
      cells.push_back(num("A" + n, r, "Sheet2"));
      cells.push_back(num("A" + n, 1, "Sheet3"));
      cells.push_back(num("B" + n, 2.0 * r, "My Sheet"));
      // Shape i fills column i+3, next to the data in A to C. That gives a run of like formulas
      // down a column, which is what sharing relies on.
      for (std::size_t i = 0; i < shapes.size(); ++i)
        cells.push_back(form(column(i + 3) + n, expand(shapes[i], r, column(i + 3))));
    }
    for (bool upward : {false, true}) {
      SCOPED_TRACE(std::string(sparse ? "sparse" : "dense") + (upward ? ", upward" : ", downward"));
      // Two evaluators with memos of their own read the same cells, so a result from one cannot
      // hide an error in the other.
      Evaluator shared(map_of(cells), order);
      Evaluator alone(map_of(cells), order);
      alone.share_shapes(false);
      std::vector<std::uint32_t> walk = rows;
      // The direction decides which row's formula the shape is read from. It also decides how
      // chains are met: from the top, the column that reads the row below recurses through the
      // whole run, and from the bottom it takes one step at a time.
      if (upward) std::reverse(walk.begin(), walk.end());
      for (std::uint32_t r : walk) {
        for (std::size_t i = 0; i < shapes.size(); ++i) {
          const auto col = std::uint16_t(i + 3);
          SCOPED_TRACE(expand(shapes[i], r, column(i + 3)) + " at row " + std::to_string(r));
          EXPECT_EQ(describe(shared.evaluate_cell("Sheet1", r - 1, col)),
                    describe(alone.evaluate_cell("Sheet1", r - 1, col)));
        }
      }
      // Guards against a comparison that passes because nothing was shared: on average more than
      // ten formulas per row must have gone through a shape. The count stays below the number of
      // formulas, since a first sighting and a text without a usable shape go to the grammar.
      EXPECT_GT(shared.shared_evaluations(), rows.size() * 10);
      EXPECT_EQ(alone.shared_evaluations(), 0u);
      // A reference moved past either edge of the sheet is no cell.
      EXPECT_EQ(describe(shared.evaluate_cell("Sheet1", 0, 5)), "none");
      if (sparse) {
        // Column 6 holds =A{r+1}*2, which in the last row refers to A1048577.
        EXPECT_EQ(describe(shared.evaluate_cell("Sheet1", 1048575, 6)), "none");
      }
      // One value known by hand, since agreement alone could hide a shared mistake: in row 2 the
      // formula is A1+1, and A1 is 1%7+0.5, or 1.5.
      EXPECT_EQ(describe(shared.evaluate_cell("Sheet1", 1, 5)), "n:2.5");
    }
  }
}

// Only a residue of operands equal at 15 significant digits becomes 0; a
// real difference, however small beside its operands, stays.
TEST(FormulaGrammar, ResidueOnlyOfEqualOperands) {
  // The two numbers have 15 digits and differ in the last, so they count as different and the 1
  // stays. In the last two cases 1.000000000000001 has 16 digits and rounds to 1, giving 0, while
  // 1.00000000000001 has 15 and keeps its difference.
  std::vector<Cell> big = {num("A1", 300000000000001), num("B1", 300000000000000)};
  run({
      {"300000000000001-300000000000000", "n:1"},
      {"999999999999999-999999999999998", "n:1"},
      {"3E+14+1-3E+14", "n:1"},
      {"A1-B1", "n:1", big},
      {"A1-B1=0", "b:FALSE", big},
      {"-300000000000000+300000000000001", "n:1"},
      {"0.1+0.2-0.3", "n:0"},
      {"0.3-0.1-0.2", "n:0"},
      {"-0.3+0.1+0.2", "n:0"},
      {"1.000000000000001-1", "n:0"},
      {"1.00000000000001-1", "n:0.000000000000009992007221626409"},
  });
}

// An error in a range matches its own text as a criterion: "#DIV/0!" finds
// it and "<>#DIV/0!" passes it over, as in the old idiom of summing a range
// around its errors.
TEST(FormulaFunctions, CriteriaMeetErrors) {
  // Two different errors show that a criterion excludes just the one it names. "<>#DIV/0!" over
  // A1:A3 leaves 1+2, but over A1:A4 it lets #NUM! through into the sum. An ordering criterion
  // matches no error, so ">0" adds 1 and 2 undisturbed.
  std::vector<Cell> cells = {num("A1", 1), form("A2", "=1/0"), num("A3", 2), form("A4", "=SQRT(-1)")};
  run({
      {"SUMIF(A1:A3,\"<>#DIV/0!\")", "n:3", cells},
      {"SUMIF(A1:A4,\"<>#DIV/0!\")", "e:#NUM!", cells},
      {"AVERAGEIF(A1:A3,\"<>#DIV/0!\")", "n:1.5", cells},
      {"SUMIF(A1:A3,\"<>#N/A\")", "e:#DIV/0!", cells},
      {"SUMIF(A1:A3,\">0\")", "n:3", cells},
      {"COUNTIF(A1:A4,\"#DIV/0!\")", "n:1", cells},
      {"COUNTIF(A1:A4,\"=#div/0!\")", "n:1", cells},
      {"COUNTIF(A1:A4,\"<>#DIV/0!\")", "n:3", cells},
      {"COUNTIF(A1:A4,\"#N/A\")", "n:0", cells},
      {"COUNTIF(A1:A4,\"<>\")", "n:4", cells},
      {"COUNTIF(A1:A4,\">#DIV/0!\")", "n:0", cells},
      {"SUMIF(B1:B3,\"#DIV/0!\",A1:A3)", "e:#DIV/0!", {form("B2", "=1/0"), num("A1", 1), form("A2", "=1/0")}},
  });
}

// A criterion read from a blank cell is the number 0: it counts zeros, not blanks.
TEST(FormulaFunctions, BlankCriterionIsZero) {
  // A1 and A4 are zeros, A3 is blank, and so is the criterion cell B1. B1 finds the two zeros and
  // adds 10+20 from column C, while "" finds the one blank. Joining B1 with an empty text turns
  // the criterion back into "".
  std::vector<Cell> cells = {num("A1", 0), num("A2", 5), num("A4", 0), num("C1", 10), num("C4", 20)};
  run({
      {"COUNTIF(A1:A4,B1)", "n:2", cells},
      {"SUMIF(A1:A4,B1,C1:C4)", "n:30", cells},
      {"COUNTIF(A1:A4,\"\")", "n:1", cells},
      {"COUNTIF(A1:A4,B1&\"\")", "n:1", cells},
  });
}

// Texts in arithmetic read as an en-US spreadsheet reads them.
TEST(FormulaNumberText, TextsInTheirDisplayForms) {
  // A time of day as a fraction of a day. Hours may pass 24, so 25:00 is a little more than 1.
  auto time = [](double h, double m, double s) { return (h * 3600 + m * 60 + s) / 86400; };
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // A date written without a year takes the current one, so those expectations are worked out from
  // the local clock.
  const int year = local.tm_year + 1900;
  struct TextCase {
    std::string text;
    std::optional<double> n;
  };
  // Two-digit years turn at 30: 1/1/29 is in 2029 and 1/1/30 in 1930. A second number that cannot
  // be a day of the month is taken as a year, so 2/30 means February 1930, but with a year already
  // given Feb 30, 2024 is no date. A fraction after the last colon makes the parts minutes and
  // seconds, as in 30:45.5.
  const TextCase cases[] = {
      {"12:30", time(12, 30, 0)},
      {"2024-01-05 12:00", 45296.5},
      {"50%", 0.5},
      {"1,000", 1000},
      {"$5", 5},
      {"(5)", -5},
      {"1/5/2024", 45296},
      {"Jan 5, 2024", 45296},
      {"1900-02-29", 60},
      {"1900-01-01", 1},
      {"2024/01/05", 45296},
      {"$1,000.50", 1000.5},
      {"-$5", -5},
      {"$-5", -5},
      {"($5)", -5},
      {"(1,000)", -1000},
      {" 1,000 ", 1000},
      {"1,000,000", 1000000},
      {"5 %", 0.05},
      {".5%", 0.005},
      {"-50%", -0.5},
      {"12:30 PM", time(12, 30, 0)},
      {"12:30 am", time(0, 30, 0)},
      {"1 PM", time(13, 0, 0)},
      {"25:00", time(25, 0, 0)},
      {"12:30:45", time(12, 30, 45)},
      {"12:30:45.5", time(12, 30, 45.5)},
      {"30:45.5", time(0, 30, 45.5)},
      {"0:00", 0},
      {"5-Jan-2024", 45296},
      {"5-jan-24", 45296},
      {"January 5, 2024", 45296},
      {"Jan 5 2024", 45296},
      {"Jan 2024", 45292},
      {"Jan-2024", 45292},
      {"1/5/24", 45296},
      {"1/1/29", 47119},
      {"1/1/30", 10959},
      {"2024-1-5", 45296},
      {"12/31/9999", 2958465},
      {"1/5/2024 12:00 PM", 45296.5},
      {"1/5", *date_serial(year, 1, 5)},
      {"Jan 5", *date_serial(year, 1, 5)},
      {"1,0000", std::nullopt},
      {"1,00", std::nullopt},
      {",5", std::nullopt},
      {"1,000,", std::nullopt},
      {"(-5)", std::nullopt},
      {"-(5)", std::nullopt},
      {"50%%", std::nullopt},
      {"$50%", std::nullopt},
      {"- 5", std::nullopt},
      {"12:60", std::nullopt},
      {"13:00 PM", std::nullopt},
      {"9:00 a", time(9, 0, 0)},
      {"1:30 p", time(13, 30, 0)},
      {"1:30 P", time(13, 30, 0)},
      {"1:30:00 p", time(13, 30, 0)},
      {"12:15 a", time(0, 15, 0)},
      {"13:00 p", std::nullopt},
      {"Sept 5, 2024", *date_serial(2024, 9, 5)},
      {"Sept 2024", *date_serial(2024, 9, 1)},
      {"5-Sept-2024", *date_serial(2024, 9, 5)},
      {"sept 5", *date_serial(year, 9, 5)},
      {"Septe 5", std::nullopt},
      {"1/32", *date_serial(1932, 1, 1)},
      {"2/30", *date_serial(1930, 2, 1)},
      {"4/31", *date_serial(1931, 4, 1)},
      {"Feb 30", *date_serial(1930, 2, 1)},
      {"Jun 31", *date_serial(1931, 6, 1)},
      {"Jan 99", *date_serial(1999, 1, 1)},
      {"Feb 30, 2024", std::nullopt},
      {"1/32/2024", std::nullopt},
      {"2/29/2023", std::nullopt},
      {"1/1/1899", std::nullopt},
      {"1/5/202", std::nullopt},
      {"apple", std::nullopt},
      {"May", std::nullopt},
      {"Mark 5", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The counter must not move for these texts: each is settled as a number or as no number. The
    // forms left undecided come in the table after the loop.
    const std::uint64_t unsure = unsure_readings();
    auto n = text_number(c.text);
    // Stops here on a mismatch, since the next step reads both values.
    ASSERT_EQ(n.has_value(), c.n.has_value());
    if (n) {
      // Times are sums of fractions, so the last bits may differ from the expected ones.
      EXPECT_NEAR(*n, *c.n, 1e-9);
    }
    EXPECT_EQ(unsure_readings(), unsure);
  }
  // Date forms not known here leave the formula to the spreadsheet program,
  // however the formula would have used the error.
  run({
      {"\"12:30\"+0", "n:0.5208333333333334"},
      {"A1+0", "n:0.5208333333333334", {text("A1", "12:30")}},
      {"SUM(1,\"$5\")", "n:6"},
      {"\"5 Jan 2024\"+0", "none"},
      {"IFERROR(\"Friday, January 5, 2024\"+0,0)", "none"},
      {"\"1-5-2024\"+0", "none"},
      {"\"2024-01-05T12:00\"+0", "none"},
      {"B1*2", "none", {text("A1", "Jan-24"), form("B1", "=A1+0")}},
      {"\"2024-02-30\"+1", "e:#VALUE!"},
      {"\"12:60\"+1", "e:#VALUE!"},
      {"(B1-A1)*24", "n:8.5", {text("A1", "9:00 a"), text("B1", "5:30 p")}},
      {"\"Sept 5, 2024\"+0", "n:45540"},
      {"\"1/32\"+0", "n:11689"},
      // 29 February outside a leap year, maybe a year of its own: unread.
      {"\"2/29\"+0", (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))
                          ? "n:" + Value::of_number(*date_serial(year, 2, 29)).display() : "none"},
      {"COUNTIF(A1:A3,\">=1/1/2024\")", "n:1", {num("A1", 45296), num("A2", 45000)}},
      {"COUNTIF(A1:A2,1000)", "n:2", {text("A1", "1,000"), num("A2", 1000)}},
  });
}

// Texts compare as the spreadsheet sorts them: letter case aside, by
// collation, not by their bytes.
TEST(FormulaGrammar, TextsCompareByCollation) {
  // Accents and letter case weigh differently: é and É are equal, while e sorts before é and both
  // come before f. A hyphen is ignored at first, which places a-z after ab, and then breaks the
  // tie between co-op and coop. Digits are compared as characters in a text, so "10" comes before
  // "9".
  run({
      {"\"é\"<\"f\"", "b:TRUE"},
      {"\"Z\"<\"é\"", "b:FALSE"},
      {"\"~\"<\"a\"", "b:TRUE"},
      {"\"e\"<\"é\"", "b:TRUE"},
      {"\"É\"=\"é\"", "b:TRUE"},
      {"\"e\"=\"é\"", "b:FALSE"},
      // Excel's order: digits, the space, symbols in its own order, letters;
      // an apostrophe or a hyphen counts only between texts otherwise the same.
      {"\"a_b\"<\"a1\"", "b:FALSE"},
      {"\"1\"<\"!\"", "b:TRUE"},
      {"\"_\"<\"!\"", "b:FALSE"},
      {"\"a b\"<\"a1\"", "b:FALSE"},
      {"\"a b\"<\"a!\"", "b:TRUE"},
      {"\"+\">\"~\"", "b:TRUE"},
      {"\"a-z\"<\"ab\"", "b:FALSE"},
      {"\"co-op\">\"coop\"", "b:TRUE"},
      {"\"co-op\"=\"coop\"", "b:FALSE"},
      {"\"Co-op\"=\"co-OP\"", "b:TRUE"},
      {"\"it's\">\"its\"", "b:TRUE"},
      {"\"it's\"<\"itsa\"", "b:TRUE"},
      {"\"é-a\"<\"éb\"", "b:TRUE"},
      {"\"cô-op\">\"côop\"", "b:TRUE"},
      {"COUNTIF(A1:A2,\">a-c\")", "n:0", {text("A1", "a-b"), text("A2", "ab")}},
      {"COUNTIF(A1:A3,\"<é-c\")", "n:2", {text("A1", "é-b"), text("A2", "ÉB"), text("A3", "éd")}},
      {"\"apple\"<\"Banana\"", "b:TRUE"},
      {"\"10\"<\"9\"", "b:TRUE"},
      {"\"ab\"<\"abc\"", "b:TRUE"},
      {"COUNTIF(A1:A3,\">e\")", "n:2", {text("A1", "é"), text("A2", "F"), text("A3", "d")}},
  });
}

// The order of plain ASCII texts, read from a table, is the collation's:
// each pair of printable characters, and texts of two, compare the same
// when the collation alone orders them (behind an accented letter).
TEST(FormulaGrammar, PlainTextOrderIsTheCollations) {
  std::vector<std::string> texts;
  // The 95 printable characters and 12 further texts make 107, compared in all 11449 pairs. The
  // extra texts add what single characters cannot show: hyphens, apostrophes and spaces within or
  // around others, differing lengths and the empty text.
  for (char c = 0x20; c < 0x7F; ++c) texts.emplace_back(1, c);
  for (const char* t : {"a-", "-a", "a'b", "ab", "a b", "a1", "1a", "A!", "a~", "--", "z9", ""}) texts.emplace_back(t);
  // An order promises its sign and nothing about its size, so results are reduced to -1, 0 or 1
  // before they are compared.
  auto sign = [](int x) { return (x > 0) - (x < 0); };
  for (const std::string& a : texts)
    for (const std::string& b : texts) {
      SCOPED_TRACE("\"" + a + "\" against \"" + b + "\"");
      const int plain = sign(text_order(a, b));
      // The same accented letter in front of both leaves their order unchanged but takes them off
      // the path for plain ASCII.
      ASSERT_EQ(plain, sign(text_order("é" + a, "é" + b)));
      // A prepared key answers how a text stands to it, so `a` keeps its side and the sign is not
      // turned.
      ASSERT_EQ(plain, sign(TextKey(b).order_of(a)));
      // Swapping the texts must turn the sign, which also makes a text equal to itself.
      ASSERT_EQ(plain, -sign(text_order(b, a)));
    }
}

// A reference through a run of sheets, with or without quotes, in the
// workbook's order of sheets; only the aggregates take one.
TEST(FormulaEvaluator, ReferencesThroughSheets) {
  // The list fixes the run: from N to Other Sheet lie three sheets, and their A1 cells add up to
  // 111. The ends may be given in either order, so Mid:N covers the same sheets as N:Mid.
  const std::vector<std::string> order = {"Sheet1", "N", "Mid", "Other Sheet"};
  std::vector<Cell> cells = {num("A1", 1, "N"),          num("A1", 10, "Mid"), num("B1", 5, "Mid"),
                             num("A1", 100, "Other Sheet"), text("A2", "x", "N")};
  // N:Mid!A1:A2 holds two numbers and one text, hence COUNT 2 and COUNTA 3. A run with an unknown
  // end is #REF!, while one used outside an aggregate has no value.
  const Case cases[] = {
      {"SUM('N:Other Sheet'!A1)", "n:111"},
      {"SUM(N:Mid!A1)", "n:11"},
      {"SUM(Mid:N!A1)", "n:11"},
      {"SUM(n:MID!A1:B1)", "n:16"},
      {"SUM('Mid:Other Sheet'!$A$1)", "n:110"},
      {"COUNT(N:Mid!A1:A2)", "n:2"},
      {"COUNTA(N:Mid!A1:A2)", "n:3"},
      {"MAX('N:Other Sheet'!A1)", "n:100"},
      {"AVERAGE(N:Mid!A1)", "n:5.5"},
      {"SUM('N:Nowhere'!A1)", "e:#REF!"},
      {"'N:Mid'!A1+1", "none"},
      {"N:Mid!A1", "none"},
      {"SUMIF(N:Mid!A1,\">0\")", "none"},
      {"SUMPRODUCT(N:Mid!A1)", "none"},
      {"SUM(A1:B2)", "n:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    std::vector<Cell> all = cells;
    all.push_back(form("ZZ1000", c.formula));
    // The order is passed explicitly, because sheets known from their cells alone are not accepted
    // in a run.
    Evaluator ev(map_of(all), order);
    CellPos p = pos("ZZ1000");
    EXPECT_EQ(describe(ev.evaluate_cell("Sheet1", p.row, p.col)), c.expected);
  }
  // A run needs a name on both sides of its colon, and one missing makes the whole text
  // unreadable.
  EXPECT_FALSE(tokenize("'N:'!A1"));
  EXPECT_FALSE(tokenize("':N'!A1"));
}

// Text positions count UTF-16 units, as the spreadsheet does.
TEST(FormulaFunctions, TextPositionsInUtf16Units) {
  // The emoji takes two units, so in "a😀b" it covers positions 2 and 3 and b is at 4. A cut
  // through its middle would leave half a character, and the formula then has no value. Counts are
  // truncated, 1.9 to 1, and may run past the end, while a negative count or a start below 1 is
  // #VALUE!. A start past the end gives an empty text.
  run({
      {"LEN(\"😀\")", "n:2"},
      {"LEN(\"a😀b\")", "n:4"},
      {"LEN(\"héllo\")", "n:5"},
      {"LEFT(\"😀b\",2)", "t:😀"},
      {"LEFT(\"😀b\",1)", "none"},
      {"RIGHT(\"a😀\",2)", "t:😀"},
      {"RIGHT(\"a😀\",1)", "none"},
      {"MID(\"a😀b\",2,2)", "t:😀"},
      {"MID(\"a😀b\",4,1)", "t:b"},
      {"MID(\"a😀b\",3,1)", "none"},
      {"LEFT(\"abc\")", "t:a"},
      {"RIGHT(\"abc\")", "t:c"},
      {"LEFT(\"abc\",10)", "t:abc"},
      {"RIGHT(\"abc\",2)", "t:bc"},
      {"LEFT(\"abc\",1.9)", "t:a"},
      {"LEFT(\"abc\",0)", "t:"},
      {"LEFT(\"abc\",-1)", "e:#VALUE!"},
      {"MID(\"abc\",0,1)", "e:#VALUE!"},
      {"MID(\"abc\",2,-1)", "e:#VALUE!"},
      {"MID(\"abc\",5,1)", "t:"},
      {"MID(\"abc\",2,5)", "t:bc"},
      {"LEFT(1/3,4)", "t:0.33"},
      {"LEFT(TRUE,2)", "t:TR"},
      {"LEFT(1/0,1)", "e:#DIV/0!"},
      {"LEFT(\"abc\",1/0)", "e:#DIV/0!"},
      {"LEFT(\"abc\",\"2\")", "t:ab"},
      {"MID(\"abc\",2)", "none"},
      {"LEFT(A1:A2,1)", "none"},
  });
}

// Arrays of different shapes do not multiply, even with as many cells.
TEST(FormulaFunctions, SumproductShapes) {
  // E1:E2 is a column and A1:B1 a row of the same size, which must not pair up. The matching pairs
  // give 1*1+2*2 and 3*3+4*4, and a single cell counts as a shape of one by one.
  std::vector<Cell> grid = {num("A1", 1), num("B1", 2), num("E1", 3), num("E2", 4)};
  run({
      {"SUMPRODUCT(E1:E2,A1:B1)", "e:#VALUE!", grid},
      {"SUMPRODUCT(A1:B1,A1:B1)", "n:5", grid},
      {"SUMPRODUCT(E1:E2,E1:E2)", "n:25", grid},
      {"SUMPRODUCT(A1,E1)", "n:3", grid},
      {"SUMPRODUCT(A1:A1,E1)", "n:3", grid},
      {"SUMPRODUCT(A1:B1,E1)", "e:#VALUE!", grid},
  });
}

// What the file format cannot hold is never written: ";" between arguments
// becomes "," when it is the only separator, and anything else is refused.
TEST(FormulaTokenize, FileForm) {
  struct FileCase {
    std::string formula, stored;  // stored empty: refused
    std::string why = {};
  };
  // Semicolons within a text, a quoted sheet name or an array constant are left alone, since they
  // separate no arguments. An address past the sheet's edge is refused, but not inside a text, and
  // ABCD1 has too many letters for a column and is left as a name. An unclosed text passes through
  // unchanged, although the evaluator gives no value for it.
  const FileCase cases[] = {
      {"=SUM(1;2)", "=SUM(1,2)"},
      {"=IF(A1>0;\"a;b\";'x;y'!B1)", "=IF(A1>0,\"a;b\",'x;y'!B1)"},
      {"=SUM({1,2;3,4})", "=SUM({1,2;3,4})"},
      {"=SUM(1,2)", "=SUM(1,2)"},
      {"=ROUND(2,5;0)", "", "separates arguments with both"},
      {"=1;2", "", "outside a function's parentheses"},
      {"=A1048577+1", "", "refers to A1048577, past the last cell of a sheet, XFD1048576"},
      {"=SUM(A1:$B$1048577)", "", "refers to $B$1048577"},
      {"=Sheet1!XFE1", "", "refers to XFE1"},
      {"=XFD1048576+A1", "=XFD1048576+A1"},
      {"=LOG10(100)+1E+5", "=LOG10(100)+1E+5"},
      {"=\"A1048577\"&ABCD1", "=\"A1048577\"&ABCD1"},
      {"=\"open", "=\"open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    auto r = file_formula(c.formula);
    if (c.stored.empty()) {
      ASSERT_FALSE(r.ok());
      // A part of the message is enough, so the wording around it may change.
      EXPECT_NE(r.error().root().find(c.why), std::string::npos) << r.error().root();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().root();
      EXPECT_EQ(*r, c.stored);
    }
  }
  // Past the last row is no cell: the formula gives no value.
  EXPECT_EQ(eval("A1048577+1"), "none");
  // The last row is still a cell, a blank one here, so the result is 0+1.
  EXPECT_EQ(eval("A1048576+1"), "n:1");
}

TEST(FormulaTokenize, Tokens) {
  // The text is no valid formula, which shows that tokens are split without regard to grammar.
  // Names come out in upper case, and references of either letter case and with or without dollar
  // signs come out as zero-based positions, B2 as {1, 1}.
  auto t = tokenize("'My Sheet'!$B$2:c3 <> x_1.a(;");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 5u);
  EXPECT_EQ((*t)[0].kind, Token::Kind::Ref);
  EXPECT_EQ((*t)[0].sheet, "My Sheet");
  EXPECT_EQ((*t)[0].start, (CellPos{1, 1}));
  EXPECT_EQ((*t)[0].end, (CellPos{2, 2}));
  EXPECT_EQ((*t)[1].text, "<>");
  EXPECT_EQ((*t)[2].kind, Token::Kind::Name);
  EXPECT_EQ((*t)[2].text, "X_1.A");
  EXPECT_EQ((*t)[3].kind, Token::Kind::LParen);
  EXPECT_EQ((*t)[4].kind, Token::Kind::Separator);
  // Here the characters or references themselves are malformed, so there is no token list at all.
  for (const char* bad : {"#", "{", "!", "Sheet!Foo", "'Sheet", "A1:", "1.2.3", "é!A1("}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tokenize(bad));
  }
  auto log = tokenize("LOG10(A1)");
  ASSERT_TRUE(log);
  // LOG10 would also be a valid cell, column LOG and row 10. The opening bracket after it makes it
  // a name.
  EXPECT_EQ((*log)[0].kind, Token::Kind::Name);
  EXPECT_EQ((*log)[0].text, "LOG10");
}

}  // namespace
}  // namespace plexa::tools::office::formula
