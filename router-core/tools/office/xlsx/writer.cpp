/*
 * Builds an .xlsx file from the tool's JSON and returns a text summary of what was written. Each
 * sheet first becomes a plan of values and styles by position; all plans together feed one formula
 * evaluator, and only then does libxlsxwriter write the sheets, with each formula's computed
 * result stored beside it. While cells are written, a shared Summary gathers results, errors and
 * the cells whose result type is patched into the file after it is closed. The plans point into
 * the parsed spec, so it has to outlive them.
 */
#include "tools/office/xlsx/writer.hpp"

#include "base/json_write.hpp"
#include "base/temp_folder.hpp"
#include "base/utf8.hpp"
#include "tools/office/formula/evaluator.hpp"
#include "tools/file_tools.hpp"
#include "tools/office/office_common.hpp"
#include "tools/office/package.hpp"
#include "tools/office/xlsx/future.hpp"
#include "tools/office/xlsx/layout.hpp"
#include "tools/office/xlsx/patch.hpp"
#include "tools/office/xlsx/plan.hpp"
#include "tools/office/xlsx/spec.hpp"
#include "tools/office/xlsx/style.hpp"

#include <xlsxwriter.h>

#include <clocale>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cmath>
#include <memory>
#include <optional>

namespace plexa::tools::office::xlsx {

namespace {

// Limits the sum over all format ranges of one sheet, with overlaps counted each time. A1:Z10000
// alone is 260000 cells and is refused.
constexpr std::uint64_t kMaxFormatCells = 200000;
// Values past this number are only counted: 45 results give 40 values and "and 5 more".
constexpr std::size_t kQuotedValues = 40;
// Counted in characters of the target as given. The error text in link_target repeats the number,
// so change both together.
constexpr std::size_t kMaxUrlLength = 2083;

// Takes zero-based positions, so row 12 and column 1 give B13. The column is narrowed to 16 bits,
// which is why write_cell runs check_position before a label is made.
std::string cell_ref_text(std::uint64_t row, std::uint64_t col) {
  return office::column_name(std::uint16_t(col)) + std::to_string(row + 1);
}

Style header_style() {
  Style s;
  s.fill = "#EEF1F6";
  s.bold = true;
  s.border = true;
  return s;
}

// Maps one JSON scalar or array to a cell value. Null and objects reach the default branch and
// return the CellValue as constructed; read_cell deals with objects before they get here.
CellValue plain_value(const nlohmann::json& cell) {
  CellValue v;
  switch (cell.type()) {
    case nlohmann::json::value_t::boolean:
      v.kind = CellValue::Kind::Bool;
      v.boolean = cell.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      v.kind = CellValue::Kind::Number;
      v.number = cell.get<double>();
      break;
    case nlohmann::json::value_t::string: {
      const auto& s = cell.get_ref<const std::string&>();
      // A lone "=" has nothing to calculate and stays text, while "=A1" is a formula.
      v.kind = s.size() >= 2 && s[0] == '=' ? CellValue::Kind::Formula : CellValue::Kind::Text;
      v.text = s;
      break;
    }
    case nlohmann::json::value_t::array:
      v.kind = CellValue::Kind::Text;
      // A cell holds a single value, so an array is written as its JSON text.
      v.text = base::json::to_text(cell);
      break;
    default: break;
  }
  return v;
}

// A cell as the model wrote it: its value and, for an object, its own style.
std::pair<CellValue, Style> read_cell(const nlohmann::json& cell) {
  if (!cell.is_object()) return {plain_value(cell), Style{}};
  // A style that does not read gives no style; the value is still written.
  Style own = style_from_map(cell).value_or(Style{});
  CellValue v;
  auto formula = cell.find("formula");
  auto link = cell.find("link");
  auto value = cell.find("value");
  // A formula wins over a link, and a link over a plain value. A key of the wrong kind is passed
  // over, so {"formula": 5, "value": 2} writes 2.
  if (formula != cell.end() && formula->is_string()) {
    const auto& f = formula->get_ref<const std::string&>();
    v.kind = CellValue::Kind::Formula;
    // The equals sign is optional in this key: "A1" and "=A1" give the same formula.
    v.text = f.starts_with('=') ? f : "=" + f;
  } else if (link != cell.end() && link->is_string()) {
    v.kind = CellValue::Kind::Link;
    v.text = link->get<std::string>();
    // The shown text is the value if there is one; a value that is not a string is shown as its
    // JSON text, so 5 reads "5".
    if (value == cell.end()) v.display = v.text;
    else if (value->is_string()) v.display = value->get<std::string>();
    else v.display = base::json::to_text(*value);
    // A link shows some text: with none of its own, its target, as formulas read it.
    if (v.display.empty()) v.display = v.text;
  } else if (value != cell.end()) {
    // From a nested object only the value is taken, not its style: {"value": {"value": 3, "bold":
    // true}, "italic": true} writes 3 in italics and not bold.
    v = value->is_object() ? read_cell(*value).first : plain_value(*value);
  }
  return {std::move(v), std::move(own)};
}

// Works out values and styles by position without touching a workbook, so bad input is refused
// before a file exists. The plan keeps a pointer to `sheet`, and the chosen name is added to
// `taken` so that later sheets avoid it.
base::Result<SheetPlan> prepare_sheet(const SheetSpec& sheet, std::size_t position, std::vector<std::string>& taken) {
  SheetPlan plan;
  plan.spec = &sheet;
  plan.name = sheet_name(sheet.name.value_or(""), position, taken);
  taken.push_back(plan.name);
  if (sheet.start) {
    auto start = office::parse_cell_ref(*sheet.start);
    if (!start) return base::Error("invalid start cell " + *sheet.start);
    plan.start_row = start->row;
    plan.start_col = start->col;
  }
  // Rows may differ in length; the longest sets the column count, so rows of 3 and 5 cells give 5.
  for (const auto& row : sheet.rows) plan.column_count = std::max<std::uint64_t>(plan.column_count, row.size());
  plan.row_count = sheet.rows.size();
  // A table needs a header row even when none was asked for, but a sheet without rows has none.
  plan.header_row = (sheet.header || sheet.table) && !sheet.rows.empty();
  for (std::size_t i = 0; i < sheet.rows.size(); ++i) {
    for (std::size_t j = 0; j < sheet.rows[i].size(); ++j) {
      Style base;
      // Header cells take the header look in place of the column's format, so a "money" column
      // does not turn its heading into an amount. The cell's own style goes over either base.
      if (i == 0 && plan.header_row) base = header_style();
      else if (j < sheet.columns.size() && sheet.columns[j].format) base.format = sheet.columns[j].format;
      auto [value, own] = read_cell(sheet.rows[i][j]);
      // The file holds no cell for an empty text, so neither do formulas.
      if (value.kind == CellValue::Kind::Text && value.text.empty()) value.kind = CellValue::Kind::Empty;
      // A formula that file_formula refuses stays in the plan with the reason, so that write_cell
      // can leave the cell blank and report it without failing the workbook.
      if (value.kind == CellValue::Kind::Formula) {
        auto stored = formula::file_formula(value.text);
        if (stored.ok()) value.text = std::move(stored).take_value();
        else value.refusal = stored.error().root();
      }
      Style style = merge_style(base, own);
      // Cells are shifted by the start cell: with start B3 (row 2, column 1), the first cell of
      // the second row lands at row 3, column 1, which is B4.
      Pos pos{plan.start_row + i, plan.start_col + j};
      // Value and style are stored apart, so an empty cell with a style still gets an entry and is
      // written as a formatted blank.
      if (value.kind != CellValue::Kind::Empty) plan.cells.emplace(pos, std::move(value));
      if (!style.empty()) plan.styles.emplace(pos, std::move(style));
    }
  }
  // A table writes its column names into the header row over whatever was
  // there; formulas read those names.
  if (plan.header_row && sheet.table) {
    // One name is needed for each column of the widest row, since the loop below reads names[c] up
    // to column_count.
    std::vector<std::string> names = table_header_names(sheet, plan.column_count);
    for (std::uint64_t c = 0; c < plan.column_count; ++c) {
      CellValue header;
      header.kind = CellValue::Kind::Text;
      header.text = std::move(names[c]);
      plan.cells[{plan.start_row, plan.start_col + c}] = std::move(header);
    }
  }
  std::uint64_t covered = 0;
  for (const RangeFormat& f : sheet.formats) {
    auto r = office::parse_range(f.range);
    if (!r) return base::Error("invalid range " + f.range);
    // Both ends are included, so A1:D10 is 10 × 4 = 40 cells. The 64-bit casts matter because a
    // full sheet, 1048576 × 16384 cells, does not fit in 32 bits. The subtraction relies on
    // parse_range putting the smaller end first.
    covered += (std::uint64_t(r->last_row) - r->first_row + 1) * (std::uint64_t(r->last_col) - r->first_col + 1);
    // Checked before the loop below, so an oversized range is refused before it fills the style
    // map.
    if (covered > kMaxFormatCells) return base::Error("format ranges cover too many cells; use tighter ranges");
    if (f.style.empty()) continue;
    for (std::uint64_t row = r->first_row; row <= r->last_row; ++row) {
      for (std::uint64_t col = r->first_col; col <= r->last_col; ++col) {
        Style& entry = plan.styles[{row, col}];
        // Range styles go over the cell styles, and a later range over an earlier one. A position
        // without an entry starts from an empty style, so blank cells in the range are formatted
        // too.
        entry = merge_style(entry, f.style);
      }
    }
  }
  return plan;
}

// Gathers the cells of every sheet into one input, so a formula can read any sheet, also one that
// comes later in the file. Links are passed on as the text they show.
std::vector<formula::SheetCells> evaluator_cells(const std::vector<SheetPlan>& plans) {
  std::vector<formula::SheetCells> out;
  out.reserve(plans.size());
  for (const SheetPlan& plan : plans) {
    formula::SheetCells& sheet = out.emplace_back();
    sheet.sheet = plan.name;
    sheet.cells.reserve(plan.cells.size());
    for (const auto& [pos, v] : plan.cells) {
      // Cells beyond the sheet's limits are refused when they are written.
      if (pos.first >= kMaxRows || pos.second >= kMaxCols) continue;
      const auto row = std::uint32_t(pos.first);
      const auto col = std::uint16_t(pos.second);
      auto add = [&](formula::CellContent content) { sheet.cells.push_back({row, col, std::move(content)}); };
      switch (v.kind) {
        case CellValue::Kind::Number: add(formula::CellContent::of_value(formula::Value::of_number(v.number))); break;
        case CellValue::Kind::Text: add(formula::CellContent::of_value(formula::Value::of_text(v.text))); break;
        case CellValue::Kind::Bool: add(formula::CellContent::of_value(formula::Value::of_bool(v.boolean))); break;
        case CellValue::Kind::Formula:
          // A formula left out of the file leaves its cell blank.
          if (v.refusal.empty()) add(formula::CellContent::of_formula(v.text));
          break;
        case CellValue::Kind::Link: add(formula::CellContent::of_value(formula::Value::of_text(v.display))); break;
        case CellValue::Kind::Empty: break;
      }
    }
  }
  return out;
}

// The link forms the workbook writer takes: web, mail, file and internal.
base::Result<std::string> link_target(const std::string& target) {
  if (base::utf8::char_count(target) > kMaxUrlLength)
    return base::Error("URL string exceeds Excel's limit of 2083 characters.");
  // Ten characters are enough for the longest scheme, "internal:", with nine. Only the scheme is
  // lowered and the rest keeps its case: "INTERNAL:Data!A1" becomes "internal:Data!A1".
  std::string lower = ascii_lower(target.substr(0, 10));
  for (std::string_view scheme : {"http://", "https://", "ftp://", "ftps://", "mailto:", "internal:"})
    if (lower.starts_with(scheme)) return std::string(scheme) + target.substr(scheme.size());
  if (lower.starts_with("file://")) {
    std::string_view rest = std::string_view(target).substr(7);
    // file:///C:/x and file:///home/x name local files; the writer calls them external.
    if (rest.starts_with('/') && rest.size() > 2 && rest[2] == ':') rest.remove_prefix(1);
    return "external:" + std::string(rest);
  }
  return base::Error("Unknown/unsupported url type: '" + target + "'.");
}

// Collects results from all sheets while they are written. `typed` is keyed by the sheet's
// position counted from 1 and goes to patch_app_xml, and the rest becomes the reply text.
struct Summary {
  bool many_sheets = false;
  TypedResults typed;
  std::vector<std::string> sheet_lines, computed, errors;
  std::size_t not_computed = 0;

  // Names the sheet only where there are several: "Data!B2", or just "B2" for a single sheet.
  std::string label(const SheetPlan& plan, std::uint64_t row, std::uint64_t col) const {
    std::string ref = cell_ref_text(row, col);
    return many_sheets ? plan.name + "!" + ref : ref;
  }

  // Errors come before the values and are listed in full, while values stop at kQuotedValues.
  // Sections with nothing to say are left out.
  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < sheet_lines.size(); ++i) out += (i ? "; " : "") + sheet_lines[i];
    out += ".";
    if (!errors.empty()) {
      out += "\nFormula errors to fix: ";
      for (std::size_t i = 0; i < errors.size(); ++i) out += (i ? "; " : "") + errors[i];
      out += ".";
    }
    if (!computed.empty()) {
      out += "\nComputed values (quote these, not your own arithmetic): ";
      std::size_t shown = std::min(computed.size(), kQuotedValues);
      for (std::size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + computed[i];
      if (computed.size() > kQuotedValues) out += ", … and " + std::to_string(computed.size() - kQuotedValues) + " more";
      out += ".";
    }
    if (not_computed > 0)
      out += "\n" + std::to_string(not_computed) +
             " formulas use functions calculated only when the file is opened in Excel or LibreOffice.";
    return out;
  }
};

// Writes the cells of one sheet. Everything it is given is held by pointer or reference and must
// outlive it; the formats, evaluator and summary are shared by all sheets, while the formula count
// belongs to this one.
class SheetWriter {
 public:
  SheetWriter(lxw_worksheet* ws, const SheetPlan& plan, std::size_t position, FormatCache& formats,
              formula::Evaluator& evaluator, Summary& summary)
      : ws_(ws), plan_(plan), position_(position), formats_(formats), evaluator_(evaluator), summary_(summary) {}

  std::size_t formulas() const { return formulas_; }

  // Walks the value map and the style map side by side, relying on both being sorted by row and
  // then column. With values at A1 and C1 and styles at A1 and B1, it writes A1 with both, B1 as a
  // styled blank and C1 unstyled.
  base::Status write_cells() {
    auto cell = plan_.cells.begin();
    auto style = plan_.styles.begin();
    while (cell != plan_.cells.end() || style != plan_.styles.end()) {
      Pos pos = cell == plan_.cells.end()                                   ? style->first
                : style == plan_.styles.end() || cell->first < style->first ? cell->first
                                                                            : style->first;
      const CellValue* value = cell != plan_.cells.end() && cell->first == pos ? &cell->second : nullptr;
      const Style* s = style != plan_.styles.end() && style->first == pos ? &style->second : nullptr;
      PLEXA_TRY(write_cell(pos, value, s));
      // Both iterators move when they shared the position, so no cell is written twice; the other
      // one waits for its turn.
      if (value) ++cell;
      if (s) ++style;
    }
    return base::ok();
  }

 private:
  base::Status write_cell(Pos pos, const CellValue* value, const Style* style) {
    // Has to come before the casts, which would silently cut a position that is too large.
    PLEXA_TRY(check_position(pos.first, pos.second));
    auto row = lxw_row_t(pos.first);
    auto col = lxw_col_t(pos.second);
    lxw_format* f = style ? formats_.style_to_format(*style) : nullptr;
    // Without a value there is a style, since write_cells only stops at positions found in one of
    // the maps.
    if (value == nullptr) return lxw_status(worksheet_write_blank(ws_, row, col, f));
    switch (value->kind) {
      case CellValue::Kind::Number: return lxw_status(worksheet_write_number(ws_, row, col, value->number, f));
      case CellValue::Kind::Text: return lxw_status(worksheet_write_string(ws_, row, col, value->text.c_str(), f));
      case CellValue::Kind::Bool: return lxw_status(worksheet_write_boolean(ws_, row, col, value->boolean, f));
      case CellValue::Kind::Empty: return lxw_status(worksheet_write_blank(ws_, row, col, f));
      case CellValue::Kind::Link: {
        std::string url = PLEXA_TRY(link_target(value->text));
        return lxw_status(worksheet_write_url_opt(ws_, row, col, url.c_str(), f, value->display.c_str(), nullptr));
      }
      case CellValue::Kind::Formula:
        // A refused formula is reported but not counted by formulas(), and its cell keeps the
        // style.
        if (!value->refusal.empty()) {
          summary_.errors.push_back(summary_.label(plan_, pos.first, pos.second) + " " + value->text +
                                    " → not written: " + value->refusal);
          return lxw_status(worksheet_write_blank(ws_, row, col, f));
        }
        return write_formula(pos, value->text, style, f);
    }
    return base::ok();
  }

  // Stores the formula together with its computed result, so a program that does not recalculate
  // still has a value to show. The kind of result decides which writer call is used and which
  // summary list gets an entry.
  base::Status write_formula(Pos pos, const std::string& text, const Style* style, lxw_format* f) {
    ++formulas_;
    std::string ref = cell_ref_text(pos.first, pos.second);
    // Unbalanced quotes or brackets stop the whole save, unlike a refused formula, which only
    // leaves its cell blank.
    PLEXA_TRY_CTX(check_formula(text), "cell " + ref);
    auto row = lxw_row_t(pos.first);
    auto col = lxw_col_t(pos.second);
    // The file holds the formula with the prefixes of newer functions.
    const std::string stored = with_future_prefixes(text);
    // The evaluator finds the formula by sheet name and position, in the form without the added
    // prefixes, so `stored` is used for the file alone.
    auto value = evaluator_.evaluate_cell(plan_.name, row, lxw_col_t(col));
    if (!value) {
      ++summary_.not_computed;
      // An empty cached result: a reader shows nothing rather than a made-up 0.
      return lxw_status(worksheet_write_formula_str(ws_, row, col, stored.c_str(), f, ""));
    }
    std::string label = summary_.label(plan_, pos.first, pos.second);
    if (value->is_error())
      summary_.errors.push_back(label + " " + text + " → " + value->text);
    else
      summary_.computed.push_back(label + " = " + format_computed_value(*value, style ? style->format : std::nullopt));
    switch (value->kind) {
      case formula::Value::Kind::Number:
        return lxw_status(worksheet_write_formula_num(ws_, row, col, stored.c_str(), f, value->number));
      // An empty result, such as a reference to a blank cell, is stored as 0, which is what
      // spreadsheet programs show for it.
      case formula::Value::Kind::Empty:
        return lxw_status(worksheet_write_formula_num(ws_, row, col, stored.c_str(), f, 0));
      case formula::Value::Kind::Text:
        return lxw_status(worksheet_write_formula_str(ws_, row, col, stored.c_str(), f, value->text.c_str()));
      case formula::Value::Kind::Bool:
        // The writer takes only numbers and strings as formula results. The boolean goes in as
        // text, and its cell, type and value are noted for patch_app_xml.
        summary_.typed[position_].push_back({ref, 'b', value->boolean ? "1" : "0"});
        return lxw_status(
            worksheet_write_formula_str(ws_, row, col, stored.c_str(), f, value->boolean ? "TRUE" : "FALSE"));
      case formula::Value::Kind::Error:
        // A circular reference has no error value of its own in the file;
        // the spreadsheet program reports it when it recalculates.
        if (value->text == "#CYCLE!")
          return lxw_status(worksheet_write_formula_str(ws_, row, col, stored.c_str(), f, ""));
        summary_.typed[position_].push_back({ref, 'e', value->text});
        return lxw_status(worksheet_write_formula_str(ws_, row, col, stored.c_str(), f, value->text.c_str()));
    }
    return base::ok();
  }

  lxw_worksheet* ws_;
  const SheetPlan& plan_;
  std::size_t position_;
  FormatCache& formats_;
  formula::Evaluator& evaluator_;
  Summary& summary_;
  std::size_t formulas_ = 0;
};

// Gives a line such as: sheet "Data" (13 rows × 2 columns, 4 formulas, 1 chart). The row count
// includes the header row.
std::string sheet_line(const SheetPlan& plan, std::size_t formulas) {
  std::string line = "sheet \"" + plan.name + "\" (" + std::to_string(plan.row_count) + " rows × " +
                     std::to_string(plan.column_count) + " columns";
  if (formulas > 0) line += ", " + std::to_string(formulas) + " formulas";
  std::size_t charts = plan.spec->charts.size();
  if (charts == 1) line += ", 1 chart";
  else if (charts > 1) line += ", " + std::to_string(charts) + " charts";
  return line + ")";
}

// The workbook writer prints numbers with the C library, which follows the
// thread's numeric locale; the window toolkit sets the user's, and a decimal
// comma would break the file. This thread writes with "C" while it lives.
class CNumericLocale {
 public:
  // If the "C" locale cannot be made, the thread keeps its own and the destructor has nothing to
  // undo.
  CNumericLocale() : c_(newlocale(LC_NUMERIC_MASK, "C", nullptr)) {
    if (c_) old_ = uselocale(c_);
  }
  ~CNumericLocale() {
    if (c_) {
      // The old locale goes back first, because a locale must not be freed while the thread uses
      // it.
      uselocale(old_);
      freelocale(c_);
    }
  }
  // A copy would restore and free the same locale a second time.
  CNumericLocale(const CNumericLocale&) = delete;
  CNumericLocale& operator=(const CNumericLocale&) = delete;

 private:
  locale_t c_;
  locale_t old_ = nullptr;
};

// Frees the workbook when an error ends the save early; on the normal path workbook_close does it.
struct FreeWorkbook {
  void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};

}  // namespace

std::string sheet_name(std::string_view raw, std::size_t position, const std::vector<std::string>& taken) {
  std::string cleaned;
  for (char c : raw)
    if (std::string_view("*/:?[\\]").find(c) == std::string_view::npos) cleaned += c;
  // Blanks go first, so that the quotes behind them are found at the ends: " 'Q1/Q2' " becomes
  // "Q1Q2". Excel does not allow an apostrophe at either end of a sheet name.
  std::string_view v = base::utf8::trim(cleaned);
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  // Excel allows 31 characters in a sheet name.
  std::string candidate(base::utf8::take_chars(v, 31));
  std::string n = std::to_string(position);
  if (candidate.empty()) candidate = "Sheet" + n;
  auto is_taken = [&](const std::string& name) {
    // Excel treats "data" and "Data" as the same sheet name, so the comparison ignores case.
    std::string lower = ascii_lower(name);
    return std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return ascii_lower(t) == lower; });
  };
  while (is_taken(candidate)) {
    // A second "Data" at position 2 becomes "Data 2". Cutting the stem to 28 characters leaves
    // room for a blank and two digits.
    std::string next = std::string(base::utf8::take_chars(candidate, 28)) + " " + n;
    if (next == candidate) {
      // The cut gives back the same name: count on from 2 with a shorter stem.
      for (std::size_t k = 2;; ++k) {
        std::string suffix = " " + n + "-" + std::to_string(k);
        // The stem shrinks by the length of the suffix to stay within 31: " 2-2" leaves 27
        // characters. The std::min keeps the unsigned subtraction from wrapping.
        next = std::string(base::utf8::take_chars(candidate, 31 - std::min<std::size_t>(31, suffix.size()))) + suffix;
        if (!is_taken(next)) break;
      }
    }
    candidate = std::move(next);
  }
  return candidate;
}

// Checks only that quotes and brackets balance. Brackets inside a string do not count, so
// =LEN("(") passes, and a doubled quote flips the state twice and leaves it unchanged. Depth may
// not drop below zero at any point, so ")(" is refused although its counts match.
base::Status check_formula(std::string_view formula) {
  bool quoted = false;
  long depth = 0;
  for (char c : formula) {
    if (c == '"') quoted = !quoted;
    else if (!quoted && c == '(') ++depth;
    else if (!quoted && c == ')' && --depth < 0)
      return base::Error("formula " + std::string(formula) + " has an unmatched )");
  }
  // Tested before the depth, since an open quote hides the closing brackets after it and is the
  // real cause.
  if (quoted) return base::Error("formula " + std::string(formula) + " has an unclosed quote");
  if (depth > 0) return base::Error("formula " + std::string(formula) + " has an unclosed (");
  return base::ok();
}

namespace {

// Saves the workbook at `path`; `shown` names it in messages.
base::Result<std::string> save_workbook(const nlohmann::json& input, const std::filesystem::path& path,
                                        const std::filesystem::path& shown) {
  auto read = read_spec(input);
  if (!read.ok()) return std::move(read).take_error().context("invalid spreadsheet: expected `sheets`");
  const Spec spec = std::move(read).take_value();
  if (spec.sheets.empty()) return base::Error("a spreadsheet needs at least one sheet");

  std::vector<SheetPlan> plans;
  std::vector<std::string> taken;
  // Positions count from 1, as in "Sheet1". All sheets are planned before the evaluator is built,
  // because a formula may refer to a later sheet.
  for (std::size_t i = 0; i < spec.sheets.size(); ++i) plans.push_back(PLEXA_TRY(prepare_sheet(spec.sheets[i], i + 1, taken)));
  std::vector<std::string> names;
  for (const SheetPlan& plan : plans) names.push_back(plan.name);
  formula::Evaluator evaluator(evaluator_cells(plans), names);

  // Has to live until workbook_close has returned, since that call writes the numbers out to the
  // file.
  CNumericLocale c_locale;
  lxw_workbook_options options{};
  std::unique_ptr<lxw_workbook, FreeWorkbook> wb(workbook_new_opt(path.c_str(), &options));
  if (!wb) return base::Error("the workbook could not be created");
  FormatCache formats(wb.get());
  Summary summary;
  summary.many_sheets = plans.size() > 1;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const SheetPlan& plan = plans[i];
    PLEXA_TRY(lxw_status(workbook_validate_sheet_name(wb.get(), plan.name.c_str())));
    lxw_worksheet* ws = workbook_add_worksheet(wb.get(), plan.name.c_str());
    if (ws == nullptr) return base::Error("the worksheet " + plan.name + " could not be added");
    // Merging in libxlsxwriter writes the cells of the range itself, so the values must follow it
    // or they would be replaced.
    PLEXA_TRY(merge_ranges(ws, plan, formats));
    SheetWriter writer(ws, plan, i + 1, formats, evaluator, summary);
    PLEXA_TRY(writer.write_cells());
    PLEXA_TRY(apply_layout(wb.get(), ws, plan, formats));
    summary.sheet_lines.push_back(sheet_line(plan, writer.formulas()));
  }
  // workbook_close frees the workbook even when it fails, so ownership is given up first to avoid
  // a second free.
  lxw_error saved = workbook_close(wb.release());
  if (saved != LXW_NO_ERROR) return lxw_status(saved).context("saving " + shown.string()).take_error();
  // The patch works on the finished file, so it can only run after the close.
  PLEXA_TRY(patch_app_xml(path, summary.typed));
  return summary.text();
}

}  // namespace

base::Result<std::string> write_workbook(const nlohmann::json& input, const std::filesystem::path& path,
                                         int folder_fd) {
  // AT_FDCWD means there is no open folder to write into, so the path is used directly.
  if (folder_fd == AT_FDCWD) return save_workbook(input, path, path);
  // The workbook library and the rewrite after it open files by name; they
  // get a folder of their own, and only the finished bytes go to the target.
  std::string scratch = (base::temp_folder() / "plexa-xlsx-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `scratch` holds the real folder name afterwards.
  if (::mkdtemp(scratch.data()) == nullptr) return os_error(errno);
  // Declared as soon as the folder exists, so each return below removes it. The error_code form
  // keeps remove_all from throwing inside a destructor.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{scratch};
  const std::filesystem::path made = cleanup.dir / path.filename();
  // Passing `path` as the shown name keeps the scratch folder out of the messages.
  std::string summary = PLEXA_TRY(save_workbook(input, made, path));
  std::ifstream in(made, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that did not open has its fail bit set and stops here, before anything is placed at the
  // target.
  if (!in.good() && !in.eof()) return base::Error("reading the saved workbook failed");
  PLEXA_TRY(place_file(folder_fd, path, bytes));
  return summary;
}

}  // namespace plexa::tools::office::xlsx
