/*
 * Checks how spreadsheet input is read from JSON text into records, from both sides. One table
 * pairs refused inputs with their exact message; the other tests look at accepted input field by
 * field, covering objects, arrays read by position, missing keys and unknown keys. Messages are
 * compared whole, so a change of wording in the record reader shows up here.
 */
#include "tools/office/xlsx/spec.hpp"

#include <gtest/gtest.h>

namespace plexa::tools::office::xlsx {
namespace {

// Gives "ok" for input that reads, so a case that is wrongly accepted fails with a clear text
// difference. The input must be valid JSON, since a parse error throws before read_spec is called.
std::string error_of(const std::string& input) {
  auto r = read_spec(nlohmann::json::parse(input));
  return r.ok() ? "ok" : r.error().to_string();
}

TEST(SpreadsheetSpec, Refusals) {
  struct Case {
    std::string input, error;
  };
  // Some cases hold two mistakes to pin which one is reported. An array of twelve whose first item
  // is 5 reports the wrong kind, not the length. With "rows" and "header" both wrong, the header
  // is reported, because nlohmann::json keeps object keys sorted.
  const Case cases[] = {
      {R"({})", "missing field `sheets`"},
      {R"({"Sheets": []})", "missing field `sheets`"},
      {R"({"path": "budget.xlsx"})", "missing field `sheets`"},
      {R"({"sheets": {}})", "invalid type: map, expected a sequence"},
      {R"({"sheets": [3]})", "invalid type: integer `3`, expected struct SheetSpec"},
      {R"({"sheets": [["a",[],null,false,false,[],[],[],null,[],[],7]]})",
       "invalid length 12, expected fewer elements in array"},
      {R"({"sheets": [[5,[],null,false,false,[],[],[],null,[],[],7]]})", "invalid type: integer `5`, expected a string"},
      {R"({"sheets": [{"header": null}]})", "invalid type: null, expected a boolean"},
      {R"({"sheets": [{"table": "yes"}]})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"sheets": [{"rows": [[1, "a"], 7]}]})", "invalid type: integer `7`, expected a sequence"},
      {R"({"sheets": [{"formats": [{"range": "A1", "size": "12"}]}]})",
       "invalid type: string \"12\", expected f64"},
      {R"({"sheets": [{"dropdowns": [{"range": "A1", "options": ["Yes", 2]}]}]})",
       "invalid type: integer `2`, expected a string"},
      {R"({"sheets": [{"formats": [{"bold": true}]}]})", "missing field `range`"},
      {R"({"sheets": [{"formats": [{"range": null}]}]})", "invalid type: null, expected a string"},
      {R"({"sheets": [{"formats": [{"bold": 1, "range": 2}]}]})", "invalid type: integer `2`, expected a string"},
      {R"({"sheets": [{"formats": [{"bold": 1, "range": "A1"}]}]})", "invalid type: integer `1`, expected a boolean"},
      {R"({"sheets": [{"formats": [["A1:D1"]]}]})", "invalid type: sequence, expected struct RangeFormat"},
      {R"({"sheets": [{"dropdowns": [{}]}]})", "missing field `range`"},
      {R"({"sheets": [{"dropdowns": [{"range": "A2:A13"}]}]})", "missing field `options`"},
      {R"({"sheets": [{"dropdowns": [["A2:A13"]]}]})", "invalid length 1, expected struct Dropdown with 2 elements"},
      {R"({"sheets": [{"charts": [{"series": [{"values": null}]}]}]})", "invalid type: null, expected a string"},
      {R"({"sheets": [{"charts": [{"title": 1.5}]}]})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"sheets": [{"merge": "A1:B2"}]})", "invalid type: string \"A1:B2\", expected a sequence"},
      {R"({"sheets": [{"merge": null}]})", "invalid type: null, expected a sequence"},
      {R"({"sheets": [{"columns": [{"width": "12"}]}]})", "invalid type: string \"12\", expected f64"},
      {R"({"sheets": [{"rows": 5, "header": 3}]})", "invalid type: integer `3`, expected a boolean"},
      {R"([])", "invalid length 0, expected struct Spec with 1 element"},
      {R"("sheets")", "invalid type: string \"sheets\", expected struct Spec"},
  };
  for (const auto& c : cases) {
    // Names the input on failure, as the cases share one assertion.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(error_of(c.input), c.error);
  }
}

TEST(SpreadsheetSpec, ReadsForms) {
  // An empty list of sheets reads without error; it is the writer that turns it away.
  auto empty = read_spec(nlohmann::json::parse(R"({"sheets": []})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->sheets.empty());

  // The outer array stands for Spec and its first item for the sheets, so this is one sheet with
  // no key set.
  auto bare = read_spec(nlohmann::json::parse(R"([[{}]])"));
  ASSERT_TRUE(bare.ok());
  ASSERT_EQ(bare->sheets.size(), 1u);
  const SheetSpec& s = bare->sheets[0];
  EXPECT_FALSE(s.name || s.start || s.freeze || s.header || s.table);
  EXPECT_TRUE(s.rows.empty() && s.columns.empty() && s.formats.empty() && s.merge.empty() && s.dropdowns.empty() &&
              s.charts.empty());

  // Items fill the fields in schema order: name, rows, start, header. The array stops after four
  // of eleven, so the rest keep their defaults, and the null leaves start unset.
  auto positional = read_spec(nlohmann::json::parse(R"({"sheets": [["Data", [[1, 2]], null, true]]})"));
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->sheets[0].name, "Data");
  EXPECT_EQ(positional->sheets[0].rows.size(), 1u);
  EXPECT_FALSE(positional->sheets[0].start);
  EXPECT_TRUE(positional->sheets[0].header);
  EXPECT_FALSE(positional->sheets[0].table);

  // Mixes object and array forms at several depths, with unknown keys at the top, in the sheet and
  // in a format item.
  auto full = read_spec(nlohmann::json::parse(R"J({"path": "x.xlsx", "sheets": [{
      "rows": [[1, {"formula": "=SUM(B2:B9)"}, null]], "start": null, "note": {"deep": [1]},
      "columns": [{"width": -3}, [12, "money"]],
      "formats": [{"range": "A1:D1", "bold": true, "note": "x", "size": 12}],
      "dropdowns": [["A2:A13", ["Yes", "No"]]],
      "charts": [{}, {"type": "line", "series": [{}, {"name": "B1", "values": "B2:B5"}]}]}]})J"));
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  const SheetSpec& f = full->sheets[0];
  ASSERT_EQ(f.rows[0].size(), 3u);
  // A cell object stays raw JSON here; the writer takes it apart later.
  EXPECT_EQ(f.rows[0][1], nlohmann::json::parse(R"J({"formula": "=SUM(B2:B9)"})J"));
  EXPECT_TRUE(f.rows[0][2].is_null());
  // The reader does not judge values, so a negative width passes, and integers are accepted for
  // doubles.
  EXPECT_EQ(f.columns[0].width, -3.0);
  EXPECT_EQ(f.columns[1].width, 12.0);
  EXPECT_EQ(f.columns[1].format, "money");
  EXPECT_EQ(f.formats[0].range, "A1:D1");
  Style bold12;
  bold12.bold = true;
  bold12.size = 12.0;
  // Comparing the whole style also proves that "range" and "note" set nothing in it.
  EXPECT_EQ(f.formats[0].style, bold12);
  EXPECT_EQ(f.dropdowns[0].options, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_TRUE(f.charts[0].series.empty() && !f.charts[0].type);
  // `values` is a plain string with a default, so a series without it reads as empty text.
  EXPECT_EQ(f.charts[1].series[0].values, "");
  EXPECT_EQ(f.charts[1].series[1].name, "B1");
}

// The "value" key is skipped and a null flag stays unset, but a flag given as 1 refuses the whole
// style.
TEST(SpreadsheetSpec, CellStyles) {
  auto ok = style_from_map(nlohmann::json::parse(R"({"value": 1, "format": "percent", "bold": null, "wrap": true})"));
  ASSERT_TRUE(ok.ok());
  Style expected;
  expected.format = "percent";
  expected.wrap = true;
  EXPECT_EQ(*ok, expected);
  EXPECT_FALSE(style_from_map(nlohmann::json::parse(R"({"value": 0.25, "format": "percent", "bold": 1})")).ok());
}

}  // namespace
}  // namespace plexa::tools::office::xlsx
