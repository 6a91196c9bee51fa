#pragma once
// The evaluator of one workbook: it holds every cell, computes a formula
// cell on demand (resolving the references it meets through itself),
// remembers each result and recognises circular references.
//
// Used by one thread at a time: the memo and the in-progress set change
// while evaluation recurses into the same evaluator, and nothing guards them.

#include "tools/office/formula/grammar.hpp"
#include "tools/office/formula/shape.hpp"
#include "tools/office/formula/value.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace plexa::tools::office::formula {

// The sheet name is lower case (full Unicode mapping), so sheets match
// without regard to letter case and otherwise exactly.
struct CellKey {
  std::string sheet;
  std::uint32_t row = 0;
  std::uint16_t col = 0;
  bool operator==(const CellKey&) const = default;
};

struct CellKeyHash {
  std::size_t operator()(const CellKey& k) const noexcept;
};

struct CellContent {
  bool is_formula = false;
  Value literal;
  std::string formula;  // with or without its leading "="

  static CellContent of_value(Value v) { return {false, std::move(v), {}}; }
  static CellContent of_formula(std::string text) { return {true, {}, std::move(text)}; }
};

using CellMap = std::unordered_map<CellKey, CellContent, CellKeyHash>;

// The cells of one sheet, in any order (row by row reads fastest); a place
// given twice holds its later content.
struct SheetCells {
  std::string sheet;  // any letter case
  struct Cell {
    std::uint32_t row = 0;
    std::uint16_t col = 0;
    CellContent content;
  };
  std::vector<Cell> cells;
};

CellKey cell_key(std::string_view sheet, std::uint32_t row, std::uint16_t col);

class Evaluator {
 public:
  // `sheets` names the workbook's sheets (any letter case) beside those that
  // hold cells; a reference to any other sheet is #REF!.
  explicit Evaluator(std::vector<SheetCells> cells, const std::vector<std::string>& sheets = {});
  explicit Evaluator(CellMap cells, const std::vector<std::string>& sheets = {});

  // The value of a cell, or nothing when its formula lies outside what is
  // computed here. A missing cell reads as Empty.
  std::optional<Value> evaluate_cell(std::string_view sheet, std::uint32_t row, std::uint16_t col);

  // A Ref token met in a formula of `sheet`, its corners at `start` and
  // `end`: a value for one cell, a Range otherwise.
  Parsed resolve(const std::string& sheet, const Token& ref, CellPos start, CellPos end);

  // The grammar's recursion over every formula being evaluated at this
  // moment; it bounds the stack across nested cells.
  int& nesting() { return nesting_; }

  // Formulas of one shape (shape.hpp) are read once; off, each formula's
  // text is read by the grammar, which gives the same values.
  void share_shapes(bool on) { share_shapes_ = on; }
  // How many formulas were evaluated through a shared shape.
  std::size_t shared_evaluations() const { return shared_evaluations_; }

 private:
  // A cell's place: the sheet's number, the row and the column in 64 bits.
  using Packed = std::uint64_t;
  static Packed pack(std::uint32_t sheet, std::uint32_t row, std::uint16_t col) {
    return (Packed(sheet) << 48) | (Packed(row) << 16) | col;
  }
  enum class State : std::uint8_t { Fresh, Busy, Done };
  // A cell's value lives in its place in cells_: a literal from the start,
  // a formula's result once computed (in the entry's literal), so that
  // nothing is copied out of the map.
  struct Slot {
    CellContent* content = nullptr;
    State state = State::Fresh;
    bool has_value = false;  // Done with a value, not one left to the spreadsheet program
    bool suspended = false;
  };
  struct Pending {
    Packed key;
    std::string sheet;  // as written
  };

  // The sheet's number, or nothing for a sheet the workbook lacks.
  std::optional<std::uint32_t> sheet_id(std::string_view sheet);
  // A reference through the sheets from one to another in the workbook's order.
  Parsed resolve_sheets(const Token& ref, CellPos start, CellPos end);
  // A reference within one sheet.
  Parsed resolve_rectangle(const std::string& sheet, CellPos start, CellPos end);
  // A formula's value at a row of a sheet.
  std::optional<Value> compute(std::string_view text, std::uint32_t row, const std::string& sheet);
  // The cell's value, from storage that outlives the call, or null for none.
  const Value* evaluate_at(Packed key, const std::string& sheet);
  // The same for the cell in slot `at`.
  const Value* evaluate_slot(std::uint32_t at, Packed key, const std::string& sheet);
  // A rectangle's values row by row onto `out`; false when one has no value.
  bool read_range(std::uint32_t id, std::uint32_t r0, std::uint32_t r1, std::uint16_t c0, std::uint16_t c1,
                  const std::string& sheet, std::vector<Value>& out);

  // The slot of a place, or nothing: an open-addressed table (linear
  // probing, a power of two at least twice the cell count).
  std::optional<std::uint32_t> find(Packed key) const;
  void insert(Packed key, std::uint32_t slot);

  // In the order the cells were given, sheet by sheet (row by row, as the
  // writer gives them), so that a row's neighbours and a column's run are
  // near in memory.
  std::vector<Slot> slots_;        // never resized after construction
  std::vector<SheetCells> cells_;  // never changed in shape after construction
  static constexpr std::uint32_t kFree = 0xFFFFFFFF;
  std::vector<std::pair<Packed, std::uint32_t>> table_;
  int shift_ = 64;
  // A sheet whose cells fill most of their bounding rectangle is indexed by
  // a grid of that rectangle instead, row by row, for neighbouring cells to
  // be neighbours in memory.
  struct Grid {
    std::uint32_t row0 = 0, rows = 0;
    std::uint16_t col0 = 0, cols = 0;
    std::vector<std::uint32_t> slots;
  };
  std::vector<Grid> grids_;  // by sheet number; empty slots for a sparse sheet
  std::unordered_map<std::string, std::uint32_t> sheets_;  // lower case
  std::uint32_t ordered_sheets_ = 0;  // the numbers below it follow the workbook's order
  std::string last_sheet_;  // the sheet name as last asked for, and its number
  std::optional<std::uint32_t> last_id_;

  // A chain of references deeper than the stack should carry is cut: the cell
  // at the limit is remembered in deferred_, everything above it unwinds
  // without storing a result, the cell is evaluated on its own from the top,
  // and the cells above it are evaluated again. Suspended cells wait that
  // way; they count as in progress for cycles.
  int depth_ = 0;
  int nesting_ = 0;
  std::optional<Pending> deferred_;

  // Shapes by key: a key seen once has none yet (most formulas of a column
  // come in a run, and a formula written once is not worth reading twice);
  // one that could not be read keeps none.
  struct SharedShape {
    bool tried = false;
    std::unique_ptr<Shape> shape;
  };
  std::unordered_map<std::string, SharedShape> shapes_;
  std::string key_;  // the key being looked up, reused
  bool share_shapes_ = true;
  std::size_t shared_evaluations_ = 0;
};

}  // namespace plexa::tools::office::formula
