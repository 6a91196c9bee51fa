#pragma once
// The spans of a formula's text, for the tools that rewrite or compare a
// formula as text (the shape key, the form the file stores, the reader's
// removal of "_xlfn."): each needs to know which bytes are a string
// literal, a quoted sheet name, a name or reference, or a number, so that
// none of them rewrites the inside of a text or of a sheet's name. The
// grammar's own tokens (token.hpp) go further and read the references.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plexa::tools::office::formula {

struct Span {
  enum class Kind : std::uint8_t {
    Text,    // a string literal with its double quotes, "" inside for one
    Sheet,   // a quoted sheet name with its single quotes, '' inside for one
    Word,    // a name, a function's name, a reference or an unquoted sheet name
    Number,  // a number literal, its exponent included
    Other,   // one byte of anything else: an operator, a parenthesis, "!"
  };
  Kind kind = Kind::Other;
  std::size_t begin = 0, end = 0;  // offsets into the formula
  bool closed = true;              // Text, Sheet: the closing quote is there
  bool sheet_name = false;         // Word: a "!" follows, so it names a sheet
};

namespace lex_detail {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The bytes of a name, a reference or a number; every byte of a character
// beyond ASCII, which the grammar takes as a letter.
inline constexpr auto kWordBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[std::size_t(c)] = is_letter(char(c)) || is_digit(char(c)) || c == '$' || c == '_' || c == '.' || c >= 0x80;
  return table;
}();

}  // namespace lex_detail

inline bool is_word_byte(char c) { return lex_detail::kWordBytes[static_cast<unsigned char>(c)]; }

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  // The next span, false at the end of the text.
  bool next(Span& span) {
    using lex_detail::is_digit;
    const std::size_t n = s_.size();
    if (i_ >= n) return false;
    span = Span{};
    span.begin = i_;
    const char c = s_[i_];
    if (c == '"' || c == '\'') {
      span.kind = c == '"' ? Span::Kind::Text : Span::Kind::Sheet;
      std::size_t j = i_ + 1;
      span.closed = false;
      while (j < n) {
        if (s_[j++] != c) continue;
        if (j < n && s_[j] == c) {
          ++j;
          continue;
        }
        span.closed = true;
        break;
      }
      i_ = span.end = j;
      return true;
    }
    if (!is_word_byte(c)) {
      span.kind = Span::Kind::Other;
      i_ = span.end = i_ + 1;
      return true;
    }
    std::size_t j = i_ + 1;
    while (j < n && is_word_byte(s_[j])) ++j;
    if (is_digit(c) || c == '.') {
      span.kind = Span::Kind::Number;
      // 1.5E+3: the sign of an exponent and what follows it.
      if ((s_[j - 1] == 'e' || s_[j - 1] == 'E') && j + 1 < n && (s_[j] == '+' || s_[j] == '-') &&
          is_digit(s_[j + 1])) {
        j += 2;
        while (j < n && is_word_byte(s_[j])) ++j;
      }
    } else {
      span.kind = Span::Kind::Word;
      span.sheet_name = j < n && s_[j] == '!';
    }
    i_ = span.end = j;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace plexa::tools::office::formula
