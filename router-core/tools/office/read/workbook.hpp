#pragma once
// Workbooks as the text reader sees them: per sheet, the non-empty cells by
// absolute (row, column), each with its value text, its formula, or both.
// One source per file format fills them.

#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::tools::office::read {

struct SheetCell {
  std::optional<std::string> value;
  std::optional<std::string> formula;  // without the leading "="
};

struct Sheet {
  std::string name;
  std::map<std::pair<std::uint32_t, std::uint32_t>, SheetCell> cells;  // (row, column), zero-based
};

// Shown cells per sheet; the rest is only counted.
inline constexpr std::size_t kMaxSheetCells = 4000;

// The text of a number cell: integral values below 1e15 in magnitude as
// integers, any other the shortest decimal that reads back the same, never
// in exponent form; "NaN", "inf", "-inf".
std::string number_text(double v);
// Always the shortest-decimal rule, as date serials are shown.
std::string shortest_decimal(double v);

// An Excel formula with its relative references moved by rows and columns,
// as a shared formula's cells take their group's formula: absolute parts,
// strings, sheet and function names stay; a reference moved off the sheet
// becomes #REF!.
std::string shift_formula(std::string_view formula, std::int64_t rows, std::int64_t columns);

// The blocks of read_file's workbook text, trailing blank lines included.
std::string sheets_text(const std::vector<Sheet>& sheets);

// The sources; each fails only when the workbook as a whole cannot be read.
base::Result<std::vector<Sheet>> read_xlsx_sheets(const std::filesystem::path& path);
base::Result<std::vector<Sheet>> read_ods_sheets(const std::filesystem::path& path);
base::Result<std::vector<Sheet>> read_xls_sheets(const std::filesystem::path& path);

}  // namespace plexa::tools::office::read
