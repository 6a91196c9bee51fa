#pragma once
// Workbooks as the text reader sees them: per sheet, the non-empty cells by
// absolute (row, column), each with its value text, its formula, or both.
// One source per file format fills them, one sheet at a time, and each sheet
// is written out before the next is read.
//
// A hostile workbook can name millions of cells, or one long text from
// every cell; so a sheet keeps every cell's place (to count and measure it)
// but the content only of the cells it can show, texts that many cells
// share are kept once, and the whole workbook keeps at most
// kMaxWorkbookCells cells and builds at most kMaxWorkbookText bytes of text.
// Whatever a bound leaves out is named in a note under the sheet.

#include "base/error.hpp"
#include "base/beneath.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::tools::office::read {

struct ReadContext;
class TextOut;

// Shown cells per sheet; the rest is only counted.
inline constexpr std::size_t kMaxSheetCells = 4000;
// Cells kept over all the sheets of a workbook; past them nothing is read.
inline constexpr std::uint64_t kMaxWorkbookCells = 1'000'000;
// Bytes of text a workbook's reading may build: its output, the text of one
// cell, and the formulas it decodes or moves. Far more than read_file shows,
// so the middle cut stays what it would be; a bound on time and memory.
inline constexpr std::uint64_t kMaxWorkbookText = 16ull << 20;
// Steps and text of the formulas a workbook's reading decodes (an .xls file
// stores tokens, not text): far beyond real workbooks, a bound on time.
inline constexpr std::uint64_t kMaxFormulaWork = 256ull << 20;
// A cell's own text is no longer than this (Excel's limit is 32767 characters).
inline constexpr std::size_t kMaxCellText = 1ull << 20;

// Texts that many cells name (shared strings, a repeated cell), kept once.
class TextTable {
 public:
  std::uint32_t add(std::string_view text);
  // A text being built: appended to the last one added.
  void append_last(std::string_view text);
  std::string_view at(std::uint32_t i) const;
  std::size_t size() const { return ends_.size(); }
  std::size_t last_size() const;

 private:
  std::string bytes_;
  std::vector<std::uint32_t> ends_;  // the tables never reach 4 GiB: the inflate and file bounds
};

inline constexpr std::uint32_t kNone = 0xFFFFFFFF;

struct SheetCell {
  std::optional<std::string> value;
  std::optional<std::string> formula;  // without the leading "="
  std::uint32_t shared_value = kNone;  // a text of the sheet's table as the value
  std::uint32_t group = kNone;         // the sheet's formula group it takes its formula from
};

// A formula that several cells take: a shared formula moved to each cell,
// or an array formula that every cell of the array shows as {=…}.
struct FormulaGroup {
  std::uint32_t row = 0, col = 0;     // the first cell
  std::optional<std::string> formula;  // none: could not be read
  bool array = false;
  bool same = false;  // every cell shows it as it stands (a repeated cell)
  std::int64_t sheet_rows = 1048576, sheet_columns = 16384;  // where a moved reference ends
};

// What a workbook's reading may still spend, over all its sheets.
struct WorkbookBudget {
  explicit WorkbookBudget(ReadContext& c) : context(c) {}
  ReadContext& context;
  std::uint64_t cells_left = kMaxWorkbookCells;
  std::uint64_t text_left = kMaxWorkbookText;
  std::uint64_t formula_left = kMaxFormulaWork;
  // Charges text about to be built; false once the budget is spent.
  bool charge(std::uint64_t bytes);
};

class Sheet {
 public:
  Sheet(std::string name, WorkbookBudget& budget) : name_(std::move(name)), budget_(&budget) {}

  const std::string& name() const { return name_; }

  // The cell at (row, column) counted in the sheet; its content is kept only
  // when it is among the first kMaxSheetCells cells, else null. Null too,
  // and nothing counted, once the workbook holds its most cells (full()).
  SheetCell* add(std::uint32_t row, std::uint32_t col);
  // Cells after this are not read: the workbook's cell bound was reached.
  bool full() const { return full_; }

  void set_value(std::uint32_t row, std::uint32_t col, std::string text);
  void set_formula(std::uint32_t row, std::uint32_t col, std::string text);

  // Texts shared_value names; the table must outlive the sheet's writing.
  void use_texts(const TextTable* texts) { texts_ = texts; }
  std::vector<FormulaGroup>& groups() { return groups_; }
  // The kept cells in order, for sources that fill in formulas afterwards.
  std::map<std::pair<std::uint32_t, std::uint32_t>, SheetCell>& shown() { return cells_; }

  // Says what was not read, one line each, under the sheet's cells.
  void note(std::string line);

  // The sheet's block: header, cells, notes, a blank line.
  void write(TextOut& out);

 private:
  std::string name_;
  WorkbookBudget* budget_;
  const TextTable* texts_ = nullptr;
  std::map<std::pair<std::uint32_t, std::uint32_t>, SheetCell> cells_;
  std::vector<std::uint64_t> keys_;  // every cell added, (row << 32) | column
  std::vector<FormulaGroup> groups_;
  std::vector<std::string> notes_;
  bool full_ = false;
};

// Note texts, shared by the sources.
// too_deep: the part nests deeper than the XML reader follows, rather than
// inflating past the bounds.
std::string cut_part_note(std::string_view what, bool too_deep = false);
inline constexpr std::string_view kCellBoundNote =
    "… the rest of the workbook is not read: it has more than 1000000 cells, the most read_file reads";

// The name of a cell: column letters and row number ("B3").
std::string cell_name(std::uint32_t row, std::uint32_t col);

// The text of a number cell: integral values below 1e15 in magnitude as
// integers, any other the shortest decimal that reads back the same, never
// in exponent form; "NaN", "inf", "-inf".
std::string number_text(double v);
// Always the shortest-decimal rule, as date serials are shown.
std::string shortest_decimal(double v);

// An Excel formula with its relative references moved by rows and columns,
// as a shared formula's cells take their group's formula: absolute parts,
// strings, sheet and function names stay; a reference moved off a sheet of
// that many rows and columns becomes #REF!.
std::string shift_formula(std::string_view formula, std::int64_t rows, std::int64_t columns,
                          std::int64_t sheet_rows = 1048576, std::int64_t sheet_columns = 16384);
// A formula as a spreadsheet shows it: the "_xlfn." of functions newer than
// the file format left out.
std::string without_future_prefixes(std::string_view formula);

// The sources; each writes its sheets to `out` as it reads them and fails
// only when the workbook as a whole cannot be read.
base::Status read_xlsx_sheets(base::UniqueFd file, WorkbookBudget& budget, TextOut& out);
base::Status read_ods_sheets(base::UniqueFd file, WorkbookBudget& budget, TextOut& out);
base::Status read_xls_sheets(base::UniqueFd file, WorkbookBudget& budget, TextOut& out);

}  // namespace plexa::tools::office::read
