#pragma once
// The strict JSON text reader: one pass over the text into a flat tree of
// nodes that remembers where every value starts and ends, keeps object members
// in text order (duplicates included) and holds integers exactly (u64 / i64)
// and other numbers as f64. Its rules and messages are those of the JSON
// reader that the stored records were first written against, byte for byte:
// only space, tab, LF and CR are white space, nesting is limited to kMaxDepth,
// "-0" is a float, integers beyond u64 become floats, and every error names
// "line L column C" where the column is the count of bytes of that line up to
// and including the last byte consumed.
//
//   auto doc = PLEXA_TRY(json::parse(text));
//   for (auto [key, value] : doc.root().members()) ...
//
// Records are read with base/record.hpp, which uses this reader with positions.

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::base::json {

// The deepest nesting of arrays and objects accepted from any text. Copying,
// writing, comparing and reading an nlohmann value recurse once per level, so
// a deeper text from a server, a plugin, a file or the page is refused before
// a value is built from it. The record reader has always stopped here.
inline constexpr std::size_t kMaxDepth = 127;
// The error of a text nested deeper than kMaxDepth (parse_bounded).
inline constexpr std::string_view kTooDeep = "JSON nested more than 127 levels deep";

// Parses one JSON text from outside into an nlohmann value, by nlohmann's own
// rules and with its messages, refusing a text nested deeper than kMaxDepth
// with kTooDeep. The parse itself holds no recursion, so any text is safe to
// hand it; the value it gives is safe to copy and write.
Result<nlohmann::json> parse_bounded(std::string_view text);
// Whether an error (of parse_bounded, with any context) is the depth refusal.
bool is_too_deep(const Error& error);
// As parse_bounded, but a container deeper than kMaxDepth is read past and
// stands as one null, with `cut` set: for a message whose envelope must be
// answered even when its content cannot be taken.
Result<nlohmann::json> parse_cut(std::string_view text, bool& cut);

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object, Broken };

struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

// The reader's position after `index` bytes of `text` were consumed.
Position position_of_index(std::string_view text, std::size_t index);
// " at line L column C" for that position.
std::string position_suffix(std::string_view text, std::size_t index);

// The reader's syntax error kinds; message() gives their fixed texts.
enum class Syntax : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};
std::string_view message(Syntax code);

// A syntax error at a reader position (`index` as for position_of_index).
struct SyntaxError {
  Syntax code{};
  std::size_t index = 0;
  bool operator==(const SyntaxError&) const = default;
};

namespace detail {
// One value of the tree. Containers are followed by their children;
// `next` is the index just past the subtree. An object's children alternate
// key (a String node) and value.
struct Node {
  Kind kind = Kind::Null;
  std::uint8_t flags = 0;
  std::uint32_t start = 0;  // offset of the value's first byte
  std::uint32_t end = 0;    // offset just past its last byte
  std::uint32_t next = 0;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    std::uint32_t count;  // elements, or members of an object
  };
  Node() : u(0) {}
};
enum NodeFlags : std::uint8_t {
  kEscapes = 1,      // string holds a backslash
  kNonAscii = 2,     // string holds a byte >= 0x80
  kTruncated = 4,    // container cut short by the document's syntax error
  kOutOfRange = 8,   // number out of range; `u` holds the error index
};

// The reader's own checks, for readers that must agree with it exactly: the
// UTF-8 check of a string's text, and the float of a significand times ten to
// `exponent` (false when out of range), correctly rounded.
bool valid_utf8(std::string_view s);
bool decimal_to_f64(std::uint64_t sig, std::int32_t exponent, double& out);
// A hex digit's value, or -1.
int hex_value(unsigned char c);
// The character a one-letter escape (\" \\ \/ \b \f \n \r \t) stands for,
// or -1 when `e` is not one of them.
inline int simple_escape(unsigned char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}
}  // namespace detail

class Document;

// A view of one value of a Document (the document must outlive it).
class Value {
 public:
  Value() = default;
  Value(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}

  explicit operator bool() const { return doc_ != nullptr; }
  Kind kind() const { return node().kind; }
  bool is_null() const { return kind() == Kind::Null; }
  bool as_bool() const { return node().b; }
  std::uint64_t as_u64() const { return node().u; }
  std::int64_t as_i64() const { return node().i; }
  double as_f64() const { return node().f; }
  // Any number as a double.
  double number() const;

  // A string's text with escapes resolved (errors: the reader's, positioned).
  Result<std::string> text() const;
  // The value's bytes as they stand in the document.
  std::string_view raw() const;

  // Elements of an array, members of an object.
  std::size_t size() const { return node().count; }
  class Iterator;
  struct Member;
  class MemberIterator;
  template <class It>
  struct Range {
    It b, e;
    It begin() const { return b; }
    It end() const { return e; }
  };
  Range<Iterator> elements() const;
  Range<MemberIterator> members() const;
  // First member with this key (keys compared after resolving escapes).
  Value find(std::string_view key) const;

  std::size_t start() const { return node().start; }
  std::size_t end() const { return node().end; }
  Position start_position() const;  // of the first byte
  Position end_position() const;    // of the last byte

  const Document* document() const { return doc_; }
  std::uint32_t index() const { return index_; }
  const detail::Node& node() const;
  Value first_child() const { return Value(doc_, index_ + 1); }
  Value next_sibling() const { return Value(doc_, node().next); }

 private:
  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

class Value::Iterator {
 public:
  Iterator(Value v, std::size_t left) : v_(v), left_(left) {}
  Value operator*() const { return v_; }
  Iterator& operator++() {
    --left_;
    if (left_) v_ = v_.next_sibling();
    return *this;
  }
  bool operator==(const Iterator& o) const { return left_ == o.left_; }

 private:
  Value v_;
  std::size_t left_;
};

struct Value::Member {
  Value key;
  Value value;
};

class Value::MemberIterator {
 public:
  MemberIterator(Value k, std::size_t left) : k_(k), left_(left) {}
  Member operator*() const { return {k_, k_.next_sibling()}; }
  MemberIterator& operator++() {
    --left_;
    if (left_) k_ = k_.next_sibling().next_sibling();
    return *this;
  }
  bool operator==(const MemberIterator& o) const { return left_ == o.left_; }

 private:
  Value k_;
  std::size_t left_;
};

// A parsed text. The text is held by the document when it came from parse();
// documents from parse_partial() view the caller's text.
class Document {
 public:
  Document() = default;
  Value root() const { return Value(this, 0); }
  std::string_view text() const { return text_; }

  // The syntax error that stopped the reader, for partial documents: as the
  // reader reports it when it reads the value there, and when it skips it.
  const std::optional<SyntaxError>& error() const { return error_; }
  const std::optional<SyntaxError>& error_when_skipped() const { return skip_error_; }

  const std::vector<detail::Node>& nodes() const { return nodes_; }

 private:
  friend class Parser;
  friend Document parse_partial(std::string_view text, std::size_t start);
  friend Result<Document> parse(std::string_view text);
  std::shared_ptr<const std::string> owned_;
  std::string_view text_;
  std::vector<detail::Node> nodes_;
  std::optional<SyntaxError> error_;
  std::optional<SyntaxError> skip_error_;
};

// Parses one JSON text (white space around it allowed), as the reader does for
// an untyped value: every string is checked, the first error is returned with
// its position.
Result<Document> parse(std::string_view text);
// Parses into an nlohmann value: objects keep the last of duplicate keys,
// non-negative integers are unsigned, "-0" and other non-integers are doubles.
Result<nlohmann::json> parse_value(std::string_view text);

// Reads as far as the text is valid and stops at the first syntax error,
// keeping what was read: open containers are marked truncated, and a value
// that could not be read is a Broken node. Used by the record reader so that a
// record's own errors that come earlier in the text win over a syntax error
// after them. With start > 0, reads one value starting there and stops after
// it (no check for trailing characters).
Document parse_partial(std::string_view text, std::size_t start = 0);

// A string node's text as the reader returns it when it reads (rather than
// skips) the string: the checks of escaped surrogates and of UTF-8 that
// skipping leaves out. `out` receives the text; plain strings are returned as a
// view into the document without copying.
std::optional<SyntaxError> read_string(const Value& v, std::string& scratch, std::string_view& out);

// The untyped value of a subtree (strings read, objects keep the last of
// duplicate keys). Fails on the first error in text order.
std::optional<SyntaxError> to_nlohmann(const Value& v, nlohmann::json& out);

// The first error that reading (rather than skipping) the subtree meets:
// strings are read, numbers checked; includes the document's syntax error when
// the subtree is cut by it.
std::optional<SyntaxError> check_read(const Value& v);
// Same for skipping the subtree.
std::optional<SyntaxError> check_skip(const Value& v);

// Index of the first byte at or after `from` that is not white space.
std::size_t skip_white_space(std::string_view text, std::size_t from);

// Error text of a syntax error with its position.
std::string describe(std::string_view text, const SyntaxError& error);

}  // namespace plexa::base::json
