/*
 * Turns a sheet plan into libxlsxwriter calls for everything around the cell values. merge_ranges
 * runs on its own, while apply_layout sets widths, header features, an explicit pane, drop-downs
 * and charts, and stops at the first failure. References given as text are parsed and checked
 * against the sheet limits before they are narrowed to the library's row and column types. Steps
 * that finished before a failure stay applied to the worksheet.
 */
#include "tools/office/xlsx/layout.hpp"

#include "base/json_write.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace plexa::tools::office::xlsx {

namespace {

std::string cell_text(std::uint64_t row, std::uint64_t col) {
  return office::column_name(std::uint16_t(col)) + std::to_string(row + 1);
}

std::string range_text(const office::CellRange& r) {
  return cell_text(r.first_row, r.first_col) + ":" + cell_text(r.last_row, r.last_col);
}

// Tests only the last corner, which is enough as long as the first corner does not lie beyond it.
base::Status check_range(const office::CellRange& r) { return check_position(r.last_row, r.last_col); }

// Both ends are inclusive, so A1:B2 and B2:C3 overlap in the single cell B2.
bool overlaps(const office::CellRange& a, const office::CellRange& b) {
  return a.first_row <= b.last_row && b.first_row <= a.last_row && a.first_col <= b.last_col &&
         b.first_col <= a.last_col;
}

std::string trim_apostrophes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return std::string(s);
}

// The column list may be shorter than the sheet is wide; a column past its end has no format.
bool has_format(const SheetSpec& spec, std::uint64_t c) {
  return c < spec.columns.size() && spec.columns[c].format.has_value();
}

// A width given in the spec wins; otherwise the widest estimate in the column decides, with short
// rows skipped.
base::Status set_widths(lxw_worksheet* ws, const SheetPlan& plan) {
  const SheetSpec& spec = *plan.spec;
  for (std::uint64_t c = 0; c < plan.column_count; ++c) {
    double w = 0;
    if (c < spec.columns.size() && spec.columns[c].width) {
      w = *spec.columns[c].width;
    } else {
      std::size_t e = 0;
      for (std::size_t r = 0; r < spec.rows.size(); ++r) {
        if (c >= spec.rows[r].size()) continue;
        std::size_t est = estimate_cell_width(spec.rows[r][c], has_format(spec, c));
        if (r == 0 && plan.header_row) est += 3;
        e = std::max(e, est);
      }
      // Two characters of margin, then a limit of 8 to 60: a longest text of 20 gives 22, an empty
      // column 8, and a text of 100 gives 60.
      w = double(std::clamp<std::size_t>(e + 2, 8, 60));
    }
    // Matters only for widths from the spec, as an estimate is already within these bounds.
    w = std::clamp(w, 1.0, 255.0);
    std::uint64_t col = plan.start_col + c;
    // Has to come before the cast: lxw_col_t has 16 bits, so column 65536 would otherwise become
    // column 0.
    PLEXA_TRY(check_position(0, col));
    PLEXA_TRY(lxw_status(worksheet_set_column(ws, lxw_col_t(col), lxw_col_t(col), w, nullptr)));
  }
  return base::ok();
}

// Takes the first row's cell as text. A missing, null or empty cell gets its 1-based position
// within the sheet's data, so c = 2 gives "Column3".
std::string column_header(const SheetSpec& spec, std::uint64_t c) {
  std::string name;
  if (!spec.rows.empty() && c < spec.rows[0].size()) {
    const nlohmann::json& cell = spec.rows[0][c];
    if (cell.is_string()) name = cell.get<std::string>();
    else if (!cell.is_null()) name = base::json::to_text(cell);
  }
  if (name.empty()) name = "Column" + std::to_string(c + 1);
  return name;
}

}  // namespace

std::vector<std::string> table_header_names(const SheetSpec& spec, std::uint64_t column_count) {
  std::vector<std::string> names;
  names.reserve(column_count);
  // A spreadsheet program repairs a table whose column names repeat (in any
  // letter case), so a repeated name gets a number, as it would there.
  std::set<std::string> seen;
  for (std::uint64_t c = 0; c < column_count; ++c) {
    std::string base = column_header(spec, c), name = base;
    // Tries numbers from 2 until the lower-case form is free, always appending to the original
    // text: "Name", "name", "Name" become "Name", "name2", "Name3".
    for (int k = 2; seen.contains(base::utf8::to_lower(name)); ++k) name = base + std::to_string(k);
    seen.insert(base::utf8::to_lower(name));
    names.push_back(std::move(name));
  }
  return names;
}

namespace {

// The header row gets either a table or a plain filter, never both, as a table brings its own
// filter buttons.
base::Status header_features(lxw_worksheet* ws, const SheetPlan& plan, FormatCache& formats) {
  if (!plan.header_row || plan.column_count == 0) return base::ok();
  const SheetSpec& spec = *plan.spec;
  std::uint64_t last_row = plan.start_row + plan.row_count - 1;
  std::uint64_t last_col = plan.start_col + plan.column_count - 1;
  if (spec.table) {
    // A table needs at least one row below its header, so a lone header in row 0 gives a table
    // over rows 0 and 1.
    std::uint64_t table_last = std::max(last_row, plan.start_row + 1);
    PLEXA_TRY(check_position(table_last, last_col));
    std::vector<std::string> names = table_header_names(spec, plan.column_count);
    // Sized once and never grown, because the pointer list refers to its elements; each header in
    // turn points into names, which must also outlive the call below.
    std::vector<lxw_table_column> columns(plan.column_count);
    std::vector<lxw_table_column*> pointers;
    for (std::uint64_t c = 0; c < plan.column_count; ++c) {
      columns[c] = lxw_table_column{};
      columns[c].header = names[c].data();
      // The table writes the header cells itself; they keep the header style.
      if (auto s = plan.styles.find({plan.start_row, plan.start_col + c}); s != plan.styles.end())
        columns[c].header_format = formats.style_to_format(s->second);
      pointers.push_back(&columns[c]);
    }
    // The library finds the end of the column list by this null pointer.
    pointers.push_back(nullptr);
    lxw_table_options options{};
    options.columns = pointers.data();
    PLEXA_TRY(lxw_status(worksheet_add_table(ws, lxw_row_t(plan.start_row), lxw_col_t(plan.start_col),
                                             lxw_row_t(table_last), lxw_col_t(last_col), &options)));
  } else if (plan.row_count >= 2) {
    PLEXA_TRY(check_position(last_row, last_col));
    PLEXA_TRY(lxw_status(worksheet_autofilter(ws, lxw_row_t(plan.start_row), lxw_col_t(plan.start_col),
                                              lxw_row_t(last_row), lxw_col_t(last_col))));
  }
  // An explicit pane is set later by apply_layout. Without one, everything down to and including
  // the header row is frozen, and no columns are.
  if (!spec.freeze) {
    PLEXA_TRY(check_position(plan.start_row + 1, 0));
    worksheet_freeze_panes(ws, lxw_row_t(plan.start_row + 1), 0);
  }
  return base::ok();
}

base::Status dropdowns(lxw_worksheet* ws, const SheetPlan& plan) {
  for (const Dropdown& d : plan.spec->dropdowns) {
    office::CellRange r = PLEXA_TRY(dropdown_range_or_error(d.range));
    std::vector<std::string> options;
    std::string joined;
    for (const std::string& o : d.options) {
      std::string quoted;
      for (char ch : o) {
        quoted += ch;
        // The options end up in one double-quoted string in the file, where a quote must be
        // doubled: 5" becomes 5"".
        if (ch == '"') quoted += '"';
      }
      if (!options.empty()) joined += ',';
      joined += quoted;
      options.push_back(std::move(quoted));
    }
    std::size_t length = base::utf8::char_count(joined);
    // Counts characters, not bytes, and includes the commas and the doubled quotes: "Yes" and "No"
    // make "Yes,No", which counts as 6.
    if (length > 255)
      return base::Error("Validation list length '" + std::to_string(length) +
                         "' including commas is greater than Excel's limit of 255 characters: " + joined);
    PLEXA_TRY(check_range(r));
    // Pointers are taken only once options has stopped growing, since a reallocation could move
    // the strings they refer to. The null ends the list.
    std::vector<char*> list;
    for (auto& o : options) list.push_back(o.data());
    list.push_back(nullptr);
    lxw_data_validation v{};
    v.validate = LXW_VALIDATION_TYPE_LIST;
    v.value_list = list.data();
    PLEXA_TRY(lxw_status(worksheet_data_validation_range(ws, lxw_row_t(r.first_row), lxw_col_t(r.first_col),
                                                         lxw_row_t(r.last_row), lxw_col_t(r.last_col), &v)));
  }
  return base::ok();
}

// A missing or unknown type falls back to a column chart instead of being refused.
std::uint8_t chart_type(const std::optional<std::string>& type) {
  static const std::map<std::string, std::uint8_t, std::less<>> types = {
      {"area", LXW_CHART_AREA},
      {"bar", LXW_CHART_BAR},
      {"bar_stacked", LXW_CHART_BAR_STACKED},
      {"column", LXW_CHART_COLUMN},
      {"column_stacked", LXW_CHART_COLUMN_STACKED},
      {"line", LXW_CHART_LINE},
      {"pie", LXW_CHART_PIE},
      {"doughnut", LXW_CHART_DOUGHNUT},
      {"scatter", LXW_CHART_SCATTER_STRAIGHT_WITH_MARKERS},
  };
  if (type)
    if (auto it = types.find(*type); it != types.end()) return it->second;
  return LXW_CHART_COLUMN;
}

base::Status charts(lxw_workbook* wb, lxw_worksheet* ws, const SheetPlan& plan) {
  const auto& list = plan.spec->charts;
  for (std::size_t k = 0; k < list.size(); ++k) {
    const ChartSpec& spec = list[k];
    if (spec.series.empty()) return base::Error("chart " + std::to_string(k + 1) + " has no series");
    // Read every reference first, so that a refusal leaves no half-built chart.
    std::optional<SheetRange> categories;
    std::vector<SheetRange> values;
    for (const SeriesSpec& s : spec.series) {
      values.push_back(PLEXA_TRY(parse_sheet_range(s.values, plan.name)));
      PLEXA_TRY(check_range(values.back().range));
      // Categories are parsed once, in the first round, and then shared by all series of the
      // chart.
      if (spec.categories && !categories) {
        categories = PLEXA_TRY(parse_sheet_range(*spec.categories, plan.name));
        PLEXA_TRY(check_range(categories->range));
      }
    }
    // By default a chart stands to the right of the data with one column left free, each 16 rows
    // below the one before. With data in columns 0 to 2, charts go to column 4, and the third
    // starts 32 rows below the first.
    std::uint64_t row = plan.start_row + 16 * k, col = plan.start_col + plan.column_count + 1;
    if (spec.at) {
      office::CellRef at = PLEXA_TRY(chart_cell_or_error(*spec.at));
      row = at.row;
      col = at.col;
    }
    PLEXA_TRY(check_position(row, col));

    lxw_chart* chart = workbook_add_chart(wb, chart_type(spec.type));
    if (chart == nullptr) return base::Error("the chart could not be created");
    for (std::size_t i = 0; i < spec.series.size(); ++i) {
      // Created without formulas; the calls below supply values and categories as sheet name and
      // numeric corners.
      lxw_chart_series* series = chart_add_series(chart, nullptr, nullptr);
      if (series == nullptr) return base::Error("the chart series could not be created");
      const office::CellRange& v = values[i].range;
      chart_series_set_values(series, values[i].sheet.c_str(), lxw_row_t(v.first_row), lxw_col_t(v.first_col),
                              lxw_row_t(v.last_row), lxw_col_t(v.last_col));
      if (categories) {
        const office::CellRange& c = categories->range;
        chart_series_set_categories(series, categories->sheet.c_str(), lxw_row_t(c.first_row),
                                    lxw_col_t(c.first_col), lxw_row_t(c.last_row), lxw_col_t(c.last_col));
      }
      if (const auto& name = spec.series[i].name) {
        auto cell = office::parse_cell_ref(*name);
        // A name that reads as a cell within the sheet limits, such as "B1", is linked to that
        // cell of the plan's own sheet. Any other name is used literally, including one of 8
        // characters or more.
        if (cell && base::utf8::char_count(*name) < 8 && cell->row < kMaxRows && cell->col < kMaxCols)
          chart_series_set_name_range(series, plan.name.c_str(), lxw_row_t(cell->row), lxw_col_t(cell->col));
        else
          chart_series_set_name(series, name->c_str());
      }
    }
    if (spec.title) chart_title_set_name(chart, spec.title->c_str());
    if (spec.x_title && chart->x_axis) chart_axis_set_name(chart->x_axis, spec.x_title->c_str());
    if (spec.y_title && chart->y_axis) chart_axis_set_name(chart->y_axis, spec.y_title->c_str());
    PLEXA_TRY(lxw_status(worksheet_insert_chart(ws, lxw_row_t(row), lxw_col_t(col), chart)));
  }
  return base::ok();
}

}  // namespace

// Positions are zero-based, so the limits themselves are refused: row 1048575 and column 16383 are
// the last valid ones.
base::Status check_position(std::uint64_t row, std::uint64_t col) {
  if (row >= kMaxRows || col >= kMaxCols)
    return base::Error("Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).");
  return base::ok();
}

base::Status lxw_status(lxw_error e) {
  switch (e) {
    case LXW_NO_ERROR: return base::ok();
    // kMaxRows always fails the check, so the library's refusal and our own share one message.
    case LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE: return check_position(kMaxRows, 0);
    case LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED: return base::Error("String exceeds Excel's limit of 32,767 characters.");
    case LXW_ERROR_WORKSHEET_MAX_URL_LENGTH_EXCEEDED:
      return base::Error("URL string exceeds Excel's limit of 2083 characters.");
    default: return base::Error(lxw_strerror(e));
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

base::Result<SheetRange> parse_sheet_range(std::string_view text, const std::string& current_sheet) {
  SheetRange out;
  std::string_view range = text;
  out.sheet = current_sheet;
  // Splits at the last "!", so that one inside a quoted sheet name stays in the name: 'A!B'!C1:C3
  // gives sheet A!B and range C1:C3.
  if (std::size_t bang = text.rfind('!'); bang != std::string_view::npos) {
    out.sheet = trim_apostrophes(base::utf8::trim(text.substr(0, bang)));
    range = text.substr(bang + 1);
  }
  auto r = office::parse_range(range);
  if (!r) return base::Error("invalid range " + std::string(text));
  out.range = *r;
  return out;
}

// Gives 0 for null, for arrays and for objects with neither "formula" nor "value", so such cells
// never widen a column.
std::size_t estimate_cell_width(const nlohmann::json& cell, bool number_format) {
  switch (cell.type()) {
    case nlohmann::json::value_t::boolean: return 5;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // The number 1234 needs 4 + 2 = 6, or 10 with a number format, which may add separators or
      // symbols.
      return base::json::to_text(cell).size() + 2 + (number_format ? 4 : 0);
    case nlohmann::json::value_t::string: {
      const auto& s = cell.get_ref<const std::string&>();
      // A formula's result is not known here, so it counts as a fixed 12.
      return s.starts_with('=') ? 12 : base::utf8::char_count(s);
    }
    case nlohmann::json::value_t::object:
      if (cell.contains("formula")) return 12;
      // An object is measured by its inner value, and its own "format" counts like a column
      // format.
      if (auto v = cell.find("value"); v != cell.end())
        return estimate_cell_width(*v, number_format || cell.contains("format"));
      return 0;
    default: return 0;
  }
}

// This and the two functions after it differ only in what they parse and in the message that names
// the refused text.
base::Result<office::CellRef> freeze_cell_or_error(std::string_view text) {
  if (auto c = office::parse_cell_ref(text)) return *c;
  return base::Error("invalid freeze cell " + std::string(text));
}

base::Result<office::CellRef> chart_cell_or_error(std::string_view text) {
  if (auto c = office::parse_cell_ref(text)) return *c;
  return base::Error("invalid chart cell " + std::string(text));
}

base::Result<office::CellRange> dropdown_range_or_error(std::string_view text) {
  if (auto r = office::parse_range(text)) return *r;
  return base::Error("invalid dropdown range " + std::string(text));
}

base::Status merge_ranges(lxw_worksheet* ws, const SheetPlan& plan, FormatCache& formats) {
  std::vector<office::CellRange> merged;
  for (const std::string& text : plan.spec->merge) {
    auto r = office::parse_range(text);
    if (!r) return base::Error("invalid merge range " + text);
    // A single cell is nothing to merge, and the library refuses such a range, so it is skipped
    // before the checks.
    if (r->first_row == r->last_row && r->first_col == r->last_col) continue;
    PLEXA_TRY(check_range(*r));
    // Compares with each range accepted so far, so the message can name both.
    for (const auto& earlier : merged)
      if (overlaps(*r, earlier))
        return base::Error("Merge range " + range_text(*r) + " overlaps with previous merge range " +
                           range_text(earlier) + ".");
    merged.push_back(*r);
    // The merge fills the range with blanks in the top-left cell's style. Cells written before it
    // would be lost, so this function has to run first.
    lxw_format* f = nullptr;
    if (auto s = plan.styles.find({r->first_row, r->first_col}); s != plan.styles.end())
      f = formats.style_to_format(s->second);
    PLEXA_TRY(lxw_status(worksheet_merge_range(ws, lxw_row_t(r->first_row), lxw_col_t(r->first_col),
                                               lxw_row_t(r->last_row), lxw_col_t(r->last_col), "", f)));
  }
  return base::ok();
}

base::Status apply_layout(lxw_workbook* wb, lxw_worksheet* ws, const SheetPlan& plan, FormatCache& formats) {
  PLEXA_TRY(set_widths(ws, plan));
  PLEXA_TRY(header_features(ws, plan, formats));
  // header_features leaves the pane alone when this is set, so the two never compete. "B2" freezes
  // the row above and the column to the left of that cell.
  if (plan.spec->freeze) {
    office::CellRef at = PLEXA_TRY(freeze_cell_or_error(*plan.spec->freeze));
    PLEXA_TRY(check_position(at.row, at.col));
    worksheet_freeze_panes(ws, lxw_row_t(at.row), lxw_col_t(at.col));
  }
  PLEXA_TRY(dropdowns(ws, plan));
  PLEXA_TRY(charts(wb, ws, plan));
  return base::ok();
}

}  // namespace plexa::tools::office::xlsx
