/*
 * Reads JSON text in one pass into a flat array of nodes in document order, and lets values be
 * looked up, checked or converted from that array afterwards. Parsing stops at the first failure
 * but keeps what came before it: open containers are marked as truncated, unreadable values become
 * Broken nodes, and two errors are recorded, one for a caller that reads the value and one for a
 * caller that skips it. Surrogates, UTF-8 and number ranges are checked later, when a value is
 * read. A document views its text rather than owning it, except when parse attaches a copy.
 */
#include "base/json.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace plexa::base::json {

using detail::Node;

namespace detail {

// Gives -1 for a byte that is no hex digit, so callers must test the sign before they shift the
// result into a code unit.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace detail

namespace {

using detail::hex_value;

// 10^0 .. 10^22: the powers of ten that are exact doubles.
constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// These four are the whole of JSON's white space; isspace would also accept form feed and vertical
// tab, and it depends on the locale.
inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Decodes each sequence and checks the code point, because well-formed lead and continuation bytes
// alone do not make it valid. An empty string is valid.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    unsigned char c = *p;
    if (c < 0x80) { ++p; continue; }
    int len;
    std::uint32_t cp;
    // Two-byte sequences start at C2, since C0 and C1 could only encode values that fit in one
    // byte. For example C3 A9 gives 3, then (3 << 6) | 0x29, which is E9.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (e - p < len) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the last code point. E0 80 80 decodes to
    // 0, below 0x800; ED A0 80 gives D800, a surrogate; F4 90 80 80 gives 110000, one too many.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += len;
  }
  return true;
}

// Reads the string whose opening quote is at `quote`, as the reader does when
// it wants the text: escaped surrogates must pair, and the text must be UTF-8.
// On success `end` is the offset past the closing quote.
std::optional<SyntaxError> strict_string(std::string_view text, std::size_t quote, std::string& out,
                                         std::size_t* end_out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = quote + 1;
  // Marks the beginning of the plain run not yet copied. Runs are appended whole when an escape or
  // the closing quote is met, so it must be reset after each escape or text would be copied twice.
  std::size_t start = i;
  out.clear();
  // The index counts the bytes consumed up to and including the offending one, which is why most
  // errors below use the offset after it. At the end of the text it is the text's size.
  auto err = [](Syntax c, std::size_t idx) { return SyntaxError{c, idx}; };
  for (;;) {
    while (i < n && s[i] != '"' && s[i] != '\\' && s[i] >= 0x20) ++i;
    if (i == n) return err(Syntax::EofWhileParsingString, n);
    unsigned char c = s[i];
    if (c == '"') {
      out.append(text.substr(start, i - start));
      ++i;
      if (end_out) *end_out = i;
      // Checked once over the finished text, so the error points past the closing quote and not at
      // the bad byte. The end offset has already been stored by then.
      if (!valid_utf8(out)) return err(Syntax::InvalidUnicodeCodePoint, i);
      return std::nullopt;
    }
    if (c != '\\') return err(Syntax::ControlCharacterWhileParsingString, i + 1);
    out.append(text.substr(start, i - start));
    ++i;
    if (i == n) return err(Syntax::EofWhileParsingString, n);
    unsigned char e = s[i++];
    // A negative result means that the escape is not a single-character one, which leaves the
    // unicode form and invalid letters to the switch.
    if (int plain = detail::simple_escape(e); plain >= 0) {
      out += static_cast<char>(plain);
      start = i;
      continue;
    }
    switch (e) {
      case 'u': {
        auto hex4 = [&](std::uint32_t& v) -> std::optional<SyntaxError> {
          // With fewer than four bytes left this is an end-of-text error, even if one of those
          // bytes is no hex digit.
          if (i + 4 > n) return err(Syntax::EofWhileParsingString, n);
          v = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex_value(s[i]);
            ++i;
            if (h < 0) return err(Syntax::InvalidEscape, i);
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return std::nullopt;
        };
        std::uint32_t n1;
        if (auto r = hex4(n1)) return r;
        // A low surrogate cannot come first; it is only accepted as the second half of the pair
        // handled next.
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return err(Syntax::LoneLeadingSurrogateInHexEscape, i);
        // A high surrogate must be followed at once by a second unicode escape with a low one.
        // Each half gives ten bits: D83D and DE00 give 0x3D << 10 | 0x200, which is F600, and
        // adding 0x10000 gives 1F600.
        if (n1 >= 0xD800 && n1 <= 0xDBFF) {
          if (i == n) return err(Syntax::EofWhileParsingString, n);
          if (s[i] != '\\') return err(Syntax::UnexpectedEndOfHexEscape, i + 1);
          ++i;
          if (i == n) return err(Syntax::EofWhileParsingString, n);
          if (s[i] != 'u') return err(Syntax::UnexpectedEndOfHexEscape, i + 1);
          ++i;
          std::uint32_t n2;
          if (auto r = hex4(n2)) return r;
          if (n2 < 0xDC00 || n2 > 0xDFFF) return err(Syntax::LoneLeadingSurrogateInHexEscape, i);
          utf8::append(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        } else {
          utf8::append(out, n1);
        }
        break;
      }
      default:
        return err(Syntax::InvalidEscape, i);
    }
    start = i;
  }
}

}  // namespace

// The qualified name picks the file-local function. A plain call would find this function first
// and recurse without end.
bool detail::valid_utf8(std::string_view s) { return json::valid_utf8(s); }

// Computes sig times ten to the exponent, without a sign, which callers apply afterwards. It
// returns false for a value too large for a double, and then out is left untouched.
bool detail::decimal_to_f64(std::uint64_t sig, std::int32_t exponent, double& out) {
  // The nearest double. A significand below 2^53 and a power of ten up to
  // 1e22 are exact doubles, so one multiplication or division rounds once and
  // correctly; anything else goes through the standard library's correctly
  // rounded reading. (Scaling an already rounded significand by several
  // powers would move a written number by an ulp or two on every reading.)
  if (sig == 0) {
    out = 0.0;
    return true;
  }
  constexpr std::uint64_t kExactSignificand = std::uint64_t{1} << 53;
  // 2^53 itself is still exact, hence the inclusive comparison. For example 15 with exponent -1
  // becomes 15 / 10, which is 1.5; dividing matters because 0.1 is not an exact double.
  if (sig <= kExactSignificand && exponent >= -22 && exponent <= 22) {
    const double f = static_cast<double>(sig);
    out = exponent >= 0 ? f * kPow10[exponent] : f / kPow10[-exponent];
    return true;
  }
  char text[48];
  // 20 digits hold any 64-bit significand; the bound lets the compiler see
  // that the 'e' after them stays inside the buffer.
  char* end = std::to_chars(text, text + 24, sig).ptr;
  // The digit count decides below which way a result left the range. One digit with exponent -400
  // gives -399, so the value is tiny and becomes zero; with exponent 400 it gives 401 and is
  // refused. The sum is made in 64 bits, so extreme exponents do not overflow it.
  const std::int64_t digits = end - text;
  *end++ = 'e';
  // The longest text is 20 digits, the e and 11 characters of exponent, 32 in all, which fits the
  // buffer.
  end = std::to_chars(end, text + sizeof text, exponent).ptr;
  double f = 0;
  const auto [ptr, ec] = std::from_chars(text, end, f);
  if (ec == std::errc::result_out_of_range) {
    // Too small for a denormal reads as zero, as the scaling did; too large
    // for a double is out of range.
    if (digits + exponent <= 0) {
      out = 0.0;
      return true;
    }
    return false;
  }
  if (ec != std::errc() || ptr != end || std::isinf(f)) return false;
  out = f;
  return true;
}

// The returned views point at literals and stay valid for good. There is no default case, so a
// compiler that checks enum switches can point at a code added without its text.
std::string_view message(Syntax code) {
  switch (code) {
    case Syntax::EofWhileParsingList: return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
    case Syntax::EofWhileParsingString: return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
    case Syntax::ExpectedColon: return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent: return "expected ident";
    case Syntax::ExpectedSomeValue: return "expected value";
    case Syntax::InvalidEscape: return "invalid escape";
    case Syntax::InvalidNumber: return "invalid number";
    case Syntax::NumberOutOfRange: return "number out of range";
    case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString: return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma: return "trailing comma";
    case Syntax::TrailingCharacters: return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "";
}

Position position_of_index(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  std::size_t start_of_line = 0;
  for (std::size_t k = index; k > 0; --k) {
    if (text[k - 1] == '\n') {
      start_of_line = k;
      break;
    }
  }
  std::uint32_t line = 1;
  for (std::size_t k = 0; k < start_of_line; ++k)
    if (text[k] == '\n') ++line;
  return {line, static_cast<std::uint32_t>(index - start_of_line)};
}

std::string position_suffix(std::string_view text, std::size_t index) {
  Position p = position_of_index(text, index);
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

std::string describe(std::string_view text, const SyntaxError& error) {
  return std::string(message(error.code)) + position_suffix(text, error.index);
}

// Returns the text's size when nothing but white space is left, which is what callers compare
// with. A start beyond the size comes back unchanged, so it must not be larger.
std::size_t skip_white_space(std::string_view text, std::size_t from) {
  while (from < text.size() && is_ws(static_cast<unsigned char>(text[from]))) ++from;
  return from;
}

// The one-pass reader. It follows the skipping rules of the original reader
// (which accept what reading would also accept, except escaped surrogates,
// UTF-8 and number ranges, which are checked when a value is read) and records,
// at the first failure, both the message reading would give and the one
// skipping would give there.
class Parser {
 public:
  Parser(std::string_view text, Document& doc)
      : text_(text), s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), doc_(doc),
        nodes_(doc.nodes_) {}

  void run(std::size_t start, bool single) {
    // One node for eight bytes is an estimate to save reallocations, not a limit; the array still
    // grows when the text is denser.
    nodes_.reserve(16 + n_ / 8);
    run_inner(start, single);
    // Done once at the end, because the containers still open can be marked only while their
    // frames are on the stack.
    if (failed_) cut();
  }

 private:
  // Walks nested containers with an explicit stack instead of recursion. Opening a container just
  // pushes a frame, and the loop then fills whichever frame is on top until the stack is empty.
  // The flag after_value tells whether a comma or a first item may come next.
  void run_inner(std::size_t start, bool single) {
    i_ = skip_white_space(text_, start);
    // Even an empty text gets a node, a Broken one, so the document has a root that can be asked
    // for its error.
    if (i_ == n_) return broken(Syntax::EofWhileParsingValue, peek(), Syntax::EofWhileParsingValue, peek());
    if (!value()) return;
    while (!stack_.empty()) {
      // This reference dies when value() pushes another frame, so it is not used after element()
      // or member() has run.
      Frame& f = stack_.back();
      i_ = skip_white_space(text_, i_);
      if (!f.object) {
        if (!f.after_value) {
          // Right after the bracket, a missing rest is an unfinished list and adds no child. After
          // a comma, further down, it is a missing value and adds a Broken one.
          if (i_ == n_) return stop(Syntax::EofWhileParsingList, peek());
          if (s_[i_] == ']') { close(); continue; }
          if (!element()) return;
          continue;
        }
        if (i_ == n_) return stop(Syntax::EofWhileParsingList, peek());
        unsigned char c = s_[i_];
        if (c == ']') { close(); continue; }
        if (c != ',') return stop(Syntax::ExpectedListCommaOrEnd, peek());
        ++i_;
        i_ = skip_white_space(text_, i_);
        if (i_ == n_) { add_child(); return broken(Syntax::EofWhileParsingValue, peek(), Syntax::EofWhileParsingValue, peek()); }
        // Here the two messages part: for "[1,]" reading reports a trailing comma and skipping an
        // expected value, both at offset 4. The child is counted first because a Broken node is
        // about to stand for it.
        if (s_[i_] == ']') { add_child(); return broken(Syntax::TrailingComma, peek(), Syntax::ExpectedSomeValue, peek()); }
        if (!element()) return;
      } else {
        if (!f.after_value) {
          if (i_ == n_) return stop(Syntax::EofWhileParsingObject, peek());
          unsigned char c = s_[i_];
          if (c == '}') { close(); continue; }
          if (c != '"') { add_child(); return broken_key(Syntax::KeyMustBeAString, Syntax::KeyMustBeAString); }
          if (!member()) return;
          continue;
        }
        if (i_ == n_) return stop(Syntax::EofWhileParsingObject, peek());
        unsigned char c = s_[i_];
        if (c == '}') { close(); continue; }
        if (c != ',') return stop(Syntax::ExpectedObjectCommaOrEnd, peek());
        ++i_;
        i_ = skip_white_space(text_, i_);
        // Once a comma has been seen a member is due, so each failure from here on counts one and
        // pushes a Broken key and value for it.
        if (i_ == n_) { add_child(); return broken_key(Syntax::EofWhileParsingValue, Syntax::EofWhileParsingObject); }
        c = s_[i_];
        if (c == '}') { add_child(); return broken_key(Syntax::TrailingComma, Syntax::KeyMustBeAString); }
        if (c != '"') { add_child(); return broken_key(Syntax::KeyMustBeAString, Syntax::KeyMustBeAString); }
        if (!member()) return;
      }
    }
    // A single value may sit inside a longer text, so whatever follows it is left alone.
    if (single) return;
    i_ = skip_white_space(text_, i_);
    // By now the root is closed and complete, so this error shows in the document alone and not in
    // any node. That is why parse and parse_value look at the document's error after the walk has
    // succeeded.
    if (i_ != n_) stop(Syntax::TrailingCharacters, peek());
  }

  struct Frame {
    // An index and not a pointer, because the node array may move when it grows.
    std::uint32_t node;
    bool object;
    bool after_value;
  };

  // The position just past the next byte, in the same counting as the errors use, held at the
  // text's size when there is no next byte.
  std::size_t peek() const { return std::min(n_, i_ + 1); }

  // Takes the node's end from the current offset, so scalars are pushed after they have been
  // scanned, with their start remembered from before. The next index points right behind the node,
  // which is correct for a leaf; containers get theirs when they are closed or cut. Offsets are
  // kept in 32 bits, so the text has to stay below 4 GiB.
  std::uint32_t push(Kind kind, std::size_t start) {
    Node nd;
    nd.kind = kind;
    nd.start = static_cast<std::uint32_t>(start);
    nd.end = static_cast<std::uint32_t>(i_);
    nd.next = static_cast<std::uint32_t>(nodes_.size() + 1);
    nodes_.push_back(nd);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  // Must run before the child is parsed: a child that is itself a container becomes the top of the
  // stack, and the count would go to it. A member counts once although it takes two nodes.
  void add_child() {
    if (!stack_.empty()) ++nodes_[stack_.back().node].count;
  }

  // The first failure: remember both messages and cut every open container.
  void stop(Syntax read_code, std::size_t read_index, Syntax skip_code, std::size_t skip_index) {
    // Later calls are ignored, so the pair of errors describes the earliest failure.
    if (failed_) return;
    failed_ = true;
    doc_.error_ = SyntaxError{read_code, read_index};
    doc_.skip_error_ = SyntaxError{skip_code, skip_index};
  }
  void cut() {
    // For "[1,[2" both arrays are still open, so both are marked as truncated and end where
    // parsing stopped. Any container around a failure is therefore marked, which check_skip relies
    // on.
    for (const Frame& f : stack_) {
      Node& nd = nodes_[f.node];
      nd.flags |= detail::kTruncated;
      nd.end = static_cast<std::uint32_t>(i_);
      nd.next = static_cast<std::uint32_t>(nodes_.size());
    }
    stack_.clear();
  }
  void stop(Syntax code, std::size_t index) { stop(code, index, code, index); }

  // A value that could not be read stands in the tree as a Broken node.
  void broken(Syntax read_code, std::size_t read_index, Syntax skip_code, std::size_t skip_index,
              std::size_t start) {
    // The node covers the bytes from the start of the value up to where scanning stopped.
    push(Kind::Broken, start);
    stop(read_code, read_index, skip_code, skip_index);
  }
  void broken(Syntax read_code, std::size_t read_index, Syntax skip_code, std::size_t skip_index) {
    broken(read_code, read_index, skip_code, skip_index, i_);
  }
  // A member whose key could not be read: a Broken key and a Broken value.
  void broken_key(Syntax read_code, Syntax skip_code) {
    std::size_t at = peek();
    // Members are iterated as pairs of nodes, so a missing key still takes two nodes to keep the
    // pairs aligned.
    push(Kind::Broken, i_);
    broken(read_code, at, skip_code, at);
  }

  void close() {
    // Copied, since the frame is gone after the pop.
    Frame f = stack_.back();
    stack_.pop_back();
    ++i_;
    Node& nd = nodes_[f.node];
    nd.end = static_cast<std::uint32_t>(i_);
    // Points behind all descendants, so a sibling is reached in one step. For "[1,2]" the array is
    // node 0, its numbers are 1 and 2, and next becomes 3.
    nd.next = static_cast<std::uint32_t>(nodes_.size());
    if (!stack_.empty()) stack_.back().after_value = true;
  }

  bool element() {
    add_child();
    // Set before value() runs, because afterwards the top of the stack may be the child's frame.
    stack_.back().after_value = true;
    return value();
  }

  bool member() {
    add_child();
    Frame& f = stack_.back();
    f.after_value = true;
    // A failed key has already pushed its own Broken node, so just the value's node has to be
    // added.
    if (!string_value()) {
      push(Kind::Broken, i_);  // the member's missing value
      return false;
    }
    i_ = skip_white_space(text_, i_);
    // Before the colon the end of the text is an unfinished object; after it, a missing value.
    if (i_ == n_) { broken(Syntax::EofWhileParsingObject, peek(), Syntax::EofWhileParsingObject, peek()); return false; }
    if (s_[i_] != ':') { broken(Syntax::ExpectedColon, peek(), Syntax::ExpectedColon, peek()); return false; }
    ++i_;
    i_ = skip_white_space(text_, i_);
    if (i_ == n_) { broken(Syntax::EofWhileParsingValue, peek(), Syntax::EofWhileParsingValue, peek()); return false; }
    return value();
  }

  // Needs at least one byte left, which each caller has checked. True means that a scalar was
  // finished or a container was opened, not that the container is complete; false means that the
  // failure and its Broken node are already recorded.
  bool value() {
    const unsigned char c = s_[i_];
    switch (c) {
      case 'n': return literal("null", Kind::Null, false);
      case 't': return literal("true", Kind::Bool, true);
      case 'f': return literal("false", Kind::Bool, false);
      case '"': return string_value();
      case '[':
      case '{': {
        // The size of the stack is the number of containers open around this one. Checking it
        // before the push also limits how deep the recursive walk over the nodes can go.
        if (stack_.size() >= kMaxDepth) {
          broken(Syntax::RecursionLimitExceeded, peek(), Syntax::RecursionLimitExceeded, peek());
          return false;
        }
        std::uint32_t idx = push(c == '[' ? Kind::Array : Kind::Object, i_);
        ++i_;
        stack_.push_back({idx, c == '{', false});
        return true;
      }
      default:
        if (c == '-' || is_digit(c)) return number();
        broken(Syntax::ExpectedSomeValue, peek(), Syntax::ExpectedSomeValue, peek());
        return false;
    }
  }

  // The caller has matched the first letter, so the comparison starts at the second. "nul" ends
  // too early, while "nulx" fails at offset 4 with an expected ident. What follows a full word is
  // not looked at here, so "truex" fails later as trailing characters.
  bool literal(std::string_view word, Kind kind, bool b) {
    std::size_t start = i_;
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i_ == n_) {
        broken(Syntax::EofWhileParsingValue, i_, Syntax::EofWhileParsingValue, i_, start);
        return false;
      }
      if (s_[i_++] != static_cast<unsigned char>(word[k])) {
        broken(Syntax::ExpectedSomeIdent, i_, Syntax::ExpectedSomeIdent, i_, start);
        return false;
      }
    }
    nodes_[push(kind, start)].b = b;
    return true;
  }

  // Scans a string as skipping does; reading's extra checks come later.
  bool string_value() {
    const std::size_t start = i_;
    ++i_;
    // The flags let read_string decide without a second scan whether the text can be sliced as it
    // stands.
    std::uint8_t flags = 0;
    for (;;) {
      while (i_ < n_) {
        unsigned char c = s_[i_];
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c >= 0x80) flags |= detail::kNonAscii;
        ++i_;
      }
      if (i_ == n_) return string_failed(start, Syntax::EofWhileParsingString, n_);
      unsigned char c = s_[i_];
      if (c == '"') break;
      // The skipping error names the offset of the control character itself, while strict_string
      // reports one more for the same byte.
      if (c != '\\') return string_failed(start, Syntax::ControlCharacterWhileParsingString, i_);
      flags |= detail::kEscapes;
      ++i_;
      if (i_ == n_) return string_failed(start, Syntax::EofWhileParsingString, n_);
      unsigned char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        // Just the four digits are checked here. An unpaired surrogate passes and is reported when
        // the string is read.
        case 'u':
          if (i_ + 4 > n_) {
            // Moved to the end so that the Broken node covers the rest of the text.
            i_ = n_;
            return string_failed(start, Syntax::EofWhileParsingString, n_);
          }
          for (int k = 0; k < 4; ++k) {
            int h = hex_value(s_[i_]);
            ++i_;
            if (h < 0) return string_failed(start, Syntax::InvalidEscape, i_);
          }
          break;
        default:
          return string_failed(start, Syntax::InvalidEscape, i_);
      }
    }
    ++i_;
    // Pushed after the closing quote, so the node's range includes both quotes.
    std::uint32_t idx = push(Kind::String, start);
    nodes_[idx].flags = flags;
    return true;
  }

  bool string_failed(std::size_t start, Syntax skip_code, std::size_t skip_index) {
    // Reads the string again by the strict rules, because reading may fail earlier or with another
    // message. For an unclosed string made of a lone D800 escape and an x, skipping reports the
    // end of the text, but reading stops at the x. The skipping error serves for both when the
    // strict scan finds nothing.
    std::string scratch;
    auto read = strict_string(text_, start, scratch, nullptr);
    SyntaxError r = read ? *read : SyntaxError{skip_code, skip_index};
    broken(r.code, r.index, skip_code, skip_index, start);
    return false;
  }

  // Numbers follow the original reader exactly, including its float
  // arithmetic (the significand times or over a power of ten), so that values
  // compare equal to what it produced.
  bool number() {
    const std::size_t start = i_;
    bool positive = true;
    if (s_[i_] == '-') {
      ++i_;
      positive = false;
    }
    // After a lone minus at the end of the text, reading speaks of the end and skipping of an
    // invalid number.
    if (i_ == n_) return number_failed(start, Syntax::EofWhileParsingValue, i_, Syntax::InvalidNumber, i_);
    unsigned char c = s_[i_++];
    std::uint64_t sig = 0;
    if (c == '0') {
      // A leading zero must stand alone, so "01" is refused while "0", "0.5" and "0e1" go on.
      if (i_ < n_ && is_digit(s_[i_])) return number_failed(start, Syntax::InvalidNumber, peek());
    } else if (c >= '1' && c <= '9') {
      sig = c - '0';
      while (i_ < n_ && is_digit(s_[i_])) {
        std::uint64_t d = s_[i_] - '0';
        // The digit that no longer fits is not consumed here, so long_integer counts it along with
        // the rest.
        if (overflow_u64(sig, d)) return long_integer(start, positive, sig);
        ++i_;
        sig = sig * 10 + d;
      }
    } else {
      return number_failed(start, Syntax::InvalidNumber, i_);
    }
    if (i_ < n_ && s_[i_] == '.') return decimal(start, positive, sig, 0);
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) return exponent(start, positive, sig, 0);
    std::uint32_t idx = push(Kind::U64, start);
    if (positive) {
      nodes_[idx].u = sig;
    } else {
      // Negated as unsigned, which wraps without undefined behaviour. 5 becomes -5 and 2^63
      // becomes the smallest 64-bit integer. A result that is not negative means either zero or a
      // magnitude above 2^63, and both are kept as doubles, which preserves the sign of -0.
      std::int64_t neg = static_cast<std::int64_t>(0 - sig);
      if (neg >= 0) {
        nodes_[idx].kind = Kind::F64;
        nodes_[idx].f = -static_cast<double>(sig);
      } else {
        nodes_[idx].kind = Kind::I64;
        nodes_[idx].i = neg;
      }
    }
    return true;
  }

  // Tells whether a * 10 + b would pass the maximum, without computing it. The maximum ends in 5,
  // so 1844674407370955161 may be followed by 5 but not by 6.
  static bool overflow_u64(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t m = std::numeric_limits<std::uint64_t>::max();
    return a >= m / 10 && (a > m / 10 || b > m % 10);
  }

  bool number_failed(std::size_t start, Syntax read_code, std::size_t read_index, Syntax skip_code,
                     std::size_t skip_index) {
    broken(read_code, read_index, skip_code, skip_index, start);
    return false;
  }
  bool number_failed(std::size_t start, Syntax code, std::size_t index) {
    return number_failed(start, code, index, code, index);
  }

  // Drops the digits that do not fit and raises the exponent by one for each. 18446744073709551616
  // becomes 1844674407370955161 with exponent 1, and the value is a double from then on.
  bool long_integer(std::size_t start, bool positive, std::uint64_t sig) {
    std::int32_t exp = 0;
    while (i_ < n_ && is_digit(s_[i_])) {
      ++i_;
      ++exp;
    }
    if (i_ < n_ && s_[i_] == '.') return decimal(start, positive, sig, exp);
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) return exponent(start, positive, sig, exp);
    return finish_float(start, positive, sig, exp);
  }

  // Moves fraction digits into the significand and lowers the exponent for each: "12.5" becomes
  // 125 with exponent -1.
  bool decimal(std::size_t start, bool positive, std::uint64_t sig, std::int32_t exp_before) {
    ++i_;
    std::int32_t after = 0;
    while (i_ < n_ && is_digit(s_[i_])) {
      std::uint64_t d = s_[i_] - '0';
      // Further fraction digits are consumed but change neither the significand nor the exponent,
      // since they lie beyond the precision kept.
      if (overflow_u64(sig, d)) {
        while (i_ < n_ && is_digit(s_[i_])) ++i_;
        std::int32_t e = exp_before + after;
        if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) return exponent(start, positive, sig, e);
        return finish_float(start, positive, sig, e);
      }
      ++i_;
      sig = sig * 10 + d;
      --after;
    }
    // No digit came after the point, which JSON does not allow. An overflow on the first fraction
    // digit has returned above, so it is not mistaken for this case.
    if (after == 0) {
      if (i_ < n_) return number_failed(start, Syntax::InvalidNumber, peek());
      return number_failed(start, Syntax::EofWhileParsingValue, peek(), Syntax::InvalidNumber, peek());
    }
    std::int32_t e = exp_before + after;
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) return exponent(start, positive, sig, e);
    return finish_float(start, positive, sig, e);
  }

  // Combines the written exponent with the one that the digits already brought: "12.5e3" arrives
  // as 125 with -1 and leaves with 2, which is 12500.
  bool exponent(std::size_t start, bool positive, std::uint64_t sig, std::int32_t starting) {
    ++i_;
    bool positive_exp = true;
    if (i_ < n_ && s_[i_] == '+') {
      ++i_;
    } else if (i_ < n_ && s_[i_] == '-') {
      ++i_;
      positive_exp = false;
    }
    if (i_ == n_) return number_failed(start, Syntax::EofWhileParsingValue, i_, Syntax::InvalidNumber, i_);
    unsigned char c = s_[i_++];
    if (!is_digit(c)) return number_failed(start, Syntax::InvalidNumber, i_);
    std::int32_t exp = c - '0';
    while (i_ < n_ && is_digit(s_[i_])) {
      ++i_;
      std::int32_t d = s_[i_ - 1] - '0';
      constexpr std::int32_t m = std::numeric_limits<std::int32_t>::max();
      // The exponent itself no longer fits in 32 bits. With a zero significand or a negative
      // exponent the value is zero and keeps its sign; otherwise it is out of range.
      if (exp >= m / 10 && (exp > m / 10 || d > m % 10)) {
        // The error points at the digit that went too far, while the remaining digits are consumed
        // so that parsing goes on after the whole number.
        std::size_t at = i_;
        while (i_ < n_ && is_digit(s_[i_])) ++i_;
        if (sig != 0 && positive_exp) return out_of_range(start, at);
        std::uint32_t idx = push(Kind::F64, start);
        nodes_[idx].f = positive ? 0.0 : -0.0;
        return true;
      }
      exp = exp * 10 + d;
    }
    // Added in 64 bits and then clamped, as two 32-bit values may sum to more than 32 bits hold.
    std::int64_t fe = positive_exp ? std::int64_t(starting) + exp : std::int64_t(starting) - exp;
    fe = std::clamp<std::int64_t>(fe, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    return finish_float(start, positive, sig, static_cast<std::int32_t>(fe));
  }

  bool finish_float(std::size_t start, bool positive, std::uint64_t sig, std::int32_t exponent) {
    double f = 0;
    // The node is pushed after the conversion, because out_of_range pushes one of its own and a
    // number must take exactly one.
    if (!detail::decimal_to_f64(sig, exponent, f)) return out_of_range(start, i_);
    std::uint32_t idx = push(Kind::F64, start);
    nodes_[idx].f = positive ? f : -f;
    return true;
  }

  // Out of range is an error only when the number is read, not when skipped.
  bool out_of_range(std::size_t start, std::size_t at) {
    std::uint32_t idx = push(Kind::F64, start);
    nodes_[idx].flags |= detail::kOutOfRange;
    // The number's field holds the error's offset here and not a value, so the flag must be looked
    // at before the node is read as a number.
    nodes_[idx].u = at;
    return true;
  }

  std::string_view text_;
  // The same bytes as the text, seen as unsigned, so that comparisons with 0x20 and 0x80 work for
  // bytes above 7F.
  const unsigned char* s_;
  std::size_t n_;
  // The next unread byte. It equals the size at the end of the text, which has to be ruled out
  // before each access.
  std::size_t i_ = 0;
  Document& doc_;
  std::vector<Node>& nodes_;
  std::vector<Frame> stack_;
  bool failed_ = false;
};

// The text is not copied, so it must outlive the document and all values taken from it. A start
// above zero also means that a single value is wanted and the rest is ignored, while a start of
// zero requires the value to be the whole text.
Document parse_partial(std::string_view text, std::size_t start) {
  Document doc;
  doc.text_ = text;
  Parser(text, doc).run(start, start > 0);
  return doc;
}

const Node& Value::node() const { return doc_->nodes()[index_]; }

// Widens integers to double, so those above 2^53 may be rounded; other kinds than numbers give 0.
double Value::number() const {
  switch (kind()) {
    case Kind::U64: return static_cast<double>(as_u64());
    case Kind::I64: return static_cast<double>(as_i64());
    case Kind::F64: return as_f64();
    default: return 0;
  }
}

// The exact source slice, with quotes and escapes as written. For a truncated container it reaches
// to where parsing stopped.
std::string_view Value::raw() const { return doc_->text().substr(start(), end() - start()); }

// One is added because positions count consumed bytes, so the first character of the text is at
// column 1. The end offset already lies past the last byte and needs no such step.
Position Value::start_position() const { return position_of_index(doc_->text(), start() + 1); }
Position Value::end_position() const { return position_of_index(doc_->text(), end()); }

// Other kinds get a count of zero and so an empty range, which lets callers loop without checking
// the kind first. Iteration is by number of children, so a truncated array yields what was read
// before the cut.
Value::Range<Value::Iterator> Value::elements() const {
  std::size_t n = kind() == Kind::Array ? size() : 0;
  return {Iterator(first_child(), n), Iterator(first_child(), 0)};
}

Value::Range<Value::MemberIterator> Value::members() const {
  std::size_t n = kind() == Kind::Object ? size() : 0;
  return {MemberIterator(first_child(), n), MemberIterator(first_child(), 0)};
}

// The view in out points either into the document's text or into scratch, so it lasts until
// scratch is used again or the text goes away. The node must be a String or a Broken one; other
// kinds are not checked for here.
std::optional<SyntaxError> read_string(const Value& v, std::string& scratch, std::string_view& out) {
  const Node& nd = v.node();
  if (nd.kind == Kind::Broken) return v.document()->error();
  std::string_view text = v.document()->text();
  if (!(nd.flags & detail::kEscapes)) {
    // Without escapes the text between the quotes is the value. For a node from 0 to 4 holding
    // "ab" in quotes, this takes 2 bytes from offset 1.
    out = text.substr(nd.start + 1, nd.end - nd.start - 2);
    if ((nd.flags & detail::kNonAscii) && !valid_utf8(out)) return SyntaxError{Syntax::InvalidUnicodeCodePoint, nd.end};
    return std::nullopt;
  }
  if (auto e = strict_string(text, nd.start, scratch, nullptr)) return e;
  out = scratch;
  return std::nullopt;
}

Result<std::string> Value::text() const {
  std::string scratch;
  std::string_view out;
  if (auto e = read_string(*this, scratch, out)) return Error(describe(doc_->text(), *e));
  // Copied, because the view may point into the local scratch.
  return std::string(out);
}

// Compares decoded names in document order and returns the first match, so a duplicate key gives
// the earlier value here, while BuildJson keeps the later one. Keys that cannot be read are passed
// over without an error.
Value Value::find(std::string_view key) const {
  std::string scratch;
  for (auto [k, v] : members()) {
    std::string_view name;
    if (k.kind() == Kind::String && !read_string(k, scratch, name) && name == key) return v;
  }
  return Value();
}

namespace {

// Looks at this node alone. For a container that is enough, as any failure within it has marked it
// as truncated.
std::optional<SyntaxError> cut_error(const Value& v) {
  const Node& nd = v.node();
  if (nd.kind == Kind::Broken || (nd.flags & detail::kTruncated)) return v.document()->error();
  return std::nullopt;
}

template <class Build>
std::optional<SyntaxError> walk(const Value& v, Build&& build) {
  // Visits a value in document order and hands its content to the builder, stopping at the first
  // error. The builder supplies the target for each child, so the same walk can check or convert.
  const Node& nd = v.node();
  switch (nd.kind) {
    case Kind::Broken: return v.document()->error();
    case Kind::String: {
      std::string scratch;
      std::string_view s;
      if (auto e = read_string(v, scratch, s)) return e;
      build.string(s);
      return std::nullopt;
    }
    case Kind::F64:
      if (nd.flags & detail::kOutOfRange) return SyntaxError{Syntax::NumberOutOfRange, static_cast<std::size_t>(nd.u)};
      build.scalar(v);
      return std::nullopt;
    case Kind::Array: {
      build.begin_array();
      // Children come before the container's own cut mark, so an earlier child that cannot be
      // read, such as a string with an unpaired surrogate, is reported rather than the later
      // syntax error.
      for (Value e : v.elements()) {
        if (auto r = walk(e, build.child())) return r;
        build.end_child();
      }
      if (auto r = cut_error(v)) return r;
      return std::nullopt;
    }
    case Kind::Object: {
      build.begin_object();
      std::string scratch;
      for (auto [k, val] : v.members()) {
        if (k.kind() == Kind::Broken) return v.document()->error();
        std::string_view key;
        if (auto r = read_string(k, scratch, key)) return r;
        // The key may point into scratch, which the next member overwrites, so a builder that
        // wants to keep it has to copy it.
        if (auto r = walk(val, build.member(key))) return r;
        build.end_child();
      }
      if (auto r = cut_error(v)) return r;
      return std::nullopt;
    }
    default:
      build.scalar(v);
      return std::nullopt;
  }
}

// Takes all content and drops it, so the walk is left with just its checks. It returns itself for
// children because it holds no state.
struct CheckOnly {
  void string(std::string_view) {}
  void scalar(const Value&) {}
  void begin_array() {}
  void begin_object() {}
  CheckOnly& child() { return *this; }
  CheckOnly& member(std::string_view) { return *this; }
  void end_child() {}
};

// Each builder holds a reference to the one slot it fills. The slot exists before the child's walk
// begins, as a null placeholder.
struct BuildJson {
  nlohmann::json& out;
  void string(std::string_view s) { out = std::string(s); }
  void scalar(const Value& v) {
    switch (v.kind()) {
      case Kind::Null: out = nullptr; break;
      case Kind::Bool: out = v.as_bool(); break;
      case Kind::U64: out = v.as_u64(); break;
      case Kind::I64: out = v.as_i64(); break;
      case Kind::F64: out = v.as_f64(); break;
      default: break;
    }
  }
  void begin_array() { out = nlohmann::json::array(); }
  void begin_object() { out = nlohmann::json::object(); }
  BuildJson child() {
    out.push_back(nullptr);
    // The reference stays valid for as long as it is needed: the child is finished before the next
    // push_back, which could move the array's elements.
    return BuildJson{out.back()};
  }
  BuildJson member(std::string_view key) {
    nlohmann::json& slot = out[std::string(key)];
    slot = nullptr;  // a later duplicate replaces an earlier one
    return BuildJson{slot};
  }
  void end_child() {}
};

}  // namespace

// On an error out keeps whatever was built up to that point, so callers should not use it then.
// Characters after the root are not reported here; parse_value does that from the document.
std::optional<SyntaxError> to_nlohmann(const Value& v, nlohmann::json& out) {
  return walk(v, BuildJson{out});
}

std::optional<SyntaxError> check_read(const Value& v) { return walk(v, CheckOnly{}); }

// Accepts what skipping would accept, so a string with an unpaired surrogate or a number out of
// range inside the value is no error here.
std::optional<SyntaxError> check_skip(const Value& v) {
  if (cut_error(v)) return v.document()->error_when_skipped();
  return std::nullopt;
}

Result<Document> parse(std::string_view text) {
  Document doc;
  // The document must view the copy and not the caller's text, so the copy is made before parsing.
  // Being shared, the string stays at its address when the document is moved.
  auto owned = std::make_shared<const std::string>(text);
  doc = parse_partial(*owned);
  // The walk goes first because a reading error inside the root lies before any trailing
  // characters. For "1 2" the walk succeeds, and the document's error then names column 3.
  if (auto e = check_read(doc.root())) return Error(describe(*owned, *e));
  if (doc.error()) return Error(describe(*owned, *doc.error()));
  doc.owned_ = std::move(owned);
  return doc;
}

Result<nlohmann::json> parse_value(std::string_view text) {
  // No copy of the text is needed, since the document lives no longer than this call and the
  // result holds strings of its own.
  Document doc = parse_partial(text);
  nlohmann::json out;
  if (auto e = to_nlohmann(doc.root(), out)) return Error(describe(text, *e));
  if (doc.error()) return Error(describe(text, *doc.error()));
  return out;
}

}  // namespace plexa::base::json
