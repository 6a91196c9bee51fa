#include "tools/office/formula/shape.hpp"

#include "tools/office/formula/evaluator.hpp"
#include "tools/office/formula/lex.hpp"

#include <algorithm>

namespace plexa::tools::office::formula {

namespace {

// The last row of a sheet, counted from 0.
constexpr std::int64_t kLastRow = 1048575;
// Stands for a run of row digits in a key; a text holding it gets no key.
constexpr char kMark = '\x01';

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Walks a formula: `digits` gets each run of digits straight after a letter
// in a name or reference (a row, when the letters are a column), and
// `verbatim` the text between such runs; texts, sheets' names and numbers
// pass whole. False for a text that holds kMark or a run of digits with a
// leading zero or more than nine digits.
template <class Verbatim, class Digits>
bool scan(std::string_view text, Verbatim&& verbatim, Digits&& digits) {
  if (text.find(kMark) != std::string_view::npos) return false;
  std::size_t kept = 0;  // the text before it is handed on
  Lexer lexer(text);
  for (Span span; lexer.next(span);) {
    if (span.kind != Span::Kind::Word || span.sheet_name) continue;
    for (std::size_t k = span.begin + 1; k < span.end; ++k) {
      if (!is_digit(text[k]) || !is_letter(text[k - 1])) continue;
      std::size_t stop = k;
      while (stop < span.end && is_digit(text[stop])) ++stop;
      if (text[k] == '0' || stop - k > 9) return false;
      std::int64_t value = 0;
      for (std::size_t d = k; d < stop; ++d) value = value * 10 + (text[d] - '0');
      verbatim(text.substr(kept, k - kept));
      digits(value);
      kept = k = stop;
    }
  }
  verbatim(text.substr(kept));
  return true;
}

const Token kEnd{};

bool is_op(const Token& t, std::string_view op) { return t.kind == Token::Kind::Op && t.text == op; }

// Reads the tokens into nodes as the grammar reads them, counting the
// grammar's levels (a comparison and a primary each open one) where a
// reference or a call is resolved. Anything the grammar would refuse
// as written gives nothing.
class Builder {
 public:
  Builder(Shape& shape, const std::vector<std::pair<bool, bool>>& relative) : s_(shape), relative_(relative) {}

  std::optional<std::uint32_t> formula() {
    Built root = comparison(0);
    if (!root || next_ != s_.tokens.size()) return std::nullopt;
    return root;
  }

 private:
  using Built = std::optional<std::uint32_t>;
  using Node = Shape::Node;

  const Token& peek() const { return next_ < s_.tokens.size() ? s_.tokens[next_] : kEnd; }
  const Token& take() { return next_ < s_.tokens.size() ? s_.tokens[next_++] : kEnd; }
  std::uint32_t add(Node node) {
    s_.nodes.push_back(std::move(node));
    return std::uint32_t(s_.nodes.size() - 1);
  }
  void open(int depth) { s_.depth = std::max(s_.depth, depth); }

  Built comparison(int outer) {
    const int depth = outer + 1;
    open(depth);
    return level(Level::Comparison, depth);
  }

  Built level(Level at, int depth) {
    auto next = [&]() -> Built {
      return at == Level::Power ? primary(depth) : level(Level(std::uint8_t(at) + 1), depth);
    };
    Built left = next();
    if (!left) return left;
    Node chain;
    chain.kind = Node::Kind::Chain;
    chain.level = at;
    chain.kids.push_back(*left);
    const auto ops = level_ops(at);
    for (;;) {
      const Token& t = peek();
      if (t.kind != Token::Kind::Op) break;
      std::string_view op;
      for (auto o : ops)
        if (t.text == o) op = o;
      if (op.empty()) break;
      take();
      Built right = next();
      if (!right) return std::nullopt;
      chain.ops.push_back(op);
      chain.kids.push_back(*right);
    }
    if (chain.ops.empty()) return left;
    return add(std::move(chain));
  }

  Built primary(int outer) {
    const int depth = outer + 1;
    open(depth);
    if (is_op(peek(), "-")) {
      take();
      Built inner = primary(depth);
      if (!inner) return inner;
      Node n;
      n.kind = Node::Kind::Negate;
      n.kids.push_back(*inner);
      return add(std::move(n));
    }
    if (is_op(peek(), "+")) {
      take();
      return primary(depth);
    }
    Built out = body(depth);
    if (!out) return out;
    std::uint32_t times = 0;
    while (is_op(peek(), "%")) {
      take();
      ++times;
    }
    if (times == 0) return out;
    Node n;
    n.kind = Node::Kind::Percent;
    n.times = times;
    n.kids.push_back(*out);
    return add(std::move(n));
  }

  Built body(int depth) {
    const std::size_t at = next_;
    const Token& t = take();
    Node n;
    switch (t.kind) {
      case Token::Kind::Number:
        n.literal = Value::of_number(t.number);
        return add(std::move(n));
      case Token::Kind::Text:
        n.literal = Value::of_text(t.text);
        return add(std::move(n));
      case Token::Kind::Ref:
        n.kind = Node::Kind::Ref;
        n.token = std::uint32_t(at);
        n.depth = depth;
        n.start_relative = relative_[at].first;
        n.end_relative = relative_[at].second;
        return add(std::move(n));
      case Token::Kind::Name:
        if (peek().kind == Token::Kind::LParen) return call(depth, t.text);
        if (t.text == "TRUE" || t.text == "FALSE") {
          n.literal = Value::of_bool(t.text == "TRUE");
          return add(std::move(n));
        }
        return std::nullopt;
      case Token::Kind::LParen: {
        Built inner = comparison(depth);
        if (!inner || take().kind != Token::Kind::RParen) return std::nullopt;
        return inner;
      }
      default: return std::nullopt;
    }
  }

  Built call(int depth, const std::string& name) {
    take();  // "("
    Node n;
    n.kind = Node::Kind::Call;
    n.name = name;
    n.depth = depth;
    if (peek().kind == Token::Kind::RParen) {
      take();
    } else {
      for (;;) {
        Built arg = comparison(depth);
        if (!arg) return std::nullopt;
        n.kids.push_back(*arg);
        const Token& t = take();
        if (t.kind == Token::Kind::RParen) break;
        if (t.kind != Token::Kind::Separator) return std::nullopt;
      }
    }
    return add(std::move(n));
  }

  Shape& s_;
  const std::vector<std::pair<bool, bool>>& relative_;
  std::size_t next_ = 0;
};

// One evaluation of a shape at a row: the grammar's steps in the grammar's
// order, with the grammar's count of open levels wherever a cell is read.
struct Run {
  const Shape& shape;
  Evaluator& evaluator;
  const std::string& sheet;
  std::int64_t delta;  // the row less the shape's own
  int base;            // levels open when the formula began

  // Each kind is evaluated by a call of its own, which returns its one
  // result, so that the result is built in the caller's place.
  Parsed eval(std::uint32_t at) {
    const Shape::Node& n = shape.nodes[at];
    switch (n.kind) {
      case Shape::Node::Kind::Literal: return Parsed(std::in_place, n.literal);
      case Shape::Node::Kind::Ref: return ref(n);
      case Shape::Node::Kind::Chain: return chain(n);
      case Shape::Node::Kind::Negate: return negated(n);
      case Shape::Node::Kind::Percent: return percents(n);
      case Shape::Node::Kind::Call: return call(n);
    }
    return std::nullopt;
  }

  Parsed ref(const Shape::Node& n) {
    const Token& t = shape.tokens[n.token];
    CellPos start = t.start, end = t.end;
    if (n.start_relative) start.row = std::uint32_t(start.row + delta);
    if (n.end_relative) end.row = std::uint32_t(end.row + delta);
    int& nesting = evaluator.nesting();
    nesting = base + n.depth;
    Parsed out = evaluator.resolve(sheet, t, start, end);
    nesting = base;
    return out;
  }

  Parsed chain(const Shape::Node& n) {
    Parsed left = eval(n.kids[0]);
    if (!left) return left;
    for (std::size_t i = 1; i < n.kids.size(); ++i) {
      if (left->is_multi()) {
        left.reset();
        return left;
      }
      Value a = Value::scalar(*left);
      Parsed right = eval(n.kids[i]);
      if (!right || right->is_multi()) {
        left.reset();
        return left;
      }
      left = combine(n.level, n.ops[i - 1], a, Value::scalar(*right));
    }
    return left;
  }

  Parsed negated(const Shape::Node& n) {
    Parsed out = eval(n.kids[0]);
    if (!out) return out;
    if (out->is_multi()) {
      out.reset();
      return out;
    }
    out = negate(Value::scalar(*out));
    return out;
  }

  Parsed percents(const Shape::Node& n) {
    Parsed out = eval(n.kids[0]);
    if (!out) return out;
    for (std::uint32_t i = 0; i < n.times; ++i) {
      if (out->is_multi()) {
        out.reset();
        return out;
      }
      out = percent(Value::scalar(*out));
    }
    return out;
  }

  Parsed call(const Shape::Node& n) {
    std::vector<Operand> args;
    args.reserve(4);
    for (std::uint32_t kid : n.kids) {
      Parsed arg = eval(kid);
      if (!arg) return std::nullopt;
      args.push_back(std::move(*arg));
    }
    int& nesting = evaluator.nesting();
    nesting = base + n.depth;
    Parsed out = finish_call(evaluator, sheet, n.name, args);
    nesting = base;
    return out;
  }
};

}  // namespace

bool shape_key(std::string_view text, std::uint32_t row, std::string& key) {
  key.clear();
  key.reserve(text.size() + 32);
  return scan(
      text, [&](std::string_view piece) { key.append(piece); },
      [&](std::int64_t value) {
        const std::int64_t offset = value - std::int64_t(row);
        key += kMark;
        key.append(reinterpret_cast<const char*>(&offset), sizeof offset);
      });
}

std::unique_ptr<Shape> read_shape(std::string_view text, std::uint32_t row) {
  auto tokens = tokenize(text);
  if (!tokens) return nullptr;
  // The same formula a row further down tells which rows move with it: a
  // relative row is one more there, an absolute one the same, and every
  // other token must be the same.
  std::string moved;
  if (!scan(
          text, [&](std::string_view piece) { moved.append(piece); },
          [&](std::int64_t value) { moved += std::to_string(value + 1); }))
    return nullptr;
  auto below = tokenize(moved);
  if (!below || below->size() != tokens->size()) return nullptr;
  auto shape = std::make_unique<Shape>();
  shape->row = row;
  shape->low = kLastRow + 1;
  shape->high = -1;
  std::vector<std::pair<bool, bool>> relative(tokens->size());
  auto follows = [&](std::uint32_t here, std::uint32_t there, bool& moves) {
    moves = there != here;
    if (moves) {
      if (std::uint64_t(there) != std::uint64_t(here) + 1) return false;
      shape->low = std::min<std::int64_t>(shape->low, here);
      shape->high = std::max<std::int64_t>(shape->high, here);
    }
    return true;
  };
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    const Token& a = (*tokens)[i];
    const Token& b = (*below)[i];
    if (a.kind != b.kind || a.number != b.number || a.text != b.text || a.sheet != b.sheet ||
        a.last_sheet != b.last_sheet || a.start.col != b.start.col || a.end.col != b.end.col)
      return nullptr;
    if (!follows(a.start.row, b.start.row, relative[i].first) || !follows(a.end.row, b.end.row, relative[i].second))
      return nullptr;
  }
  shape->tokens = std::move(*tokens);
  auto root = Builder(*shape, relative).formula();
  if (!root) return nullptr;
  shape->root = *root;
  return shape;
}

std::optional<Value> evaluate_shape(const Shape& shape, std::uint32_t row, std::string_view text,
                                    const std::string& sheet, Evaluator& evaluator) {
  const std::int64_t delta = std::int64_t(row) - std::int64_t(shape.row);
  const int base = evaluator.nesting();
  // A row moved past the sheet's edge is no reference, and a formula that
  // would open more levels than the grammar allows is refused part way:
  // the grammar reads such a text itself.
  if ((shape.low <= shape.high && (shape.low + delta < 0 || shape.high + delta > kLastRow)) ||
      base + shape.depth > kMaxNesting)
    return evaluate_formula(text, sheet, evaluator);
  const std::uint64_t unsure = unsure_readings();
  Parsed result = Run{shape, evaluator, sheet, delta, base}.eval(shape.root);
  if (unsure_readings() != unsure) return std::nullopt;
  return formula_value(result);
}

}  // namespace plexa::tools::office::formula
