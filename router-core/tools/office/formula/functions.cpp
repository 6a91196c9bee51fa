#include "tools/office/formula/functions.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>

namespace plexa::tools::office::formula {

namespace {

using Args = std::vector<Operand>;
using Result = std::optional<Value>;

std::vector<Value> all_values(const Args& args) {
  std::vector<Value> out;
  for (const auto& a : args) {
    if (a.is_range)
      out.insert(out.end(), a.range.begin(), a.range.end());
    else
      out.push_back(a.value);
  }
  return out;
}

Value number_of(const Operand& a) { return Value::scalar(a).to_number(); }

double sum_of(const std::vector<double>& ns) {
  double s = -0.0;
  for (double n : ns) s += n;
  return s;
}

// MIN and MAX pass over NaN while another number exists.
Value extreme(const std::vector<double>& ns, bool want_max) {
  if (ns.empty()) return Value::of_number(0);
  std::optional<double> best;
  for (double n : ns) {
    if (std::isnan(n)) continue;
    if (!best || (want_max ? n > *best : n < *best)) best = n;
  }
  return Value::of_number(best ? *best : std::nan(""));
}

Value median(std::vector<double> ns) {
  if (ns.empty()) return Value::error("#NUM!");
  // NaN sorts last so the ordering stays a strict weak one.
  std::sort(ns.begin(), ns.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  std::size_t n = ns.size();
  if (n % 2 == 1) return Value::of_number(ns[n / 2]);
  return Value::of_number((ns[n / 2 - 1] + ns[n / 2]) * 0.5);
}

Value logical(const Args& args, bool all) {
  bool any = false, every = true;
  for (const Value& v : all_values(args)) {
    if (v.is_empty()) continue;
    Value b = parse_bool(v);
    if (b.is_error()) return b;
    any = any || b.boolean;
    every = every && b.boolean;
  }
  return Value::of_bool(all ? every : any);
}

enum class RoundMode { Nearest, Up, Down };

Value round_with(const Args& args, RoundMode mode) {
  Value x = number_of(args[0]);
  if (x.is_error()) return x;
  Value d = number_of(args[1]);
  if (d.is_error()) return d;
  double digits = std::trunc(d.number);
  std::int32_t n = 0;
  if (!std::isnan(digits))
    n = static_cast<std::int32_t>(std::clamp(digits, double(std::numeric_limits<std::int32_t>::min()),
                                             double(std::numeric_limits<std::int32_t>::max())));
  double f = std::pow(10.0, double(n));
  double scaled = x.number * f;
  double g = mode == RoundMode::Nearest ? std::round(scaled)
             : mode == RoundMode::Up    ? (scaled >= 0 ? std::ceil(scaled) : std::floor(scaled))
                                        : std::trunc(scaled);
  return Value::of_number(g / f);
}

// SUMIF and AVERAGEIF.
Value conditional_sum(const Args& args, bool average) {
  std::vector<Value> criteria = args[0].into_values();
  Value criterion = Value::scalar(args[1]);
  std::vector<Value> sums = args.size() == 3 ? args[2].into_values() : criteria;
  double total = -0.0;
  std::size_t counted = 0;
  std::size_t n = std::min(criteria.size(), sums.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!sums[i].is_number() || !matches_criteria(criteria[i], criterion)) continue;
    total += sums[i].number;
    ++counted;
  }
  if (!average) return Value::of_number(total);
  if (counted == 0) return Value::error("#DIV/0!");
  return Value::of_number(total / double(counted));
}

double product_factor(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Number: return v.number;
    case Value::Kind::Text: return read_number(base::utf8::trim(v.text)).value_or(0);
    case Value::Kind::Bool: return v.boolean ? 1 : 0;
    default: return 0;
  }
}

Value sumproduct(const Args& args) {
  std::vector<std::vector<Value>> lists;
  for (const auto& a : args) lists.push_back(a.into_values());
  for (const auto& l : lists)
    if (l.size() != lists.front().size()) return kValueError;
  double total = -0.0;
  for (std::size_t i = 0; i < lists.front().size(); ++i) {
    double p = 1;
    for (const auto& l : lists) p *= product_factor(l[i]);
    total += p;
  }
  return Value::of_number(total);
}

// A function that works on the numbers of its arguments.
using NumberFn = std::function<Value(const std::vector<double>&)>;

struct Entry {
  std::size_t min_args, max_args;
  std::function<Value(const Args&)> body;
};

constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();

Entry numeric(NumberFn fn) {
  return {0, kAny, [fn = std::move(fn)](const Args& args) {
            auto ns = collect_numbers(args);
            if (auto* e = std::get_if<Value>(&ns)) return *e;
            return fn(std::get<std::vector<double>>(ns));
          }};
}

// A function of the number of its one argument.
Entry unary_number(double (*fn)(double)) {
  return {1, 1, [fn](const Args& args) {
            Value x = number_of(args[0]);
            if (x.is_error()) return x;
            return Value::of_number(fn(x.number));
          }};
}

const std::map<std::string_view, Entry>& table() {
  static const std::map<std::string_view, Entry> t = {
      {"IF",
       {2, 3,
        [](const Args& a) {
          Value c = parse_bool(Value::scalar(a[0]));
          if (c.is_error()) return c;
          if (c.boolean) return Value::scalar(a[1]);
          return a.size() == 3 ? Value::scalar(a[2]) : Value::of_bool(false);
        }}},
      {"IFERROR",
       {2, 2,
        [](const Args& a) {
          Value v = Value::scalar(a[0]);
          return v.is_error() ? Value::scalar(a[1]) : v;
        }}},
      {"AND", {0, kAny, [](const Args& a) { return logical(a, true); }}},
      {"OR", {0, kAny, [](const Args& a) { return logical(a, false); }}},
      {"NOT",
       {1, 1,
        [](const Args& a) {
          Value b = parse_bool(Value::scalar(a[0]));
          return b.is_error() ? b : Value::of_bool(!b.boolean);
        }}},
      {"SUM", numeric([](const std::vector<double>& ns) { return Value::of_number(sum_of(ns)); })},
      {"PRODUCT", numeric([](const std::vector<double>& ns) {
         double p = 1;
         for (double n : ns) p *= n;
         return Value::of_number(p);
       })},
      {"AVERAGE", numeric([](const std::vector<double>& ns) {
         if (ns.empty()) return Value::error("#DIV/0!");
         return Value::of_number(sum_of(ns) / double(ns.size()));
       })},
      {"MIN", numeric([](const std::vector<double>& ns) { return extreme(ns, false); })},
      {"MAX", numeric([](const std::vector<double>& ns) { return extreme(ns, true); })},
      {"MEDIAN", numeric([](const std::vector<double>& ns) { return median(ns); })},
      {"COUNT",
       {0, kAny,
        [](const Args& a) {
          auto vs = all_values(a);
          return Value::of_number(double(std::count_if(vs.begin(), vs.end(), [](const Value& v) { return v.is_number(); })));
        }}},
      {"COUNTA",
       {0, kAny,
        [](const Args& a) {
          auto vs = all_values(a);
          return Value::of_number(double(std::count_if(vs.begin(), vs.end(), [](const Value& v) { return !v.is_empty(); })));
        }}},
      {"ABS", unary_number([](double x) { return std::fabs(x); })},
      {"SQRT", unary_number([](double x) { return std::sqrt(x); })},
      {"ROUND", {2, 2, [](const Args& a) { return round_with(a, RoundMode::Nearest); }}},
      {"ROUNDUP", {2, 2, [](const Args& a) { return round_with(a, RoundMode::Up); }}},
      {"ROUNDDOWN", {2, 2, [](const Args& a) { return round_with(a, RoundMode::Down); }}},
      {"LEN",
       {1, 1,
        [](const Args& a) { return Value::of_number(double(base::utf8::char_count(Value::scalar(a[0]).to_text()))); }}},
      {"UPPER", {1, 1, [](const Args& a) { return Value::of_text(base::utf8::to_upper(Value::scalar(a[0]).to_text())); }}},
      {"LOWER", {1, 1, [](const Args& a) { return Value::of_text(base::utf8::to_lower(Value::scalar(a[0]).to_text())); }}},
      {"CONCAT",
       {0, kAny,
        [](const Args& a) {
          std::string out;
          for (const Value& v : all_values(a)) out += v.to_text();
          return Value::of_text(std::move(out));
        }}},
      {"COUNTIF",
       {2, 2,
        [](const Args& a) {
          Value criterion = Value::scalar(a[1]);
          double n = 0;
          for (const Value& v : a[0].into_values())
            if (matches_criteria(v, criterion)) ++n;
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
  for (const auto& a : args) {
    if (a.is_range) {
      for (const Value& v : a.range) {
        if (v.is_error()) return v;
        if (v.is_number()) out.push_back(v.number);
      }
    } else {
      Value n = a.value.to_number();
      if (n.is_error()) return n;
      out.push_back(n.number);
    }
  }
  return out;
}

bool matches_criteria(const Value& value, const Value& criterion) {
  std::string c = criterion.to_text();
  std::string_view view = c, op = "=";
  if (view.starts_with("<=") || view.starts_with(">=") || view.starts_with("<>")) {
    op = view.substr(0, 2);
    view.remove_prefix(2);
  } else if (!view.empty() && (view[0] == '<' || view[0] == '>' || view[0] == '=')) {
    op = view.substr(0, 1);
    view.remove_prefix(1);
  }
  Value operand;
  if (auto n = read_number(base::utf8::trim(view)))
    operand = Value::of_number(*n);
  else
    operand = Value::of_text(std::string(view));
  if (operand.is_number() && op != "<>" && (value.is_text() || value.is_empty() || value.is_error())) return false;
  Value r = compare_values(op, value, operand);
  return r.is_bool() && r.boolean;
}

std::optional<Value> call_function(std::string_view name, const std::vector<Operand>& args) {
  std::string_view key = name == "CONCATENATE" ? std::string_view("CONCAT") : name;
  auto it = table().find(key);
  if (it == table().end()) return std::nullopt;
  const Entry& e = it->second;
  if (args.size() < e.min_args || args.size() > e.max_args) return std::nullopt;
  return e.body(args);
}

}  // namespace plexa::tools::office::formula
