#pragma once
// A formula read once and evaluated at many rows. A model writes a column as
// =B2*C2, =B3*C3, …: formulas that differ only in the row numbers of their
// relative references. Such formulas meet under one key (their text with
// those numbers counted from the formula's own row), and the first of them
// read into a tree, its relative rows known, serves the others at their own
// rows. The tree is evaluated in the grammar's order with the grammar's own
// steps (grammar.hpp), so that a value is the same either way.

#include "tools/office/formula/grammar.hpp"
#include "tools/office/formula/token.hpp"
#include "tools/office/formula/value.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::tools::office::formula {

class Evaluator;

struct Shape {
  struct Node {
    enum class Kind : std::uint8_t { Literal, Ref, Chain, Negate, Percent, Call };
    Kind kind = Kind::Literal;
    Level level = Level::Comparison;  // Chain
    bool start_relative = false, end_relative = false;  // Ref: rows that follow the formula's row
    int depth = 0;  // Ref, Call: grammar levels open where the grammar resolves it
    std::uint32_t token = 0;  // Ref: in tokens
    std::uint32_t times = 0;  // Percent: how many signs
    Value literal;
    std::string name;                  // Call, as written
    std::vector<std::uint32_t> kids;   // Chain: operands; Call: arguments; Negate, Percent: one
    std::vector<std::string_view> ops;  // Chain: between the operands
  };
  std::vector<Token> tokens;  // as read at `row`
  std::vector<Node> nodes;    // children before parents
  std::uint32_t root = 0;
  std::uint32_t row = 0;
  int depth = 0;  // grammar levels open at the deepest point
  // The least and the greatest relative row, as read at `row`.
  std::int64_t low = 0, high = -1;
};

// The key under which the formulas of one shape meet, for a formula without
// its leading "=" at `row`; false for a text no key is made of (the key is
// then not set). Equal keys mean texts that differ only in runs of digits
// after a letter, each moved by the difference of the rows.
bool shape_key(std::string_view text, std::uint32_t row, std::string& key);

// The shape of a formula at `row`, or nothing when its text leaves the
// grammar or its digits after letters are not all rows of relative
// references (the grammar then reads each such formula itself).
std::unique_ptr<Shape> read_shape(std::string_view text, std::uint32_t row);

// The value of the formula `text` at `row`, of the same key as `shape`:
// what evaluate_formula gives for it, through the shape where the shape
// reaches (its rows within the sheet, its nesting within the grammar's
// bound) and through the grammar otherwise.
std::optional<Value> evaluate_shape(const Shape& shape, std::uint32_t row, std::string_view text,
                                    const std::string& sheet, Evaluator& evaluator);

}  // namespace plexa::tools::office::formula
