#pragma once
// The formula grammar. A formula is evaluated while it is parsed: each level
// combines its operands at once, and a reference is resolved through the
// evaluator the moment it is met. Every level gives an operand, or nothing
// for a formula outside the language.

#include "tools/office/formula/token.hpp"
#include "tools/office/formula/value.hpp"

#include <optional>
#include <string>
#include <vector>

namespace plexa::tools::office::formula {

class Evaluator;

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

}  // namespace plexa::tools::office::formula
