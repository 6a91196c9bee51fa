#pragma once
// The values a formula computes with. An Error is an ordinary value that
// flows through a formula into its cell; "no value" (a formula outside the
// language) is kept apart as an empty std::optional by the grammar and the
// evaluator, never as a Value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::tools::office::formula {

struct Operand;

struct Value {
  enum class Kind { Number, Text, Bool, Empty, Error };

  Kind kind = Kind::Empty;
  bool boolean = false;  // beside the kind, so that a value takes 48 bytes
  double number = 0;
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

  // A Range of exactly one value gives that value; any other Range "#VALUE!"
  // (the grammar and the functions refuse such a Range before they get here).
  static Value scalar(const Operand& operand);

  // A Number, or an Error. A Text reads as a plain decimal or an ISO date.
  Value to_number() const;
  // A Number in the spreadsheet's general form (number_text).
  std::string to_text() const;
  // The cached result the workbook stores for a formula.
  std::string display() const;

  bool operator==(const Value&) const;
};

// A value or a rectangle of values in row-major order; the values of a Range
// are never Ranges themselves.
struct Operand {
  bool is_range = false;
  // Read straight from a reference (one cell or a rectangle): aggregate
  // functions skip the text and logicals of references but convert typed ones.
  bool is_ref = false;
  // A reference through a run of sheets (Jan:Mar!B2), which only the
  // aggregate functions take.
  bool three_d = false;
  // The direct result of + or -: when it is the formula's last operation, a
  // result that is only the rounding residue of equal operands becomes 0.
  bool near_zero = false;
  Value value;
  std::vector<Value> range;
  // A reference's rectangle as resolved, so that SUMIF can take a sum range
  // of the criteria range's shape.
  std::string sheet;
  std::uint32_t row0 = 0, row1 = 0;
  std::uint16_t col0 = 0, col1 = 0;

  Operand() = default;
  Operand(Value v) : value(std::move(v)) {}  // NOLINT: a value is an operand
  static Operand of_range(std::vector<Value> values);

  std::vector<Value> into_values() const;
  // A Range of other than one cell, which no scalar position accepts; nor a
  // reference through sheets.
  bool is_multi() const { return is_range && (range.size() != 1 || three_d); }
};

inline const Value kValueError = Value::error("#VALUE!");

// True, false, or an error value (a Bool with is_error false; an Error
// otherwise). A Text counts only when it reads TRUE or FALSE.
Value parse_bool(const Value& v);

// The number a text reads as: an optional sign, then digits with an optional
// point and exponent; nothing else (no inf or nan, which no spreadsheet reads).
std::optional<double> read_number(std::string_view text);
// What a spreadsheet in an en-US setting makes of a text in arithmetic:
// trimmed, a plain decimal, a number in a display form (1,000  $5  50%  (5)),
// a date as its day serial (1/5/2024, 2024-01-05, Jan 5, 2024), a time as a
// part of a day (12:30, 1:30 PM), or a date and a time.
std::optional<double> text_number(std::string_view text);
// How many texts this thread has met that read as a date or time of a form
// not known here: a formula that meets one leaves its value to the
// spreadsheet program rather than guess.
std::uint64_t unsure_readings();
// The day serial of a date as the file format counts it (1900-01-01 is 1,
// with the format's phantom 1900-02-29 before March 1900).
std::optional<double> date_serial(int year, int month, int day);

// A number as a spreadsheet turns it into text: 15 significant digits,
// positional from 1E-05 up to below 1E+15, else the exponent form 1E+21.
std::string number_text(double x);
// Equal when the same at 15 significant digits, as spreadsheets compare.
bool numbers_equal(double a, double b);

// The short text of a number ("0.3" for 0.1 + 0.2).
std::string format_number(double x);
// The shortest round-trip digits laid out without an exponent.
std::string display_number(double x);

// The full Unicode lower case, with a short way for plain ASCII.
std::string lower(std::string_view s);

// Two texts in the spreadsheet's order: without regard to letter case;
// digits, then the space and symbols, then letters; an apostrophe or a
// hyphen counting only between texts otherwise the same (the one with it
// last); an accented letter beside its base letter; 0 only for texts equal
// when lower-cased.
int text_order(std::string_view a, std::string_view b);

// A text compared with many others (a criterion against a range's cells):
// what text_order needs of it is worked out once.
class TextKey {
 public:
  explicit TextKey(std::string text);
  // text_order(other, this text).
  int order_of(std::string_view other) const;

 private:
  std::string text_;
  bool table_ = false;
};
// The order of two values that are not errors: -1, 0 or 1.
int compare_order(const Value& a, const Value& b);
// "=", "<", ">", "<=", ">=", "<>": a Bool, or the first Error of a and b.
Value compare_values(std::string_view op, const Value& a, const Value& b);

}  // namespace plexa::tools::office::formula
