/*
 * Checks the style helpers and two layout helpers by tables of input and expected result. The
 * style part covers format names, colours, the text of computed values and the layering of styles;
 * the layout part covers estimated cell widths and ranges with an optional sheet name. No workbook
 * is created.
 */
#include "tools/office/xlsx/layout.hpp"
#include "tools/office/xlsx/style.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace plexa::tools::office::xlsx {
namespace {

using formula::Value;

TEST(CellFormats, NamedFormatsAndColours) {
  struct Case {
    std::string in, code;
  };
  // Names match in any case and with blanks around them. Text that is no name, such as "percent%"
  // or the empty string, must come back unchanged.
  const Case cases[] = {
      {"date", "yyyy-mm-dd"},       {"DateTime", "yyyy-mm-dd hh:mm"}, {"money", "$#,##0.00"},
      {" Currency ", "$#,##0.00"},  {"number", "#,##0"},             {"integer", "#,##0"},
      {"decimal", "#,##0.00"},      {" PERCENT ", "0.0%"},           {"percentage", "0.0%"},
      {"percent%", "percent%"},     {" 0.00 ", " 0.00 "},            {"", ""},
      {"£#,##0.00", "£#,##0.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(number_format_code(c.in), c.code);
  }
  EXPECT_EQ(hex_color("#EEF1F6"), 0xEEF1F6u);
  EXPECT_EQ(hex_color(" eef1f6 "), 0xEEF1F6u);
  // Black is a found colour with the value 0, unlike the short form and the colour word below,
  // which give nothing.
  EXPECT_EQ(hex_color("##000000"), 0u);
  EXPECT_EQ(hex_color("#FFF"), std::nullopt);
  EXPECT_EQ(hex_color("red"), std::nullopt);
}

TEST(CellFormats, ComputedValueText) {
  struct Case {
    Value v;
    std::optional<std::string> format;
    std::string text;
  };
  // The percent, money and grouped cases fix the order in which the code is searched. A date code
  // has no rendering of its own, so 45000 stays a plain number, and text, booleans and errors
  // ignore the format.
  const Case cases[] = {
      {Value::of_number(0.256), "percent", "25.6%"},
      {Value::of_number(0.12345), "0.00%", "12.3%"},
      {Value::of_number(12450), "currency", "$12,450.00"},
      {Value::of_number(1234.5), "£#,##0.00", "£1,234.50"},
      {Value::of_number(-1234.5), "€#,##0.00", "€-1,234.50"},
      {Value::of_number(1234567.891), "integer", "1,234,568"},
      {Value::of_number(1234567.891), "decimal", "1,234,567.89"},
      {Value::of_number(45000), "date", "45000"},
      {Value::of_number(0.1 + 0.2), std::nullopt, "0.3"},
      {Value::of_number(2.5), "General", "2.5"},
      {Value::of_text("done"), "currency", "done"},
      {Value::of_bool(true), std::nullopt, "TRUE"},
      {Value::error("#DIV/0!"), "percent", "#DIV/0!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_computed_value(c.v, c.format), c.text);
  }
  // The sign comes from the number before rounding, so a tiny negative keeps it while negative
  // zero shows none.
  EXPECT_EQ(format_grouped(-0.004, 2), "-0.00");
  EXPECT_EQ(format_grouped(-0.0, 2), "0.00");
  EXPECT_EQ(format_grouped(999, 0), "999");
  EXPECT_EQ(format_grouped(1234567, 0), "1,234,567");
  EXPECT_EQ(format_grouped(-100000.5, 2), "-100,000.50");
}

TEST(CellFormats, MergeStyle) {
  Style base, over, not_bold;
  base.bold = true;
  base.fill = "#EEF1F6";
  base.border = true;
  over.italic = true;
  over.fill = "#FFFFFF";
  not_bold.bold = false;
  Style expected = base;
  expected.italic = true;
  expected.fill = "#FFFFFF";
  EXPECT_EQ(merge_style(base, over), expected);
  // A flag set to false is a set field, so it switches off the base's bold; an unset one would
  // leave it on.
  EXPECT_EQ(merge_style(base, not_bold).bold, false);
  EXPECT_EQ(merge_style(base, Style{}), base);
  EXPECT_TRUE(merge_style(Style{}, Style{}).empty());
}

TEST(SheetLayout, WidthEstimatesAndSheetRanges) {
  struct Case {
    std::string cell;
    bool format;
    std::size_t width;
  };
  // In these cases a plain number takes its text length plus 2 and a formatted one plus 6: 1234
  // gives 6 or 10, and 100 with its own format gives 9. Formulas take 12 whatever their length,
  // and text counts characters, not bytes, so "héllo" is 5.
  const Case cases[] = {
      {"null", false, 0},
      {"[1, 2]", false, 0},
      {"true", false, 5},
      {"1234", false, 6},
      {"1234", true, 10},
      {"-1.5", false, 6},
      {"\"=SUM(A1:A9)\"", false, 12},
      {"\"héllo\"", false, 5},
      {"\"\"", false, 0},
      {R"({"formula": "A1"})", false, 12},
      {R"({"value": 100, "format": "money"})", false, 9},
      {R"({"value": "abc"})", false, 3},
      {R"({"bold": true})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(estimate_cell_width(nlohmann::json::parse(c.cell), c.format), c.width);
  }
  auto other = parse_sheet_range("Data!B2:B13", "Main");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->sheet, "Data");
  // Positions count from zero: B2:B13 is rows 1 to 12 in column 1.
  EXPECT_EQ(other->range, (office::CellRange{1, 1, 12, 1}));
  EXPECT_EQ(parse_sheet_range(" 'My sheet' !B2:B13", "Main")->sheet, "My sheet");
  // Without a "!" the range belongs to the sheet given as the second argument.
  EXPECT_EQ(parse_sheet_range("B13:B2", "Main")->sheet, "Main");
  // The last "!" splits the text, so a sheet name may hold one itself.
  EXPECT_EQ(parse_sheet_range("a!b!C1", "Main")->sheet, "a!b");
  EXPECT_EQ(parse_sheet_range("Data!", "Main").error().to_string(), "invalid range Data!");
}

}  // namespace
}  // namespace plexa::tools::office::xlsx
