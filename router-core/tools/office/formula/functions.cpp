#include "tools/office/formula/functions.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <utility>

namespace plexa::tools::office::formula {

namespace {

using Args = std::vector<Operand>;
using Result = std::optional<Value>;

// Every value of every argument in order; a Range row by row.
template <class Fn>
void each_value(const Args& args, Fn fn) {
  for (const auto& a : args) {
    if (a.is_range)
      for (const Value& v : a.range) fn(v, true);
    else
      fn(a.value, a.is_ref);
  }
}

// The one value a scalar position takes, or nothing for a rectangle of
// several cells (which a spreadsheet would compute cell by cell).
std::optional<Value> scalar_of(const Operand& a) {
  if (a.is_multi()) return std::nullopt;
  return Value::scalar(a);
}

double sum_of(const std::vector<double>& ns) {
  double s = 0;
  for (double n : ns) s += n;
  return s;
}

Value median(std::vector<double> ns) {
  if (ns.empty()) return Value::error("#NUM!");
  std::sort(ns.begin(), ns.end());
  std::size_t n = ns.size();
  if (n % 2 == 1) return Value::of_number(ns[n / 2]);
  return Value::of_number((ns[n / 2 - 1] + ns[n / 2]) * 0.5);
}

// AND and OR: the logicals and numbers of references (their texts and blanks
// skipped), typed values through parse_bool; with nothing to judge, #VALUE!.
Value logical(const Args& args, bool all) {
  bool any = false, every = true, seen = false;
  std::optional<Value> error;
  each_value(args, [&](const Value& v, bool from_ref) {
    if (error) return;
    if (v.is_error()) {
      error = v;
      return;
    }
    if (from_ref && (v.is_empty() || v.is_text())) return;
    if (v.is_empty()) return;
    Value b = parse_bool(v);
    if (b.is_error()) {
      error = b;
      return;
    }
    seen = true;
    any = any || b.boolean;
    every = every && b.boolean;
  });
  if (error) return *error;
  if (!seen) return kValueError;
  return Value::of_bool(all ? every : any);
}

enum class RoundMode { Nearest, Up, Down };

// Rounding works on the number as a spreadsheet shows it: its 15 significant
// decimal digits, rounded at the wanted place (halves away from zero), so
// that 1.005 rounds to 1.01 although its double lies just below.
double round_decimal(double x, std::int64_t places, RoundMode mode) {
  if (x == 0 || !std::isfinite(x)) return x;
  // To a whole number, the 15 digits (within 1E-14 of the number) round as
  // the number itself does unless it lies that near a half.
  if (mode == RoundMode::Nearest && places == 0) {
    const double a = std::fabs(x);
    if (a < 1e13 && std::fabs(a - std::floor(a) - 0.5) > a * 4e-14) {
      const double r = std::round(x);
      return r == 0 ? 0.0 : r;
    }
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 14);
  std::string_view sci(buf, std::size_t(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // digits[i] stands for ten to (exponent - i); keep those down to -places.
  std::int64_t keep = std::int64_t(exponent) + places + 1;
  if (keep >= std::int64_t(digits.size())) return x;  // nothing to round away
  bool up = false;
  if (keep < 0) {
    up = mode == RoundMode::Up;  // every digit lies below the place
    digits.clear();
  } else {
    std::string_view rest = std::string_view(digits).substr(std::size_t(keep));
    if (mode == RoundMode::Nearest) up = rest[0] >= '5';
    else if (mode == RoundMode::Up) up = rest.find_first_not_of('0') != std::string_view::npos;
    digits.resize(std::size_t(keep));
  }
  // The kept digits as an integer count of units of ten to -places.
  std::string text = digits.empty() ? "0" : digits;
  if (up) {
    int i = int(text.size()) - 1;
    while (i >= 0 && text[std::size_t(i)] == '9') text[std::size_t(i--)] = '0';
    if (i < 0) text.insert(text.begin(), '1');
    else ++text[std::size_t(i)];
  }
  std::string number = (negative ? "-" : "") + text + "e" + std::to_string(-places);
  double out = std::strtod(number.c_str(), nullptr);
  return out == 0 ? 0.0 : out;
}

Value number_of(const Value& v) { return v.to_number(); }

Result round_with(const Args& args, RoundMode mode) {
  auto xs = scalar_of(args[0]);
  auto ds = scalar_of(args[1]);
  if (!xs || !ds) return std::nullopt;
  Value x = number_of(*xs);
  if (x.is_error()) return x;
  Value d = number_of(*ds);
  if (d.is_error()) return d;
  double digits = std::trunc(d.number);
  auto places = std::int64_t(std::clamp(digits, -400.0, 400.0));
  return Value::of_number(round_decimal(x.number, places, mode));
}

// A criterion's pattern against a text, both in lower case: * any run, ?
// one character, ~ takes the next *, ? or ~ literally. Iterative, with one
// backtrack point for the last *.
template <class Str, class Text>
bool wildcard_match(const Str& p, const Text& s) {
  using Char = typename Str::value_type;
  std::size_t i = 0, j = 0;
  std::size_t star = Str::npos, mark = 0;
  while (j < s.size()) {
    if (i < p.size() && p[i] == Char('~') && i + 1 < p.size() &&
        (p[i + 1] == Char('*') || p[i + 1] == Char('?') || p[i + 1] == Char('~'))) {
      if (s[j] == p[i + 1]) {
        i += 2;
        ++j;
        continue;
      }
    } else if (i < p.size() && p[i] == Char('*')) {
      star = i++;
      mark = j;
      continue;
    } else if (i < p.size() && (p[i] == Char('?') || p[i] == s[j])) {
      ++i;
      ++j;
      continue;
    }
    if (star == Str::npos) return false;
    i = star + 1;
    j = ++mark;
  }
  while (i < p.size() && p[i] == Char('*')) ++i;
  return i == p.size();
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// An ASCII text read in lower case where it lies, so that matching a range
// of texts copies none of them.
char ascii_fold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

struct AsciiLower {
  std::string_view s;
  std::size_t size() const { return s.size(); }
  char operator[](std::size_t i) const { return ascii_fold(s[i]); }
};

}  // namespace

std::u32string chars_of(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) out += base::utf8::next_char(s, i);
  return out;
}

namespace {

// SUMIF and AVERAGEIF.
Result conditional_sum(const Args& args, bool average) {
  auto criterion = scalar_of(args[1]);
  if (!criterion) return std::nullopt;
  if (criterion->is_error()) return *criterion;
  auto list = [](const Operand& o) { return o.is_range ? std::span<const Value>(o.range) : std::span<const Value>(&o.value, 1); };
  std::span<const Value> criteria = list(args[0]);
  std::span<const Value> sums = args.size() == 3 ? list(args[2]) : criteria;
  const Criterion c(*criterion);
  double total = 0;
  std::size_t counted = 0;
  std::size_t n = std::min(criteria.size(), sums.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!c.matches(criteria[i])) continue;
    if (sums[i].is_error()) return sums[i];
    if (!sums[i].is_number()) continue;
    total += sums[i].number;
    ++counted;
  }
  if (!average) return Value::of_number(total);
  if (counted == 0) return Value::error("#DIV/0!");
  return Value::of_number(total / double(counted));
}

// Rows and columns of an argument; a value is one cell.
std::pair<std::uint64_t, std::uint64_t> shape_of(const Operand& a) {
  if (!a.is_range) return {1, 1};
  if (!a.is_ref) return {a.range.size(), 1};
  return {std::uint64_t(a.row1) - a.row0 + 1, std::uint64_t(a.col1) - a.col0 + 1};
}

Result sumproduct(const Args& args) {
  // Arrays of different shapes do not multiply, even with as many cells.
  for (const auto& a : args)
    if (shape_of(a) != shape_of(args.front())) return kValueError;
  std::vector<std::vector<Value>> lists;
  for (const auto& a : args) lists.push_back(a.into_values());
  double total = 0;
  for (std::size_t i = 0; i < lists.front().size(); ++i) {
    double p = 1;
    for (const auto& l : lists) {
      if (l[i].is_error()) return l[i];
      p *= l[i].is_number() ? l[i].number : 0;  // texts, logicals and blanks count 0
    }
    total += p;
  }
  return Value::of_number(total);
}

// Where a text's characters start, counted as the spreadsheet counts them:
// in UTF-16 units, so a character beyond the first plane counts two. One
// more entry than characters, the last one the whole length.
std::vector<std::pair<std::size_t, std::size_t>> utf16_units(std::string_view s) {
  std::vector<std::pair<std::size_t, std::size_t>> out;  // (unit, byte)
  std::size_t i = 0, unit = 0;
  while (i < s.size()) {
    out.emplace_back(unit, i);
    char32_t c = base::utf8::next_char(s, i);
    unit += c > 0xFFFF ? 2 : 1;
  }
  out.emplace_back(unit, s.size());
  return out;
}

enum class Cut { Left, Right, Mid };

// LEFT, RIGHT and MID by UTF-16 positions. A cut through the middle of a
// character of two units gives half a character, which UTF-8 cannot hold:
// such a result is left to the spreadsheet program.
Result cut_text(const Args& a, Cut cut) {
  std::vector<Value> scalars;
  for (const auto& arg : a) {
    auto v = scalar_of(arg);
    if (!v) return std::nullopt;
    scalars.push_back(std::move(*v));
  }
  if (scalars[0].is_error()) return scalars[0];
  std::vector<double> numbers;
  for (std::size_t i = 1; i < scalars.size(); ++i) {
    Value n = scalars[i].to_number();
    if (n.is_error()) return n;
    numbers.push_back(std::trunc(n.number));
  }
  std::string text = scalars[0].to_text();
  auto units = utf16_units(text);
  double length = double(units.back().first);
  double from = 0, count = 0;
  if (cut == Cut::Mid) {
    if (numbers[0] < 1 || numbers[1] < 0) return kValueError;
    from = std::min(numbers[0] - 1, length);
    count = std::min(numbers[1], length - from);
  } else {
    count = numbers.empty() ? 1 : numbers[0];
    if (count < 0) return kValueError;
    count = std::min(count, length);
    from = cut == Cut::Left ? 0 : length - count;
  }
  auto byte_at = [&](double unit) -> std::optional<std::size_t> {
    auto it = std::lower_bound(units.begin(), units.end(), std::size_t(unit),
                               [](const auto& u, std::size_t x) { return u.first < x; });
    if (it == units.end() || it->first != std::size_t(unit)) return std::nullopt;
    return it->second;
  };
  auto begin = byte_at(from), end = byte_at(from + count);
  if (!begin || !end) return std::nullopt;
  return Value::of_text(text.substr(*begin, *end - *begin));
}

using Body = std::function<Result(const Args&)>;

struct Entry {
  std::size_t min_args, max_args;
  Body body;
};

constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();

// A function of the numbers of its arguments.
Entry numeric(std::function<Value(const std::vector<double>&)> fn) {
  return {1, kAny, [fn = std::move(fn)](const Args& args) -> Result {
            auto ns = collect_numbers(args);
            if (auto* e = std::get_if<Value>(&ns)) return *e;
            return fn(std::get<std::vector<double>>(ns));
          }};
}

// A function of the number of its one argument.
Entry unary_number(Value (*fn)(double)) {
  return {1, 1, [fn](const Args& args) -> Result {
            auto v = scalar_of(args[0]);
            if (!v) return std::nullopt;
            Value x = number_of(*v);
            if (x.is_error()) return x;
            return fn(x.number);
          }};
}

// A function of the text of its one argument; errors pass through.
Entry unary_text(std::string (*fn)(std::string_view)) {
  return {1, 1, [fn](const Args& args) -> Result {
            auto v = scalar_of(args[0]);
            if (!v) return std::nullopt;
            if (v->is_error()) return *v;
            return Value::of_text(fn(v->to_text()));
          }};
}

const std::map<std::string_view, Entry>& table() {
  static const std::map<std::string_view, Entry> t = {
      {"IF",
       {2, 3,
        [](const Args& a) -> Result {
          auto cond = scalar_of(a[0]);
          if (!cond) return std::nullopt;
          Value c = parse_bool(*cond);
          if (c.is_error()) return c;
          if (c.boolean) return scalar_of(a[1]);
          return a.size() == 3 ? scalar_of(a[2]) : Value::of_bool(false);
        }}},
      {"IFERROR",
       {2, 2,
        [](const Args& a) -> Result {
          auto v = scalar_of(a[0]);
          if (!v) return std::nullopt;
          return v->is_error() ? scalar_of(a[1]) : v;
        }}},
      {"AND", {1, kAny, [](const Args& a) -> Result { return logical(a, true); }}},
      {"OR", {1, kAny, [](const Args& a) -> Result { return logical(a, false); }}},
      {"NOT",
       {1, 1,
        [](const Args& a) -> Result {
          auto v = scalar_of(a[0]);
          if (!v) return std::nullopt;
          Value b = parse_bool(*v);
          return b.is_error() ? b : Value::of_bool(!b.boolean);
        }}},
      {"SUM", numeric([](const std::vector<double>& ns) { return Value::of_number(sum_of(ns)); })},
      {"PRODUCT", numeric([](const std::vector<double>& ns) {
         if (ns.empty()) return Value::of_number(0);
         double p = 1;
         for (double n : ns) p *= n;
         return Value::of_number(p);
       })},
      {"AVERAGE", numeric([](const std::vector<double>& ns) {
         if (ns.empty()) return Value::error("#DIV/0!");
         return Value::of_number(sum_of(ns) / double(ns.size()));
       })},
      {"MIN", numeric([](const std::vector<double>& ns) {
         return Value::of_number(ns.empty() ? 0 : *std::min_element(ns.begin(), ns.end()));
       })},
      {"MAX", numeric([](const std::vector<double>& ns) {
         return Value::of_number(ns.empty() ? 0 : *std::max_element(ns.begin(), ns.end()));
       })},
      {"MEDIAN", numeric([](const std::vector<double>& ns) { return median(ns); })},
      {"COUNT",
       {1, kAny,
        [](const Args& a) -> Result {
          double n = 0;
          each_value(a, [&](const Value& v, bool from_ref) {
            if (v.is_number()) ++n;
            else if (!from_ref && (v.is_bool() || (v.is_text() && text_number(v.text)))) ++n;
          });
          return Value::of_number(n);
        }}},
      {"COUNTA",
       {1, kAny,
        [](const Args& a) -> Result {
          double n = 0;
          each_value(a, [&](const Value& v, bool) {
            if (!v.is_empty()) ++n;
          });
          return Value::of_number(n);
        }}},
      {"ABS", unary_number([](double x) { return Value::of_number(std::fabs(x)); })},
      {"SQRT", unary_number([](double x) { return x < 0 ? Value::error("#NUM!") : Value::of_number(std::sqrt(x)); })},
      {"ROUND", {2, 2, [](const Args& a) { return round_with(a, RoundMode::Nearest); }}},
      {"ROUNDUP", {2, 2, [](const Args& a) { return round_with(a, RoundMode::Up); }}},
      {"ROUNDDOWN", {2, 2, [](const Args& a) { return round_with(a, RoundMode::Down); }}},
      {"LEN", {1, 1, [](const Args& a) -> Result {
         auto v = scalar_of(a[0]);
         if (!v) return std::nullopt;
         if (v->is_error()) return *v;
         return Value::of_number(double(utf16_units(v->to_text()).back().first));
       }}},
      {"LEFT", {1, 2, [](const Args& a) { return cut_text(a, Cut::Left); }}},
      {"RIGHT", {1, 2, [](const Args& a) { return cut_text(a, Cut::Right); }}},
      {"MID", {3, 3, [](const Args& a) { return cut_text(a, Cut::Mid); }}},
      {"UPPER", unary_text([](std::string_view s) { return base::utf8::to_upper(s); })},
      {"LOWER", unary_text([](std::string_view s) { return base::utf8::to_lower(s); })},
      {"CONCAT",
       {1, kAny,
        [](const Args& a) -> Result {
          std::string out;
          std::optional<Value> error;
          each_value(a, [&](const Value& v, bool) {
            if (error) return;
            if (v.is_error()) error = v;
            else out += v.to_text();
          });
          if (error) return *error;
          return Value::of_text(std::move(out));
        }}},
      // CONCATENATE joins single values; a rectangle is not one.
      {"CONCATENATE",
       {1, kAny,
        [](const Args& a) -> Result {
          std::string out;
          for (const auto& arg : a) {
            auto v = scalar_of(arg);
            if (!v) return std::nullopt;
            if (v->is_error()) return *v;
            out += v->to_text();
          }
          return Value::of_text(std::move(out));
        }}},
      {"COUNTIF",
       {2, 2,
        [](const Args& a) -> Result {
          auto criterion = scalar_of(a[1]);
          if (!criterion) return std::nullopt;
          if (criterion->is_error()) return *criterion;
          double n = 0;
          const Criterion c(*criterion);
          auto count = [&](const Value& v) {
            if (c.matches(v)) ++n;
          };
          if (a[0].is_range) std::for_each(a[0].range.begin(), a[0].range.end(), count);
          else count(a[0].value);
          return Value::of_number(n);
        }}},
      {"SUMIF", {2, 3, [](const Args& a) { return conditional_sum(a, false); }}},
      {"AVERAGEIF", {2, 3, [](const Args& a) { return conditional_sum(a, true); }}},
      {"SUMPRODUCT", {1, kAny, sumproduct}},
  };
  return t;
}

}  // namespace

std::variant<std::vector<double>, Value> collect_numbers(const std::vector<Operand>& args) {
  std::vector<double> out;
  std::optional<Value> error;
  each_value(args, [&](const Value& v, bool from_ref) {
    if (error) return;
    if (v.is_error()) {
      error = v;
    } else if (v.is_number()) {
      out.push_back(v.number);
    } else if (!from_ref && !v.is_empty()) {
      // Typed values convert: "3" is 3, TRUE is 1, "x" is #VALUE!.
      Value n = v.to_number();
      if (n.is_error()) error = n;
      else out.push_back(n.number);
    }
  });
  if (error) return *error;
  return out;
}

Criterion::Criterion(const Value& criterion) {
  op_ = "=";
  if (criterion.is_text()) {
    std::string_view view = criterion.text;
    if (view.starts_with("<=") || view.starts_with(">=") || view.starts_with("<>")) {
      op_ = view.substr(0, 2);
      view.remove_prefix(2);
    } else if (!view.empty() && (view[0] == '<' || view[0] == '>' || view[0] == '=')) {
      op_ = view.substr(0, 1);
      view.remove_prefix(1);
    }
    Value word = parse_bool(Value::of_text(std::string(base::utf8::trim(view))));
    if (auto n = text_number(view)) operand_ = Value::of_number(*n);
    else if (word.is_bool()) operand_ = word;
    else operand_ = Value::of_text(std::string(view));
  } else if (criterion.is_empty()) {
    // A criterion read from a blank cell is the number 0.
    operand_ = Value::of_number(0);
  } else {
    operand_ = criterion;
  }
  if (operand_.is_text()) {
    ascii_ = is_ascii(operand_.text);
    pattern_ = lower(operand_.text);
    if (!ascii_) wide_ = chars_of(pattern_);
    wildcard_ = pattern_.find_first_of("*?~") != std::string::npos;
    if (op_ != "=" && op_ != "<>") key_.emplace(operand_.text);
  }
}

bool Criterion::matches(const Value& value) const {
  bool equality = op_ == "=" || op_ == "<>";
  if (equality) {
    bool equal = false;
    if (value.is_error()) {
      // An error equals its own text: "#N/A" finds them, "<>#N/A" passes them over.
      equal = operand_.is_text() && lower(value.text) == pattern_;
    } else if (operand_.is_number()) {
      // A numeric text in the range counts as its number.
      if (value.is_number()) equal = numbers_equal(value.number, operand_.number);
      else if (value.is_text())
        if (auto n = text_number(value.text)) equal = numbers_equal(*n, operand_.number);
    } else if (operand_.is_bool()) {
      equal = value.is_bool() && value.boolean == operand_.boolean;
    } else if (operand_.text.empty()) {
      // "" and "=" match blanks; "<>" matches everything that is not blank.
      equal = value.is_empty() || (op_ == "=" && value.is_text() && value.text.empty());
    } else if (value.is_text()) {
      // One character is one byte when both are ASCII.
      if (ascii_ && is_ascii(value.text)) {
        const AsciiLower text{value.text};
        equal = wildcard_ ? wildcard_match(std::string_view(pattern_), text)
                          : text.size() == pattern_.size() &&
                                std::equal(pattern_.begin(), pattern_.end(), value.text.begin(),
                                           [](char p, char c) { return p == ascii_fold(c); });
      } else {
        equal = wildcard_match(ascii_ ? chars_of(pattern_) : wide_, chars_of(lower(value.text)));
      }
    }
    return op_ == "=" ? equal : !equal;
  }
  // Order comparisons hold between values of the operand's own kind only.
  if (value.kind != operand_.kind) return false;
  int order = key_ ? key_->order_of(value.text) : compare_order(value, operand_);
  if (op_ == "<") return order < 0;
  if (op_ == ">") return order > 0;
  if (op_ == "<=") return order <= 0;
  return order >= 0;
}

bool matches_criteria(const Value& value, const Value& criterion) { return Criterion(criterion).matches(value); }

std::optional<Value> call_function(std::string_view name, const std::vector<Operand>& args) {
  auto it = table().find(name);
  if (it == table().end()) return std::nullopt;
  const Entry& e = it->second;
  if (args.size() < e.min_args || args.size() > e.max_args) return std::nullopt;
  Result r = e.body(args);
  // No spreadsheet holds an infinity, a NaN or a negative zero.
  if (r && r->is_number()) {
    if (!std::isfinite(r->number)) return Value::error("#NUM!");
    if (r->number == 0) r->number = 0;
  }
  return r;
}

}  // namespace plexa::tools::office::formula
