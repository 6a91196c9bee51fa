#pragma once
// The worksheet functions computed here. A name outside the table or an
// argument count it does not allow gives nothing, and the formula's result
// is then left to the spreadsheet program.

#include "tools/office/formula/value.hpp"

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace plexa::tools::office::formula {

// `name` is upper case with every leading "_XLFN." removed.
std::optional<Value> call_function(std::string_view name, const std::vector<Operand>& args);

// The numbers of the arguments, or the first error met.
std::variant<std::vector<double>, Value> collect_numbers(const std::vector<Operand>& args);

// The criteria of COUNTIF, SUMIF and AVERAGEIF: ">5", "<>x", "apple", 5.
bool matches_criteria(const Value& value, const Value& criterion);

}  // namespace plexa::tools::office::formula
