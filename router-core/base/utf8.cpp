/*
 * Walks UTF-8 bytes by hand to decode, cut and count, and leaves character properties and case
 * mapping to ICU. valid_length_at is the strict check behind is_valid and decode_lossy, while
 * next_char expects valid input and serves the white space helpers. Functions that return views
 * copy nothing, so a result lives only as long as the caller's text.
 */
#include "base/utf8.hpp"

#include <cstring>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace plexa::base::utf8 {

// The lead byte sets both the length and the range of the second byte. That range rules out
// overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4); later bytes take 80 to
// BF. The caller must keep i below s.size().
std::size_t valid_length_at(std::string_view s, std::size_t i, std::size_t& prefix) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // At least one byte, so decode_lossy moves forward on every failure.
  prefix = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    // Grows only after a byte has fitted: E4 B8 followed by z ends with 2, ED A0 with 1.
    prefix = k + 1;
  }
  return need;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

namespace {

std::string map_case(std::string_view s, bool lower) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (lower) u.toLower(icu::Locale::getRoot());
  else u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// Picks the length from the lead byte and joins the low six bits of each following byte: C3 A9
// gives (3 << 6) | 0x29 = 0xE9. Continuation bytes are not checked, and i must be below s.size().
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  char32_t c = b(i);
  if (c < 0x80) { i += 1; return c; }
  if (c < 0xE0 && i + 1 < s.size()) { char32_t r = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F); i += 2; return r; }
  if (c < 0xF0 && i + 2 < s.size()) {
    char32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return r;
  }
  if (i + 3 < s.size()) {
    char32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    i += 4;
    return r;
  }
  // The lead byte wants more bytes than are left; jumping to the end lets the callers' loops
  // finish.
  i = s.size();
  return 0xFFFD;
}

// The reverse of next_char: 0xE9 is written as C3 A9.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    // next_char advances only j, so on a break i still points at the first character to keep.
    if (!is_white_space(next_char(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Goes back to the start of the last character, so that E3 80 80 is tested whole as U+3000 and
    // not by its last byte.
    std::size_t start = floor_char_boundary(s, end - 1);
    std::size_t j = start;
    if (!is_white_space(next_char(s, j))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  // While start is npos no piece is open, so a run of white space adds no empty pieces.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t j = i;
    bool ws = is_white_space(next_char(s, j));
    if (ws) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i = j;
  }
  // Text that does not end in white space leaves its last piece open.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool is_valid(std::string_view s) {
  std::size_t i = 0, prefix = 0;
  while (i < s.size()) {
    // Most text is ASCII: eight bytes without a high bit at a time.
    std::uint64_t word;
    // memcpy allows a read at any alignment. The mask tests the top bit of all eight bytes, so
    // byte order does not matter.
    if (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    std::size_t n = valid_length_at(s, i, prefix);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid bytes are copied a run at a time, from `run` up to the next
  // invalid sequence (or the end), never a character at a time.
  std::size_t i = 0, run = 0, prefix = 0;
  while (i < bytes.size()) {
    std::uint64_t word;
    if (i + 8 <= bytes.size() &&
        (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    const std::size_t n = valid_length_at(bytes, i, prefix);
    if (n > 0) {
      i += n;
      continue;
    }
    // For a, 80, b this copies "a", adds one U+FFFD, and starts the next run at b.
    out.append(bytes.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    i += prefix;
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  // Both ends count as boundaries, an offset past the end does not, and s[i] below stays in range.
  if (i == 0 || i >= s.size()) return i <= s.size();
  // Continuation bytes have the form 10xxxxxx; any other byte starts a character.
  return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  while (i > 0 && !is_char_boundary(s, i)) --i;
  return i;
}

std::size_t ceil_char_boundary(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  while (i < s.size() && !is_char_boundary(s, i)) ++i;
  return i;
}

std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

std::string_view tail_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Rounds up, because rounding down would take in more than max_bytes.
  return s.substr(ceil_char_boundary(s, s.size() - max_bytes));
}

// Counts the bytes that start a character, which equals the number of characters only for valid
// text.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts where the character after the nth begins, so the nth keeps all its bytes; n = 0 gives
      // an empty view.
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::string to_lower(std::string_view s) { return map_case(s, true); }
std::string to_upper(std::string_view s) { return map_case(s, false); }

}  // namespace plexa::base::utf8
