#pragma once
// One sheet prepared before anything is written, and the few helpers the
// writer and the layout steps share.

#include "base/error.hpp"
#include "tools/office/xlsx/spec.hpp"

#include <xlsxwriter.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace plexa::tools::office::xlsx {

struct CellValue {
  enum class Kind { Number, Text, Bool, Formula, Empty, Link };
  Kind kind = Kind::Empty;
  double number = 0;
  bool boolean = false;
  std::string text;     // Text, Formula (with its "="), Link target
  std::string display;  // Link: the text shown
  // Formula: why the file cannot hold it; the cell is then left blank.
  std::string refusal;
};

// (row, column), wider than the sheet's own limits so that a late start or a
// very long row is refused by the limit check instead of wrapping around.
using Pos = std::pair<std::uint64_t, std::uint64_t>;

struct SheetPlan {
  std::string name;
  std::map<Pos, CellValue> cells;
  std::map<Pos, Style> styles;
  std::uint64_t start_row = 0;
  std::uint64_t start_col = 0;
  std::uint64_t column_count = 0;
  std::uint64_t row_count = 0;
  bool header_row = false;
  const SheetSpec* spec = nullptr;
};

inline constexpr std::uint64_t kMaxRows = 1048576;
inline constexpr std::uint64_t kMaxCols = 16384;

// The workbook writer's refusal of a position outside the sheet.
base::Status check_position(std::uint64_t row, std::uint64_t col);

// A refusal of the workbook writer in its own words.
base::Status lxw_status(lxw_error e);

// Names and sheet names compare with ASCII letters folded, as the workbook does.
std::string ascii_lower(std::string_view s);

}  // namespace plexa::tools::office::xlsx
