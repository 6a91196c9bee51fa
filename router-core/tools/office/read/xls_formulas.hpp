#pragma once
// The records of an Excel 97-2003 workbook stream: cells' values, and the
// token arrays of formula records turned back into the text a spreadsheet
// shows (each shared or array formula decoded once, for the cells shown).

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
// the cell. budget, when given, is what the decoding may still spend: every
// token costs a step and the text it leaves on top of the stack; an
// exhausted budget gives none.
std::optional<std::string> xls_formula_text(std::string_view tokens, std::string_view extra, const XlsLinks& links,
                                            std::uint32_t row, std::uint32_t column, bool shared = false,
                                            std::size_t* budget = nullptr);

struct WorkbookBudget;
class TextOut;

// Writes the sheets of a workbook stream (Excel 97-2003, or Excel 5.0/95
// values) to `out`, one at a time. A sheet whose records end early or break
// keeps what was read before. False when the stream holds no workbook.
bool write_xls_stream(std::string_view workbook_stream, WorkbookBudget& budget, TextOut& out);
// The same as read_file's text, for tests and the fuzz target.
std::string xls_stream_text(std::string_view workbook_stream);

}  // namespace plexa::tools::office::read
