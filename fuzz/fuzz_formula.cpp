// The formula reader and evaluator: each line of the input is one cell of
// column A, on "Sheet1" for the first half of the lines and "Sheet2" after
// (a formula when it starts with "=", else a number or a text), every cell
// is evaluated, references between them and through both sheets included,
// and every formula is turned into its form in the file. Formulas that share
// a shape must give what the grammar gives for each text: a second evaluator
// reads every formula itself, and any value that differs is a crash. The
// spans of every line must cover it end to end, and the order of each two
// neighbouring lines as texts must be one order: the reverse when swapped,
// the same through a criterion's key.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/office/formula/evaluator.hpp"
#include "tools/office/formula/lex.hpp"
#include "tools/office/formula/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plexa::tools::office::formula;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CellMap cells;
  std::uint32_t row = 0;
  std::string previous;
  for (std::size_t at = 0; at <= text.size() && row < 64; ++row) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    at = end + 1;
    std::size_t covered = 0;
    Lexer lexer(line);
    for (Span span; lexer.next(span); covered = span.end)
      if (span.begin != covered || span.end <= span.begin || span.end > line.size()) std::abort();
    if (covered != line.size()) std::abort();
    const int order = text_order(previous, line);
    if (order != -text_order(line, previous) || order != TextKey(line).order_of(previous) ||
        text_order(line, line) != 0)
      std::abort();
    (void)text_number(line);
    previous = line;
    const char* sheet = row % 2 ? "Sheet2" : "Sheet1";
    if (line.starts_with("=")) {
      (void)file_formula(line);
      cells.emplace(cell_key(sheet, row / 2, 0), CellContent::of_formula(std::move(line)));
    } else {
      char* stop = nullptr;
      double n = std::strtod(line.c_str(), &stop);
      bool number = !line.empty() && stop && *stop == '\0';
      cells.emplace(cell_key(sheet, row / 2, 0),
                    CellContent::of_value(number ? Value::of_number(n) : Value::of_text(std::move(line))));
    }
  }
  Evaluator shared(cells, {"Sheet1", "Sheet2"});
  Evaluator alone(std::move(cells), {"Sheet1", "Sheet2"});
  alone.share_shapes(false);
  for (std::uint32_t r = 0; r < row; ++r) {
    const char* sheet = r % 2 ? "Sheet2" : "Sheet1";
    const auto a = shared.evaluate_cell(sheet, r / 2, 0);
    const auto b = alone.evaluate_cell(sheet, r / 2, 0);
    if (a.has_value() != b.has_value() || (a && (a->kind != b->kind || a->display() != b->display() || a->text != b->text)))
      std::abort();
  }
  return 0;
}
