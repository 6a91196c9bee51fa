#pragma once
// The tokens of a formula. Cell references are recognised here, with the
// same reader of A1 references the rest of the office tools use, so that the
// grammar only meets finished Ref tokens and never a half-read address.

#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::tools::office::formula {

struct CellPos {
  std::uint32_t row = 0;
  std::uint16_t col = 0;
  bool operator==(const CellPos&) const = default;
};

struct Token {
  enum class Kind { Number, Text, Ref, Name, Op, LParen, RParen, Separator, End };

  Kind kind = Kind::End;
  double number = 0;
  std::string text;                  // Text content, Name, Op
  std::optional<std::string> sheet;  // Ref: the sheet name as written
  // Ref through a run of sheets (First:Last!A1): the last sheet of the run.
  std::optional<std::string> last_sheet;
  CellPos start, end;                // Ref: in the order written

  bool operator==(const Token&) const = default;
};

// The tokens of a formula without its leading "=", or nothing when the text
// leaves the language.
std::optional<std::vector<Token>> tokenize(std::string_view formula);

// The text a formula is stored with in the file. Arguments separated by ";"
// (as some spreadsheet settings write them) are separated by "," instead;
// a formula the file format cannot hold, because its separators are mixed
// or it names a cell past XFD1048576, is an error that says why.
base::Result<std::string> file_formula(std::string_view formula);

}  // namespace plexa::tools::office::formula
