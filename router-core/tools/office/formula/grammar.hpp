#pragma once
// The formula grammar. A formula is evaluated while it is parsed: each level
// combines its operands at once, and a reference is resolved through the
// evaluator the moment it is met. Every level gives an operand, or nothing
// for a formula outside the language.

#include "tools/office/formula/token.hpp"
#include "tools/office/formula/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::tools::office::formula {

class Evaluator;

// Grammar levels open at once (over the formulas of a chain of cells) beyond
// which a formula is refused rather than risking the stack; spreadsheet
// programs themselves stop at 64 levels of nested functions.
inline constexpr int kMaxNesting = 512;

struct Parser {
  std::vector<Token> tokens;
  std::string sheet;  // the sheet holding the formula, for references without one
  Evaluator& evaluator;
  std::size_t next = 0;

  const Token& peek(std::size_t ahead = 0) const;
  const Token& take();
};

using Parsed = std::optional<Operand>;

Parsed comparison(Parser& p);
Parsed concatenation(Parser& p);
Parsed additive(Parser& p);
Parsed multiplicative(Parser& p);
Parsed power(Parser& p);
Parsed primary(Parser& p);

// A whole formula without its leading "=": its value, or nothing.
std::optional<Value> evaluate_formula(std::string_view text, const std::string& sheet, Evaluator& evaluator);

// The steps the grammar takes once its operands are known, shared with the
// formulas compiled into shapes (shape.hpp) so that both compute alike.
enum class Level : std::uint8_t { Comparison, Concatenation, Additive, Multiplicative, Power };
// The operators of a level, in the order the grammar tries them.
std::span<const std::string_view> level_ops(Level level);
// Two scalar operands joined by an operator of a level: the result, marked
// near zero when it is the residue of equal operands.
Operand combine(Level level, std::string_view op, const Value& a, const Value& b);
// A primary's unary minus and its percent sign.
Operand negate(const Value& v);
Operand percent(const Value& v);
// A function call once its arguments are evaluated; `name` as written.
Parsed finish_call(Evaluator& evaluator, const std::string& sheet, std::string_view name, std::vector<Operand>& args);
// The cell's value from the whole formula's operand.
std::optional<Value> formula_value(const Parsed& result);

}  // namespace plexa::tools::office::formula
