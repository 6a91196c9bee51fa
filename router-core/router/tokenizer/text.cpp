/*
 * Encodes, classifies, lower-cases, normalizes and segments UTF-8 text, mostly on top of ICU. The
 * character tests answer ASCII with plain comparisons and ask ICU only about the rest.
 * Lower-casing, normalization and segmentation report no errors: when ICU fails, they fall back to
 * the unchanged text or to single characters. The grapheme iterator is kept per thread and the
 * byte alphabet is built once, so later calls skip that setup.
 */
#include "router/tokenizer/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <array>

namespace plexa::router::tokenizer {

// Picks the sequence length by value and does not check for surrogates or out-of-range values.
// U+00E9 takes the two-byte branch: 0xE9 >> 6 is 3, giving C3, and the low six bits give A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// The mask has one bit per general category, so a single AND tests a whole group of them.
std::int32_t category_mask(char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)); }

}  // namespace

bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return (category_mask(c) & U_GC_N_MASK) != 0;
}

bool is_alphanumeric(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower: "A" (0x41) becomes 0x61, while "@" and "["
  // become 0x60 and 0x7B, just outside the range.
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

bool is_punctuation(char32_t c) {
  // These ranges take in symbols such as "$" and "+", which are not in category P; beyond ASCII
  // the category alone decides.
  if (c < 0x80) return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                       (c >= 0x7B && c <= 0x7E);
  return (category_mask(c) & U_GC_P_MASK) != 0;
}

bool is_mark_nonspacing(char32_t c) { return c >= 0x80 && (category_mask(c) & U_GC_MN_MASK) != 0; }

bool is_mark(char32_t c) { return c >= 0x80 && (category_mask(c) & U_GC_M_MASK) != 0; }

bool is_other(char32_t c) {
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  return (category_mask(c) & U_GC_C_MASK) != 0;
}

// Not the same set as is_alphanumeric: marks, connector punctuation and join controls count here,
// but among numbers only decimal digits do. U+00BD (one half) is alphanumeric yet no word
// character.
bool is_word_char(char32_t c) {
  if (c < 0x80) return c == '_' || is_alphanumeric(c);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         (category_mask(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_JOIN_CONTROL);
}

int script_group(char32_t c) {
  // Must come before the script lookup, which reports this mark as Common rather than as kana.
  if (c == 0x30FC) return USCRIPT_HAN;
  if (c == ' ') return -1;
  UErrorCode ec = U_ZERO_ERROR;
  UScriptCode code = uscript_getScript(static_cast<UChar32>(c), &ec);
  if (U_FAILURE(ec)) return USCRIPT_UNKNOWN;
  if (code == USCRIPT_HIRAGANA || code == USCRIPT_KATAKANA) return USCRIPT_HAN;
  return code;
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  // One character at a time, as the reference maps characters one by one
  // (so no final-sigma context applies).
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode ec = U_ZERO_ERROR;
  int32_t n = u_strToLower(dst, 8, src, src_len, "", &ec);
  // A result longer than the buffer also counts as a failure, and the character is then kept as it
  // was.
  if (U_FAILURE(ec)) {
    append_utf8(out, c);
    return;
  }
  // The mapping can yield several characters, and U16_NEXT joins surrogate pairs: U+10428 arrives
  // as D801 DC28 and is written as one four-byte sequence.
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(dst, i, n, cp);
    append_utf8(out, static_cast<char32_t>(cp));
  }
}

std::string normalize_form(std::string_view s, NormalForm form) {
  bool ascii = true;
  for (unsigned char b : s) {
    if (b >= 0x80) {
      ascii = false;
      break;
    }
  }
  // ASCII is the same in all four forms, so ICU is not needed.
  if (ascii) return std::string(s);
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormalForm::NFC: n = icu::Normalizer2::getNFCInstance(ec); break;
    case NormalForm::NFD: n = icu::Normalizer2::getNFDInstance(ec); break;
    case NormalForm::NFKC: n = icu::Normalizer2::getNFKCInstance(ec); break;
    case NormalForm::NFKD: n = icu::Normalizer2::getNFKDInstance(ec); break;
  }
  if (U_FAILURE(ec) || n == nullptr) return std::string(s);
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, ec);
  // The sink may already have written part of the result, so the input is returned instead of out.
  if (U_FAILURE(ec)) return std::string(s);
  return out;
}

void graphemes(std::string_view s, std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
  out.clear();
  if (s.empty()) return;
  // A grapheme iterator is costly to open, so each thread keeps one.
  thread_local std::unique_ptr<icu::BreakIterator> iter;
  UErrorCode ec = U_ZERO_ERROR;
  if (!iter) {
    iter.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), ec));
    if (U_FAILURE(ec)) iter.reset();
  }
  UText* ut = nullptr;
  // Reading the UTF-8 in place makes the iterator's positions byte offsets into s, with no
  // conversion to UTF-16.
  if (iter) ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &ec);
  if (!iter || U_FAILURE(ec) || ut == nullptr) {
    // Without ICU's iterator every character stands alone.
    for (std::size_t i = 0; i < s.size();) {
      std::size_t b = i;
      next_cp(s, i);
      out.emplace_back(static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(i));
    }
    if (ut) utext_close(ut);
    return;
  }
  iter->setText(ut, ec);
  // Each boundary closes one range and opens the next, so the ranges cover s without gaps. "e",
  // U+0301, "x" has boundaries 0, 3 and 4, giving (0,3) and (3,4).
  std::int32_t prev = iter->first();
  for (std::int32_t pos = iter->next(); pos != icu::BreakIterator::DONE; pos = iter->next()) {
    out.emplace_back(static_cast<std::uint32_t>(prev), static_cast<std::uint32_t>(pos));
    prev = pos;
  }
  // Detach the iterator from the text before the text goes away.
  UText* empty = utext_openUTF8(nullptr, "", 0, &ec);
  // The iterator holds a shallow clone of the UText, still pointing at the caller's bytes. It must
  // be switched over before this call returns, since it outlives s; the literal stays valid for
  // good.
  iter->setText(empty, ec);
  utext_close(ut);
  utext_close(empty);
}

const std::string& byte_level_char(unsigned char b) {
  // Built on first use, with initialization guarded by the language; the returned references stay
  // valid until the program exits.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    char32_t next = 256;
    for (int i = 0; i < 256; ++i) {
      bool printable = (i >= 33 && i <= 126) || (i >= 161 && i <= 172) || (i >= 174 && i <= 255);
      // Bytes outside the ranges take code points from 256 up, in byte order, so no two bytes
      // share a character. Bytes 0 to 32 come first, so a space becomes 256 + 32 = 288 (U+0120);
      // the last one, 173, becomes 323.
      char32_t c = printable ? static_cast<char32_t>(i) : next++;
      append_utf8(t[i], c);
    }
    return t;
  }();
  return table[b];
}

}  // namespace plexa::router::tokenizer
