#pragma once
// The worksheet functions computed here. A name outside the table or an
// argument count it does not allow gives nothing, and the formula's result
// is then left to the spreadsheet program.

#include "tools/office/formula/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plexa::tools::office::formula {

// `name` is upper case with every leading "_XLFN." removed.
std::optional<Value> call_function(std::string_view name, const std::vector<Operand>& args);

// The numbers of the arguments, or the first error met.
std::variant<std::vector<double>, Value> collect_numbers(const std::vector<Operand>& args);

// The criteria of COUNTIF, SUMIF and AVERAGEIF: ">5", "<>x", "app*", 5.
bool matches_criteria(const Value& value, const Value& criterion);

// A criterion read once for all the values of a range.
class Criterion {
 public:
  explicit Criterion(const Value& criterion);
  bool matches(const Value& value) const;

 private:
  std::string_view op_;
  Value operand_;
  // A text operand in lower case, in bytes and in characters.
  std::string pattern_;
  std::u32string wide_;
  bool ascii_ = false;
  bool wildcard_ = false;  // the pattern holds *, ? or ~
  // A text operand's place in the order of texts, for "<", ">" and the like.
  std::optional<TextKey> key_;
};

std::u32string chars_of(std::string_view s);

}  // namespace plexa::tools::office::formula
