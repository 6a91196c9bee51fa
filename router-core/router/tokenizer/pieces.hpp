#pragma once
// Text on its way through the pipeline: pieces are byte ranges of one shared
// buffer, so splitting a long text costs no allocation per word. `first`
// marks the piece that starts at the very beginning of the input, which some
// pre-tokenizers treat differently.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/tokenizer/text.hpp"

namespace plexa::router::tokenizer {

struct Span {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  bool first = false;
};

struct Pieces {
  std::string buf;
  std::vector<Span> spans;

  void clear() {
    buf.clear();
    spans.clear();
  }
  std::string_view text(const Span& s) const { return std::string_view(buf).substr(s.begin, s.end - s.begin); }
  // Copies text in as a new piece; empty text adds nothing.
  void add(std::string_view text, bool first) {
    if (text.empty()) return;
    auto b = static_cast<std::uint32_t>(buf.size());
    buf.append(text);
    spans.push_back({b, static_cast<std::uint32_t>(buf.size()), first});
  }
};

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// What a split looks for: one character, a literal text, a character class
// or a regular expression. Every occurrence of a character or class is a
// match of its own.
class Pattern {
 public:
  using Predicate = bool (*)(char32_t);
  static Pattern of_char(char32_t c);
  static Pattern of_literal(std::string text);
  static Pattern of_class(Predicate p);
  static Pattern of_regex(std::shared_ptr<const Regex> re);

  void find(std::string_view text, Ranges& out) const;
  // A character or a class: every match is one character, matched by itself.
  bool matches_single_chars() const { return kind_ == Kind::Char || kind_ == Kind::Class; }
  // Whether c is a match (for a pattern that matches single characters).
  bool matches(char32_t c) const {
    return kind_ == Kind::Char ? c == ch_ : kind_ == Kind::Class ? pred_(c) : false;
  }

 private:
  enum class Kind { Char, Literal, Class, Regex } kind_ = Kind::Literal;
  char32_t ch_ = 0;
  std::string literal_;
  Predicate pred_ = nullptr;
  std::shared_ptr<const Regex> re_;
};

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Splits text at the matches of pattern and appends the resulting non-empty
// pieces to out. With invert the matches are what lies between them.
void split_text(std::string_view text, bool first, const Pattern& pattern, SplitBehavior behavior, bool invert,
                Pieces& out);

}  // namespace plexa::router::tokenizer
