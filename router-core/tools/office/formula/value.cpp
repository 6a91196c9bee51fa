#include "tools/office/formula/value.hpp"

#include "base/utf8.hpp"

#include <unicode/ucol.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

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
  // Out of range: a number too small is zero; one too large is no number,
  // as a spreadsheet keeps such a text as text.
  if (ec == std::errc::result_out_of_range) {
    std::size_t e = s.find_first_of("eE");
    bool tiny = e != std::string_view::npos && s.substr(e + 1).starts_with('-');
    if (!tiny) return std::nullopt;
    out = 0.0;
  }
  return negative ? -out : out;
}

namespace {

// The 15 significant digits of x (no trailing zeros) and the decimal
// exponent of the first: x is 0.d1d2... times ten to (exponent + 1).
struct Digits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

Digits fifteen_digits(double x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 14);
  std::string_view sci(buf, std::size_t(r.ptr - buf));
  Digits d;
  if (sci.front() == '-') {
    d.negative = true;
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  for (char c : sci.substr(0, e))
    if (c != '.') d.digits += c;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), d.exponent);
  return d;
}

}  // namespace

std::string number_text(double x) {
  if (std::isnan(x)) return "#NUM!";
  if (std::isinf(x)) return "#NUM!";
  if (x == 0) return "0";
  Digits d = fifteen_digits(x);
  std::string out = d.negative ? "-" : "";
  int e = d.exponent;
  if (e >= -5 && e < 15) {
    if (e < 0) {
      out += "0.";
      out.append(std::size_t(-e - 1), '0');
      out += d.digits;
    } else if (std::size_t(e + 1) >= d.digits.size()) {
      out += d.digits;
      out.append(std::size_t(e + 1) - d.digits.size(), '0');
    } else {
      out += d.digits.substr(0, std::size_t(e + 1));
      out += '.';
      out += d.digits.substr(std::size_t(e + 1));
    }
    return out;
  }
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += e < 0 ? "E-" : "E+";
  std::string exp = std::to_string(e < 0 ? -e : e);
  if (exp.size() < 2) exp.insert(exp.begin(), '0');
  return out + exp;
}

bool numbers_equal(double a, double b) {
  if (a == b) return true;
  if (!std::isfinite(a) || !std::isfinite(b) || a == 0 || b == 0) return false;
  // Two numbers that round to the same 15 digits lie within a unit of the
  // fifteenth digit, 1.00000000000001E-14 of either; numbers of opposite
  // signs or twice that apart differ without writing out their digits.
  if ((a < 0) != (b < 0)) return false;
  const double larger = std::max(std::fabs(a), std::fabs(b));
  if (larger > 1e-290 && std::fabs(a - b) > larger * 2e-14) return false;
  Digits x = fifteen_digits(a), y = fifteen_digits(b);
  return x.negative == y.negative && x.exponent == y.exponent && x.digits == y.digits;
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
      if (auto n = text_number(text)) return of_number(*n);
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
    case Kind::Number: return number_text(number);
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
    case Value::Kind::Text:
      if (ascii_iequals(v.text, "true")) return Value::of_bool(true);
      if (ascii_iequals(v.text, "false")) return Value::of_bool(false);
      return kValueError;
  }
  return kValueError;
}

namespace {

// Numbers sort before texts, texts before logicals.
int kind_rank(Value::Kind k) { return k == Value::Kind::Number ? 0 : k == Value::Kind::Text ? 1 : 2; }

}  // namespace

std::string lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  }
  return base::utf8::to_lower(s);
}

namespace {

struct CloseCollator {
  void operator()(UCollator* c) const { ucol_close(c); }
};

// Excel's documented order of texts: digits, then the space and the symbols
// in the order listed here, then letters; an apostrophe or a hyphen counts
// for nothing (two texts that differ only by one put the one with it last).
// Letters beyond ASCII keep the language-neutral collation, an accented
// letter beside its base letter.
constexpr std::string_view kSymbols = " !\"#$%&()*,./:;?@[\\]^_`{|}~+<=>";

bool ignorable(char c) { return c == '-' || c == '\''; }

std::string tailoring() {
  // '' is the apostrophe, quoted or not.
  std::string rules = "&[last tertiary ignorable]='-'=''&[before 1]a";
  for (char d = '0'; d <= '9'; ++d) (rules += '<') += d;
  // Inside quotes every character but the quote stands for itself.
  for (char c : kSymbols) ((rules += "<'") += c) += '\'';
  return rules;
}

// One collator per thread: ICU collators are not to be shared while in use.
UCollator* collator() {
  thread_local std::unique_ptr<UCollator, CloseCollator> c = [] {
    const std::string rules8 = tailoring();
    std::u16string rules;
    for (char ch : rules8) rules += char16_t(static_cast<unsigned char>(ch));
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    // Accents count, letter case does not.
    std::unique_ptr<UCollator, CloseCollator> out(ucol_openRules(
        reinterpret_cast<const UChar*>(rules.data()), int32_t(rules.size()), UCOL_DEFAULT, UCOL_SECONDARY, &where,
        &status));
    if (U_FAILURE(status)) return std::unique_ptr<UCollator, CloseCollator>();
    return out;
  }();
  return c.get();
}

// The rank of each printable ASCII character in that order, letter case
// folded; 0 for the ignorable ones.
constexpr auto kRank = [] {
  std::array<std::uint8_t, 256> rank{};
  std::uint8_t next = 1;
  for (char d = '0'; d <= '9'; ++d) rank[std::size_t(d)] = next++;
  for (char c : kSymbols) rank[static_cast<unsigned char>(c)] = next++;
  for (char l = 'a'; l <= 'z'; ++l) {
    rank[std::size_t(l)] = next;
    rank[std::size_t(l - 'a' + 'A')] = next++;
  }
  return rank;
}();

// Printable ASCII, which the table orders as the collation does.
bool table_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

int table_order(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && ignorable(a[i])) ++i;
    while (j < b.size() && ignorable(b[j])) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() ? (j == b.size() ? 0 : -1) : 1;
    const int x = kRank[static_cast<unsigned char>(a[i++])], y = kRank[static_cast<unsigned char>(b[j++])];
    if (x != y) return x < y ? -1 : 1;
  }
}

// Texts the collation does not tell apart: equal when equal in lower case,
// else the one with an apostrophe or a hyphen where they first differ last,
// else by their bytes.
int tie_order(std::string_view a, std::string_view b) {
  const std::string x = lower(a), y = lower(b);
  const std::size_t n = std::min(x.size(), y.size());
  std::size_t k = 0;
  while (k < n && x[k] == y[k]) ++k;
  if (k == n) return x.size() == y.size() ? 0 : x.size() < y.size() ? -1 : 1;
  if (ignorable(x[k]) != ignorable(y[k])) return ignorable(x[k]) ? 1 : -1;
  return static_cast<unsigned char>(x[k]) < static_cast<unsigned char>(y[k]) ? -1 : 1;
}

int collated_order(std::string_view a, std::string_view b) {
  UCollator* c = collator();
  if (c == nullptr) return tie_order(a, b);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = ucol_strcollUTF8(c, a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), &status);
  if (U_FAILURE(status) || r == UCOL_EQUAL) return tie_order(a, b);
  return r == UCOL_LESS ? -1 : 1;
}

}  // namespace

int text_order(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (table_text(a) && table_text(b)) {
    const int r = table_order(a, b);
    return r != 0 ? r : tie_order(a, b);
  }
  return collated_order(a, b);
}

TextKey::TextKey(std::string text) : text_(std::move(text)), table_(table_text(text_)) {}

int TextKey::order_of(std::string_view other) const {
  if (table_ && table_text(other)) {
    const int r = table_order(other, text_);
    return r != 0 ? r : tie_order(other, text_);
  }
  return collated_order(other, text_);
}

int compare_order(const Value& a0, const Value& b0) {
  // A blank is the empty text beside a text, FALSE beside a logical, else 0.
  auto blank_as = [](const Value& other) {
    if (other.is_text()) return Value::of_text("");
    if (other.is_bool()) return Value::of_bool(false);
    return Value::of_number(0);
  };
  const Value a = a0.is_empty() ? blank_as(b0) : a0;
  const Value b = b0.is_empty() ? blank_as(a0) : b0;
  int ra = kind_rank(a.kind), rb = kind_rank(b.kind);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (a.is_text()) return text_order(a.text, b.text);
  if (a.is_bool()) return int(a.boolean) - int(b.boolean);
  if (numbers_equal(a.number, b.number)) return 0;
  return a.number < b.number ? -1 : 1;
}

Value compare_values(std::string_view op, const Value& a, const Value& b) {
  if (a.is_error()) return a;
  if (b.is_error()) return b;
  int order = compare_order(a, b);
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
