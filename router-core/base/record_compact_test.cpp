#include "base/record_compact.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::base::record {
namespace {

// What read_compact took must be what from_text gives, to the written text
// (so -0.0 and 0.0, or an integer and a float, also differ).
template <class T>
bool took_and_agrees(std::string_view text) {
  T fast{};
  const bool took = read_compact(text, fast);
  EXPECT_EQ(check_compact<T>(text), took) << text;
  auto strict = from_text<T>(text);
  auto stored = from_stored_text<T>(text);
  EXPECT_EQ(stored.ok(), strict.ok());
  if (stored.ok() && strict.ok()) {
    EXPECT_EQ(to_text(*stored), to_text(*strict));
  } else if (!stored.ok() && !strict.ok()) {
    EXPECT_EQ(stored.error().to_string(), strict.error().to_string());
  }
  if (!took) return false;
  EXPECT_TRUE(strict.ok()) << strict.error().to_string();
  if (strict.ok()) {
    EXPECT_TRUE(fast == *strict);
    EXPECT_EQ(to_text(fast), to_text(*strict));
  }
  return true;
}

enum class Kind { F64, F32, I64, U8, Json, Text };

bool check(Kind kind, std::string_view text) {
  switch (kind) {
    case Kind::F64: return took_and_agrees<std::vector<double>>(text);
    case Kind::F32: return took_and_agrees<std::vector<float>>(text);
    case Kind::I64: return took_and_agrees<std::vector<std::int64_t>>(text);
    case Kind::U8: return took_and_agrees<std::vector<std::uint8_t>>(text);
    case Kind::Json: return took_and_agrees<std::vector<nlohmann::json>>(text);
    case Kind::Text: return took_and_agrees<std::vector<std::string>>(text);
  }
  return false;
}

TEST(RecordCompact, TakesTheWritersFormsAndAgreesWithTheStrictReader) {
  struct Case {
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Kind::F64, "[0.0,-0.0,1.0,0.1,1e-7,1e20,0.0001,1.7976931348623157e308,5e-324,2.2250738585072014e-308]"},
      {Kind::F64, "[-1,0,18446744073709551615,-9223372036854775808,9007199254740993,123.456e-3,1E5]"},
      {Kind::F32, "[0.83,1.7,3.4028235e38,1e-45,-0.0,16777217,0.1]"},
      {Kind::I64, "[0,-1,9223372036854775807,-9223372036854775808]"},
      {Kind::U8, "[0,255]"},
      {Kind::Json, R"([null,true,false,0,-0,-0.0,1.5,"x",[],{},{"a":[1,{"b":null}],"a":2},[[[]]]])"},
      {Kind::Json, "[-9223372036854775808,18446744073709551615,1e308,-1e-320]"},
      {Kind::Text, R"(["","plain","\"\\\/\b\f\n\r\t","\u0000\u001f\u00e9\u20ac","é€😀","\u2028",")" "\x7f" R"("])"},
      {Kind::Text, "[\"a\u00e9b\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(check(c.kind, c.text));
  }
}

TEST(RecordCompact, DeclinesWhatItDoesNotFullyRecogniseAndTheStrictReaderDecides) {
  struct Case {
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Kind::F64, "[1.0 ]"},
      {Kind::F64, " [1.0]"},
      {Kind::F64, "[1.0]\n"},
      {Kind::F64, "[1e400]"},
      {Kind::F64, "[1e-400000]"},
      {Kind::F64, "[18446744073709551616]"},
      {Kind::F64, "[0.12345678901234567890123]"},
      {Kind::F64, "[01]"},
      {Kind::F64, "[1.]"},
      {Kind::F64, "[.5]"},
      {Kind::F64, "[1e]"},
      {Kind::F64, "[-]"},
      {Kind::F64, "[null]"},
      {Kind::F64, "[1,]"},
      {Kind::F64, "[1"},
      {Kind::I64, "[1.0]"},
      {Kind::I64, "[9223372036854775808]"},
      {Kind::I64, "[-0]"},
      {Kind::U8, "[256]"},
      {Kind::U8, "[-1]"},
      {Kind::Json, "[{\"a\":1 }]"},
      {Kind::Json, "[{\"a\"}]"},
      {Kind::Json, "[{1:2}]"},
      {Kind::Json, "[tru]"},
      {Kind::Text, R"(["\ud83d\ude00"])"},
      {Kind::Text, R"(["\ud83d"])"},
      {Kind::Text, R"(["\ude00"])"},
      {Kind::Text, R"(["\x"])"},
      {Kind::Text, R"(["\u12"])"},
      {Kind::Text, "[\"tab\there\"]"},
      {Kind::Text, "[\"\xff\"]"},
      {Kind::Text, "[\"\xc3\"]"},
      {Kind::Text, "[\"\xed\xa0\x80\"]"},
      {Kind::Text, "[\"\xc3\xa9\\u0041\xe2\x82\"]"},
      {Kind::Text, "[\"open"},
      {Kind::Text, "[5]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(check(c.kind, c.text));
  }
}

TEST(RecordCompact, NestingStopsWhereTheStrictReaderStops) {
  for (std::size_t depth : {json::kMaxDepth - 1, json::kMaxDepth, json::kMaxDepth + 1}) {
    SCOPED_TRACE(depth);
    // The list itself is one level; its element holds the rest.
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(check(Kind::Json, text), depth <= json::kMaxDepth);
  }
}

}  // namespace
}  // namespace plexa::base::record
