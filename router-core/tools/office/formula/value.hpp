#pragma once
// The values a formula computes with. An Error is an ordinary value that
// flows through a formula into its cell; "no value" (a formula outside the
// language) is kept apart as an empty std::optional by the grammar and the
// evaluator, never as a Value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::tools::office::formula {

struct Operand;

struct Value {
  enum class Kind { Number, Text, Bool, Empty, Error };

  Kind kind = Kind::Empty;
  double number = 0;
  bool boolean = false;
  std::string text;  // the content of a Text, the error text of an Error

  static Value of_number(double n);
  static Value of_text(std::string s);
  static Value of_bool(bool b);
  static Value empty() { return {}; }
  static Value error(std::string e);

  bool is_number() const { return kind == Kind::Number; }
  bool is_text() const { return kind == Kind::Text; }
  bool is_bool() const { return kind == Kind::Bool; }
  bool is_empty() const { return kind == Kind::Empty; }
  bool is_error() const { return kind == Kind::Error; }

  // A Range of exactly one value gives that value; any other Range "#VALUE!".
  static Value scalar(const Operand& operand);

  // A Number, or an Error.
  Value to_number() const;
  std::string to_text() const;
  // The cached result the workbook stores for a formula.
  std::string display() const;

  bool operator==(const Value&) const;
};

// A value or a rectangle of values in row-major order; the values of a Range
// are never Ranges themselves.
struct Operand {
  bool is_range = false;
  Value value;
  std::vector<Value> range;

  Operand() = default;
  Operand(Value v) : value(std::move(v)) {}  // NOLINT: a value is an operand
  static Operand of_range(std::vector<Value> values);

  std::vector<Value> into_values() const;
};

inline const Value kValueError = Value::error("#VALUE!");

// True, false, or an error value (a Bool with is_error false; an Error otherwise).
Value parse_bool(const Value& v);

// The number a text reads as: an optional sign, then digits with an optional
// point and exponent, or inf, infinity and nan in any case; nothing else.
std::optional<double> read_number(std::string_view text);

// The short text of a number ("0.3" for 0.1 + 0.2).
std::string format_number(double x);
// The shortest round-trip digits laid out without an exponent.
std::string display_number(double x);

// "=", "<", ">", "<=", ">=", "<>": a Bool, or the first Error of a and b.
Value compare_values(std::string_view op, const Value& a, const Value& b);

}  // namespace plexa::tools::office::formula
