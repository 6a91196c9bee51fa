#include "tools/office/formula/grammar.hpp"

#include "tools/office/formula/evaluator.hpp"
#include "tools/office/formula/functions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace plexa::tools::office::formula {

namespace {

const Token kEnd{};

struct Nest {
  int& depth;
  explicit Nest(Parser& p) : depth(p.evaluator.nesting()) { ++depth; }
  ~Nest() { --depth; }
  bool too_deep() const { return depth > kMaxNesting; }
};

bool is_op(const Token& t, std::string_view op) { return t.kind == Token::Kind::Op && t.text == op; }

Value finish_arithmetic(double r) {
  if (std::isinf(r) || std::isnan(r)) return Value::error("#NUM!");
  return Value::of_number(r == 0 ? 0.0 : r);  // no negative zero in a sheet
}

Value arithmetic(char op, const Value& a, const Value& b) {
  Value x = a.to_number();
  if (x.is_error()) return x;
  Value y = b.to_number();
  if (y.is_error()) return y;
  switch (op) {
    case '+': return finish_arithmetic(x.number + y.number);
    case '-': return finish_arithmetic(x.number - y.number);
    case '*': return finish_arithmetic(x.number * y.number);
    case '/':
      if (y.number == 0) return Value::error("#DIV/0!");
      return finish_arithmetic(x.number / y.number);
    default:
      // 0^0 has no value and 0 to a negative power divides by zero.
      if (x.number == 0 && y.number == 0) return Value::error("#NUM!");
      if (x.number == 0 && y.number < 0) return Value::error("#DIV/0!");
      return finish_arithmetic(std::pow(x.number, y.number));
  }
}

// A sum or difference that is only the binary residue of two operands equal
// at 15 digits (0.1+0.2-0.3): spreadsheets show 0 when it ends the formula.
// Operands that differ within 15 digits keep their difference, however
// small beside them (300000000000001-300000000000000 is 1).
bool residue(std::string_view op, const Value& a, const Value& b, const Value& r) {
  if (!r.is_number() || r.number == 0) return false;
  Value x = a.to_number(), y = b.to_number();
  if (!numbers_equal(x.number, op == "-" ? y.number : -y.number)) return false;
  double scale = std::max(std::fabs(x.number), std::fabs(y.number));
  return std::fabs(r.number) < scale * 0x1p-48;
}

// One left-associative level: operand (op operand)*. An operator over a
// rectangle of several cells works cell by cell in a spreadsheet, which is
// not computed here: the formula is left to the spreadsheet program.
// Every return gives `left` itself (emptied for no value), so that the
// operand is built in the caller's place instead of moved up each level.
template <class Next>
Parsed binary_level(Parser& p, Next next, Level level) {
  Parsed left = next(p);
  if (!left) return left;
  const auto ops = level_ops(level);
  for (;;) {
    const Token& t = p.peek();
    if (t.kind != Token::Kind::Op) return left;
    std::string_view op;
    for (auto o : ops)
      if (t.text == o) op = o;
    if (op.empty()) return left;
    p.take();
    if (left->is_multi()) {
      left.reset();
      return left;
    }
    Value a = Value::scalar(*left);
    Parsed right = next(p);
    if (!right || right->is_multi()) {
      left.reset();
      return left;
    }
    left = combine(level, op, a, Value::scalar(*right));
  }
}

}  // namespace

const Token& Parser::peek(std::size_t ahead) const {
  return next + ahead < tokens.size() ? tokens[next + ahead] : kEnd;
}

const Token& Parser::take() {
  if (next >= tokens.size()) return kEnd;
  return tokens[next++];
}

std::span<const std::string_view> level_ops(Level level) {
  static constexpr std::string_view kComparison[] = {"=", "<", ">", "<=", ">=", "<>"};
  static constexpr std::string_view kConcatenation[] = {"&"};
  static constexpr std::string_view kAdditive[] = {"+", "-"};
  static constexpr std::string_view kMultiplicative[] = {"*", "/"};
  static constexpr std::string_view kPower[] = {"^"};
  switch (level) {
    case Level::Comparison: return kComparison;
    case Level::Concatenation: return kConcatenation;
    case Level::Additive: return kAdditive;
    case Level::Multiplicative: return kMultiplicative;
    case Level::Power: return kPower;
  }
  return {};
}

Operand combine(Level level, std::string_view op, const Value& a, const Value& b) {
  switch (level) {
    case Level::Comparison: return Operand(compare_values(op, a, b));
    case Level::Concatenation:
      if (a.is_error()) return Operand(a);
      if (b.is_error()) return Operand(b);
      return Operand(Value::of_text(a.to_text() + b.to_text()));
    case Level::Additive: {
      Operand out(arithmetic(op[0], a, b));
      out.near_zero = residue(op, a, b, out.value);
      return out;
    }
    // Spreadsheets take powers from left to right: 2^3^2 is 64.
    case Level::Multiplicative:
    case Level::Power: return Operand(arithmetic(op[0], a, b));
  }
  return Operand(kValueError);
}

Operand negate(const Value& v) { return Operand(arithmetic('-', Value::of_number(0), v)); }

Operand percent(const Value& v) { return Operand(arithmetic('/', v, Value::of_number(100))); }

Parsed finish_call(Evaluator& evaluator, const std::string& sheet, std::string_view name, std::vector<Operand>& args) {
  std::string_view bare = name;
  while (bare.starts_with("_XLFN.")) bare.remove_prefix(6);
  // Only the aggregates read through a run of sheets.
  static constexpr std::string_view kThroughSheets[] = {"SUM", "AVERAGE", "COUNT", "COUNTA", "MAX", "MIN", "PRODUCT"};
  for (const auto& a : args)
    if (a.three_d && std::find(std::begin(kThroughSheets), std::end(kThroughSheets), bare) == std::end(kThroughSheets))
      return std::nullopt;
  // The sum range of SUMIF and AVERAGEIF has the criteria range's shape from
  // its own first cell, whatever size it is written with.
  if ((bare == "SUMIF" || bare == "AVERAGEIF") && args.size() == 3 && args[0].is_ref && args[2].is_ref) {
    const Operand& c = args[0];
    Operand& s = args[2];
    std::uint64_t rows = std::uint64_t(c.row1) - c.row0, cols = std::uint64_t(c.col1) - c.col0;
    if (s.row1 - s.row0 != rows || std::uint64_t(s.col1) - s.col0 != cols) {
      Token t;
      t.kind = Token::Kind::Ref;
      t.sheet = s.sheet;
      t.start = {s.row0, s.col0};
      if (s.row0 + rows > 0xFFFFFFFFull || s.col0 + cols >= 16384) return std::nullopt;
      t.end = {std::uint32_t(s.row0 + rows), std::uint16_t(s.col0 + cols)};
      Parsed resized = evaluator.resolve(sheet, t, t.start, t.end);
      if (!resized) return std::nullopt;
      s = std::move(*resized);
    }
  }
  auto v = call_function(bare, args);
  if (!v) return std::nullopt;
  return Parsed(std::in_place, std::move(*v));
}

Parsed comparison(Parser& p) {
  Nest nest(p);
  if (nest.too_deep()) return std::nullopt;
  return binary_level(p, concatenation, Level::Comparison);
}

Parsed concatenation(Parser& p) { return binary_level(p, additive, Level::Concatenation); }

Parsed additive(Parser& p) { return binary_level(p, multiplicative, Level::Additive); }

Parsed multiplicative(Parser& p) { return binary_level(p, power, Level::Multiplicative); }

Parsed power(Parser& p) { return binary_level(p, primary, Level::Power); }

namespace {

Parsed function_call(Parser& p, const std::string& name) {
  p.take();  // "("
  std::vector<Operand> args;
  args.reserve(4);  // most calls take few arguments; one allocation, no moves
  if (p.peek().kind == Token::Kind::RParen) {
    p.take();
  } else {
    for (;;) {
      Parsed arg = comparison(p);
      if (!arg) return std::nullopt;
      args.push_back(std::move(*arg));
      const Token& t = p.take();
      if (t.kind == Token::Kind::RParen) break;
      if (t.kind != Token::Kind::Separator) return std::nullopt;
    }
  }
  return finish_call(p.evaluator, p.sheet, name, args);
}

Parsed primary_body(Parser& p) {
  const Token& t = p.take();
  switch (t.kind) {
    case Token::Kind::Number: return Parsed(std::in_place, Value::of_number(t.number));
    case Token::Kind::Text: return Parsed(std::in_place, Value::of_text(t.text));
    case Token::Kind::Ref: return p.evaluator.resolve(p.sheet, t, t.start, t.end);
    case Token::Kind::Name:
      if (p.peek().kind == Token::Kind::LParen) return function_call(p, t.text);
      if (t.text == "TRUE") return Operand(Value::of_bool(true));
      if (t.text == "FALSE") return Operand(Value::of_bool(false));
      return std::nullopt;
    case Token::Kind::LParen: {
      Parsed inner = comparison(p);
      if (!inner || p.take().kind != Token::Kind::RParen) return std::nullopt;
      return inner;
    }
    default: return std::nullopt;
  }
}

}  // namespace

namespace {

// A primary and its percent signs; every return gives `out` itself, so that
// the operand is built in the caller's place.
Parsed with_percent(Parser& p) {
  Parsed out = primary_body(p);
  if (!out) return out;
  while (is_op(p.peek(), "%")) {
    p.take();
    if (out->is_multi()) {
      out.reset();
      return out;
    }
    out = percent(Value::scalar(*out));
  }
  return out;
}

}  // namespace

Parsed primary(Parser& p) {
  Nest nest(p);
  if (nest.too_deep()) return std::nullopt;
  if (is_op(p.peek(), "-")) {
    p.take();
    Parsed inner = primary(p);
    if (!inner || inner->is_multi()) return std::nullopt;
    return negate(Value::scalar(*inner));
  }
  if (is_op(p.peek(), "+")) {
    p.take();
    return primary(p);
  }
  return with_percent(p);
}

std::optional<Value> evaluate_formula(std::string_view text, const std::string& sheet, Evaluator& evaluator) {
  auto tokens = tokenize(text);
  if (!tokens) return std::nullopt;
  Parser p{std::move(*tokens), sheet, evaluator};
  // A text of a date form not known here leaves the value to the program.
  const std::uint64_t unsure = unsure_readings();
  Parsed result = comparison(p);
  if (unsure_readings() != unsure || p.next != p.tokens.size()) return std::nullopt;
  return formula_value(result);
}

std::optional<Value> formula_value(const Parsed& result) {
  if (!result || result->is_multi()) return std::nullopt;
  if (result->near_zero) return Value::of_number(0);
  Value v = Value::scalar(*result);
  // A formula that reads a blank cell shows 0.
  if (v.is_empty()) return Value::of_number(0);
  return v;
}

}  // namespace plexa::tools::office::formula
