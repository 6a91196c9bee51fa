#pragma once
// Formulas of Excel 97-2003 workbooks: the token arrays of the workbook
// stream's formula records turned back into the text a spreadsheet shows.
// Values come from elsewhere; this only reads formulas.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::tools::office::read {

// What tokens refer to outside themselves: the workbook's sheets, the
// external sheet table, the books behind it and the defined names.
struct XlsLinks {
  struct Book {
    bool self = false;                // this workbook
    std::string file;                 // an external workbook's file name
    std::vector<std::string> sheets;  // an external workbook's sheet names
    std::vector<std::string> names;   // its external names (add-in functions among them)
  };
  struct Xti {
    std::uint16_t book = 0;
    std::int32_t first = 0, last = 0;  // sheet indexes; -1 a deleted sheet, -2 the workbook
  };
  std::vector<std::string> sheets;
  std::vector<Book> books;
  std::vector<Xti> xti;
  std::vector<std::string> names;  // tName counts from 1
};

// The formula text (no leading "=") of a token array and the constant data
// after it, for the cell at (row, column); none when a token cannot be
// decoded or the text grows beyond any real formula's. shared: the tokens
// are those of a shared formula, whose relative references are offsets from
// the cell. budget, when given, is the text the decoding may still build and
// is charged for it; an exhausted budget gives none.
std::optional<std::string> xls_formula_text(std::string_view tokens, std::string_view extra, const XlsLinks& links,
                                            std::uint32_t row, std::uint32_t column, bool shared = false,
                                            std::size_t* budget = nullptr);

struct XlsSheetFormulas {
  std::string name;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> formulas;  // (row, column)
  // Value texts: numbers, texts, "true"/"false", errors, and dates and times
  // under date formats as ISO 8601 text.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> values;
};

// The cells of every worksheet of a BIFF8 workbook stream, in sheet order.
// A sheet whose records end early or break keeps what was read before.
std::vector<XlsSheetFormulas> xls_formulas(std::string_view workbook_stream);

}  // namespace plexa::tools::office::read
