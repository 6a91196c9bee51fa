/*
 * Checks the text helpers with tables and single calls: UTF-8 decoding and cutting, base64,
 * generated ids and captured trace events. Expected strings are spelled as bytes where the exact
 * cut matters, so each EF BF BD in a decoding result stands for one U+FFFD.
 */
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/trace.hpp"
#include "base/utf8.hpp"

namespace plexa::base {
namespace {

// The number of replacements shows how bad bytes are grouped. E4 B8 is a good start of a character
// that was cut off and gives one; ED A0 80 gives three, because A0 may not follow ED and each byte
// then fails alone.
TEST(Utf8, LossyDecodingReplacesMaximalInvalidSubparts) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ascii", "abc", "abc"},
      {"valid multibyte", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"truncated 3-byte at end", "a\xE4\xB8", "a\xEF\xBF\xBD"},
      {"truncated then ascii", "\xE4\xB8z", "\xEF\xBF\xBDz"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated 4-byte", "\xF0\x9F\x98", "\xEF\xBF\xBD"},
      // Valid bytes are copied in runs, ASCII eight at a time: sequences on
      // and across the edges of those words and runs.
      {"invalid right after a word", "abcdefgh\xFFij", "abcdefgh\xEF\xBF\xBDij"},
      {"invalid ending the first word", "abcdefg\xFFhijklmnop", "abcdefg\xEF\xBF\xBDhijklmnop"},
      {"character across a word edge", "abcdefg\xC3\xA9xyzabcd", "abcdefg\xC3\xA9xyzabcd"},
      {"truncated after two words", "abcdefghijklmnop\xE2\x80", "abcdefghijklmnop\xEF\xBF\xBD"},
      {"invalid runs around a word", "\xFF\xFE" "abcdefgh\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD" "abcdefgh\xEF\xBF\xBD"},
      {"a valid run between invalid ones", "\x80\xC3\xA9z\xE4\xB8\xAD\xC0",
       "\xEF\xBF\xBD\xC3\xA9z\xE4\xB8\xAD\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8::decode_lossy(c.in), c.out);
    // Decoding leaves valid text as it is and changes any invalid byte, so comparing the two
    // columns gives the expected validity.
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out);
  }
}

TEST(Utf8, TrimAndSplitUseUnicodeWhiteSpace) {
  // U+3000 ideographic space and U+00A0 no-break space are White_Space.
  std::string s = "\xE3\x80\x80 \t a b\xC2\xA0" "c\n";
  // The no-break space between b and c is inside the text, so trim keeps it, while
  // split_white_space below cuts there and finds three pieces.
  EXPECT_EQ(utf8::trim(s), "a b\xC2\xA0" "c");
  auto parts = utf8::split_white_space(s);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "a");
  EXPECT_EQ(parts[2], "c");
  EXPECT_EQ(utf8::trim("   "), "");
  // U+200B zero width space is not White_Space.
  EXPECT_EQ(utf8::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
}

TEST(Utf8, CutsOnCharacterBoundaries) {
  std::string s = "a\xC3\xA9\xE4\xB8\xAD";  // a é 中: bytes 1, 2, 3
  EXPECT_EQ(utf8::truncate_bytes(s, 2), "a");
  EXPECT_EQ(utf8::truncate_bytes(s, 3), "a\xC3\xA9");
  // The last four bytes would begin at offset 2, inside é, so the cut moves forward to 3 and
  // leaves only three bytes.
  EXPECT_EQ(utf8::tail_bytes(s, 4), "\xE4\xB8\xAD");
  EXPECT_EQ(utf8::tail_bytes(s, 5), "\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(utf8::char_count(s), 3u);
  EXPECT_EQ(utf8::take_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8::take_chars(s, 9), s);
  // Offset 2 is the second byte of é, so the ceiling is 3; offset 5 is the last byte of 中, so the
  // floor is 3 too.
  EXPECT_EQ(utf8::ceil_char_boundary(s, 2), 3u);
  EXPECT_EQ(utf8::floor_char_boundary(s, 5), 3u);
}

TEST(Utf8, CaseMappingIsFullUnicode) {
  EXPECT_EQ(utf8::to_lower("ÀÉÎ Straße"), "àéî straße");
  // ß becomes two letters, so code must not count on case mapping keeping the length.
  EXPECT_EQ(utf8::to_upper("straße"), "STRASSE");
}

TEST(Base64, StandardAndUrlSafeForms) {
  struct Case {
    std::string raw, std_form, url_form;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xFB\xFF", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std_form);
    EXPECT_EQ(base64_encode(c.raw), c.std_form);
    EXPECT_EQ(base64url_encode(c.raw), c.url_form);
    EXPECT_EQ(*base64_decode(c.std_form), c.raw);
    EXPECT_EQ(*base64url_decode(c.url_form), c.raw);
  }
  // The standard form requires its padding, which the URL form above leaves out.
  EXPECT_FALSE(base64_decode("Zg").ok());
  EXPECT_FALSE(base64_decode("Z!==").ok());
  EXPECT_FALSE(base64_decode("Zh==").ok());  // non-zero trailing bits
}

TEST(Clock, IdsAreLetterPlusGrowingHex) {
  std::string a = make_id('c'), b = make_id('c');
  ASSERT_EQ(a[0], 'c');
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  EXPECT_NE(a, b);
  // Compared as numbers, because as text "ff" would sort after "100".
  EXPECT_LT(std::stoull(a.substr(1), nullptr, 16), std::stoull(b.substr(1), nullptr, 16));
  // A clock counting seconds since the epoch would give about a thousandth of this and fail.
  EXPECT_GT(now_ms(), 1'600'000'000'000);
  EXPECT_EQ(to_hex(255), "ff");
}

TEST(Trace, CaptureSeesWarnings) {
  // Must be in place before the warning, since a sink gets only what is emitted while it is
  // installed.
  trace::Capture cap;
  trace::warn("listing models failed: boom", {{"provider", "ollama"}});
  ASSERT_TRUE(cap.saw("listing models failed: "));
  EXPECT_EQ(cap.events().at(0).field("provider"), "ollama");
}

}  // namespace
}  // namespace plexa::base
