#include "tools/office/formula/value.hpp"

#include "base/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace plexa::tools::office::formula {

Value Value::of_number(double n) {
  Value v;
  v.kind = Kind::Number;
  v.number = n;
  return v;
}

Value Value::of_text(std::string s) {
  Value v;
  v.kind = Kind::Text;
  v.text = std::move(s);
  return v;
}

Value Value::of_bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::error(std::string e) {
  Value v;
  v.kind = Kind::Error;
  v.text = std::move(e);
  return v;
}

bool Value::operator==(const Value& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Number: return number == o.number || (std::isnan(number) && std::isnan(o.number));
    case Kind::Bool: return boolean == o.boolean;
    case Kind::Empty: return true;
    default: return text == o.text;
  }
}

Value Value::scalar(const Operand& operand) {
  if (!operand.is_range) return operand.value;
  if (operand.range.size() == 1) return operand.range.front();
  return kValueError;
}

Operand Operand::of_range(std::vector<Value> values) {
  Operand o;
  o.is_range = true;
  o.range = std::move(values);
  return o;
}

std::vector<Value> Operand::into_values() const {
  if (is_range) return range;
  return {value};
}

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> read_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (ascii_iequals(s, "inf") || ascii_iequals(s, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (ascii_iequals(s, "nan")) return negative ? -std::nan("") : std::nan("");
  // The grammar is checked here so that from_chars, which is locale-free but
  // more lenient in places, only ever sees a plain decimal number.
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (end != s.data() + s.size()) return std::nullopt;
  // Out of range: from_chars leaves the value alone; the nearest double is
  // the infinity or zero of that sign.
  if (ec == std::errc::result_out_of_range) {
    std::size_t e = s.find_first_of("eE");
    bool tiny = e != std::string_view::npos && s.substr(e + 1).starts_with('-');
    out = tiny ? 0.0 : HUGE_VAL;
  }
  return negative ? -out : out;
}

std::string display_number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, std::size_t(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // digits d1 d2 ... dn stand for d1.d2...dn x 10^exponent
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(std::size_t(-point), '0');
    out += digits;
  } else if (std::size_t(point) >= digits.size()) {
    out += digits;
    out.append(std::size_t(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, std::size_t(point));
    out += '.';
    out += digits.substr(std::size_t(point));
  }
  return out;
}

std::string format_number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[400];
  if (std::fabs(x) < 1e15 && x == std::trunc(x)) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(x));
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 6);
  std::string out(buf, r.ptr);
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

Value Value::to_number() const {
  switch (kind) {
    case Kind::Number: return *this;
    case Kind::Text: {
      if (auto n = read_number(base::utf8::trim(text))) return of_number(*n);
      return kValueError;
    }
    case Kind::Bool: return of_number(boolean ? 1 : 0);
    case Kind::Empty: return of_number(0);
    case Kind::Error: return *this;
  }
  return kValueError;
}

std::string Value::to_text() const {
  switch (kind) {
    case Kind::Number: return format_number(number);
    case Kind::Bool: return boolean ? "TRUE" : "FALSE";
    case Kind::Empty: return "";
    default: return text;
  }
}

std::string Value::display() const {
  if (kind == Kind::Number) return display_number(number);
  return to_text();
}

Value parse_bool(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Number: return Value::of_bool(v.number != 0);
    case Value::Kind::Bool: return v;
    case Value::Kind::Empty: return Value::of_bool(false);
    case Value::Kind::Error: return v;
    case Value::Kind::Text: {
      if (ascii_iequals(v.text, "true")) return Value::of_bool(true);
      if (ascii_iequals(v.text, "false")) return Value::of_bool(false);
      Value n = v.to_number();
      if (n.is_error()) return n;
      return Value::of_bool(n.number != 0);
    }
  }
  return kValueError;
}

Value compare_values(std::string_view op, const Value& a, const Value& b) {
  if (a.is_error()) return a;
  if (b.is_error()) return b;
  int order = 0;
  if (a.is_text() && b.is_text()) {
    std::string x = base::utf8::to_lower(a.text), y = base::utf8::to_lower(b.text);
    int c = x.compare(y);
    order = c < 0 ? -1 : c > 0 ? 1 : 0;
  } else if (a.is_text()) {
    order = 1;
  } else if (b.is_text()) {
    order = -1;
  } else {
    double x = a.to_number().number, y = b.to_number().number;
    order = (std::isnan(x) || std::isnan(y)) ? 0 : x < y ? -1 : x > y ? 1 : 0;
  }
  bool r = false;
  if (op == "=") r = order == 0;
  else if (op == "<") r = order < 0;
  else if (op == ">") r = order > 0;
  else if (op == "<=") r = order <= 0;
  else if (op == ">=") r = order >= 0;
  else if (op == "<>") r = order != 0;
  else return kValueError;
  return Value::of_bool(r);
}

}  // namespace plexa::tools::office::formula
