#pragma once
// Character-level helpers the tokenizer pipeline shares: UTF-8 stepping,
// the Unicode properties its components test, normalization forms, grapheme
// clusters, the byte-level alphabet and Oniguruma patterns. Character tests
// follow the definitions of the reference tokenizers library so that ids
// come out the same (for example White_Space for "whitespace", N* for
// "numeric").

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

typedef struct re_pattern_buffer OnigRegexType;

namespace plexa::router::tokenizer {

// Length of the UTF-8 sequence that starts with byte b (1 for stray bytes,
// which valid input never holds).
inline std::size_t utf8_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// Decodes the character at s[i] of valid UTF-8 and advances i past it.
inline char32_t next_cp(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t n = utf8_len(b0);
  if (i + n > s.size()) n = s.size() - i;
  char32_t c = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

// Start of the character that ends at byte end (end > 0).
inline std::size_t prev_cp_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

void append_utf8(std::string& out, char32_t c);

// Rust's char::is_whitespace: the White_Space property.
bool is_whitespace(char32_t c);
// Rust's char::is_alphanumeric: Alphabetic or a number (N*).
bool is_alphanumeric(char32_t c);
// Rust's char::is_numeric: general category N*.
bool is_numeric(char32_t c);
// ASCII punctuation or general category P*.
bool is_punctuation(char32_t c);
// General category Mn.
bool is_mark_nonspacing(char32_t c);
// General category M*.
bool is_mark(char32_t c);
// General category C* (control, format, unassigned, private use, surrogate).
bool is_other(char32_t c);
// A word character as regular expressions see it (\w, Unicode).
bool is_word_char(char32_t c);
// The script of c as the UnicodeScripts pre-tokenizer groups them: kana and
// the prolonged sound mark count as Han, and a plain space (-1) belongs to
// every script.
int script_group(char32_t c);
// Appends the full lower-case mapping of one character.
void append_lower(std::string& out, char32_t c);

enum class NormalForm { NFC, NFD, NFKC, NFKD };
// Normalizes UTF-8 text; already-normalized text is returned unchanged.
std::string normalize_form(std::string_view s, NormalForm form);

// Byte ranges of the extended grapheme clusters of s, in order.
void graphemes(std::string_view s, std::vector<std::pair<std::uint32_t, std::uint32_t>>& out);

// The byte-level alphabet: every byte is shown as one printable character.
const std::string& byte_level_char(unsigned char b);

// An Oniguruma pattern in the library's default syntax over UTF-8, searched
// the way the reference's find_iter does (an empty match right after the
// previous match is skipped by one character).
class Regex {
 public:
  static base::Result<std::shared_ptr<const Regex>> compile(std::string_view pattern);
  // Appends every match of text as (begin, end) byte offsets.
  void find_all(std::string_view text, std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) const;
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

 private:
  Regex() = default;
  OnigRegexType* reg_ = nullptr;
};

}  // namespace plexa::router::tokenizer
