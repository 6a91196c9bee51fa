/*
 * Holds the JSON reader and writer to tables of exact texts, values and error messages. The same
 * input often goes through two entry points, such as `parse_value` and `parse`, or `format_f64`
 * and `write_f64`, so that they cannot drift apart. Depth tests build their input with `nested`
 * and `nested_objects` and probe both sides of the 127-level bound. Other tests send values
 * through writer and reader together and demand identical bits or text, so a change to one side
 * alone can fail them.
 */
#include "base/json.hpp"
#include "base/json_write.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <limits>
#include <string>

namespace {

using namespace plexa::base;

// The innermost array is empty, so `depth` is exactly the number of levels: `nested(2)` is `[[]]`.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParse, SyntaxErrorsCarryTheReadersPositions) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({1:1})", "key must be a string at line 1 column 2"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ea", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e999999999999", "number out of range at line 1 column 12"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12x4")", "invalid escape at line 1 column 6"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"{\n\"a\":\n}", "expected value at line 3 column 1"},
      {"[\r\n  1,\r\n  x]", "expected value at line 3 column 3"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {"[" + nested(127) + "]", "recursion limit exceeded at line 1 column 128"},
      // The first error in text order wins, also a string's read-only checks.
      {R"(["\udc00", x])", "lone leading surrogate in hex escape at line 1 column 8"},
      // Only space, tab, LF and CR are white space.
      {"\f1", "expected value at line 1 column 1"},
      {"1\v", "trailing characters at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::parse_value(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
    // The tree parser must fail with the same message and position as the untyped one, so each row
    // is run through both.
    auto d = json::parse(c.text);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().to_string(), c.error);
  }
}

// A number without fraction or exponent stays an integer while it fits: up to 2^64-1 as U64, and
// negatives down to -2^63 as I64. One step past either end becomes F64. `-0` is F64 too, since an
// integer cannot hold the sign of zero. Exponents too small for a double give zero with the sign
// kept, and `0e999999999999` is zero, not a range error.
TEST(JsonParse, NumbersAreIntegersOrFloatsAsTheReaderDecides) {
  struct Case {
    std::string text;
    json::Kind kind;
    double f;          // for floats
    std::uint64_t u;   // for unsigned
    std::int64_t i;    // for signed
  } cases[] = {
      {"0", json::Kind::U64, 0, 0, 0},
      {"18446744073709551615", json::Kind::U64, 0, std::numeric_limits<std::uint64_t>::max(), 0},
      {"18446744073709551616", json::Kind::F64, 18446744073709551616.0, 0, 0},
      {"-1", json::Kind::I64, 0, 0, -1},
      {"-9223372036854775808", json::Kind::I64, 0, 0, std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", json::Kind::F64, -9223372036854775809.0, 0, 0},
      {"-0", json::Kind::F64, -0.0, 0, 0},
      {"1.0", json::Kind::F64, 1.0, 0, 0},
      {"2.5e-3", json::Kind::F64, 0.0025, 0, 0},
      {"1E2", json::Kind::F64, 100.0, 0, 0},
      {"1e-400", json::Kind::F64, 0.0, 0, 0},
      {"0e999999999999", json::Kind::F64, 0.0, 0, 0},
      {"-1e-999999999999", json::Kind::F64, -0.0, 0, 0},
      {"123456789012345678901234567890", json::Kind::F64, 1.2345678901234568e29, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = json::parse(c.text);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    json::Value v = d->root();
    ASSERT_EQ(v.kind(), c.kind);
    if (c.kind == json::Kind::F64) {
      EXPECT_EQ(v.as_f64(), c.f);
      // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign; `signbit` can.
      EXPECT_EQ(std::signbit(v.as_f64()), std::signbit(c.f));
    }
    // Only the field that belongs to the expected kind is compared; the zeros in a row's other
    // fields are fillers.
    if (c.kind == json::Kind::U64) { EXPECT_EQ(v.as_u64(), c.u); }
    if (c.kind == json::Kind::I64) { EXPECT_EQ(v.as_i64(), c.i); }
  }
}

TEST(JsonParse, FloatsReadAsTheNearestDouble) {
  // Each reads as the double nearest to its digits, so whatever the writer
  // wrote reads back to the same bits.
  for (const char* text : {"9.844674407370955e19", "0.30000000000000004", "2.2250738585072014e-308",
                           "2.225073858507201e-308", "4.9e-324", "1.7976931348623157e308", "9007199254740993.0",
                           "1.2345678901234567e-250", "8.41e21", "5e-310", "123456.78901234567e3"}) {
    SCOPED_TRACE(text);
    auto d = json::parse(text);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    // `strtod` serves as an independent reference. `9007199254740993.0` is 2^53+1, halfway between
    // the doubles ending in 992 and 994, so it shows whether ties go to the even one, 992.
    EXPECT_EQ(d->root().as_f64(), std::strtod(text, nullptr));
  }
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 100000; ++i) {
    // Random bits, unlike random values from a range, reach the whole exponent range, including
    // subnormals and both signs.
    const double v = std::bit_cast<double>(rng());
    // NaN and the infinities are written as `null`, so they have no number to read back.
    if (!std::isfinite(v)) continue;
    std::string text;
    json::write_f64(text, v);
    auto d = json::parse(text);
    ASSERT_TRUE(d.ok()) << text;
    // Comparing the bits also tells -0.0 from 0.0, which `==` on doubles would not.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(d->root().as_f64()), std::bit_cast<std::uint64_t>(v)) << text;
  }
}

TEST(JsonParse, TreeKeepsOrderDuplicatesAndPositions) {
  // The escape is spelled out in the JSON text, so it takes six columns there but decodes to one
  // character.
  auto d = json::parse("{\"b\": 1,\n \"a\": [true, \"x\\u00e9\"], \"b\": null}");
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  json::Value root = d->root();
  ASSERT_EQ(root.kind(), json::Kind::Object);
  // Both `b` members count; the untyped parse would merge them into one.
  ASSERT_EQ(root.size(), 3u);
  std::vector<std::string> keys;
  for (auto [k, v] : root.members()) keys.push_back(*k.text());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b"}));
  // `a` occurs once, so this lookup does not depend on which duplicate `find` would pick.
  json::Value a = root.find("a");
  ASSERT_EQ(a.kind(), json::Kind::Array);
  EXPECT_EQ(a.start_position(), (json::Position{2, 7}));
  EXPECT_EQ(a.end_position(), (json::Position{2, 23}));
  std::vector<json::Kind> kinds;
  for (json::Value e : a.elements()) kinds.push_back(e.kind());
  EXPECT_EQ(kinds, (std::vector<json::Kind>{json::Kind::Bool, json::Kind::String}));
  // The text comes back decoded: U+00E9 is the two UTF-8 bytes C3 A9.
  EXPECT_EQ(*a.first_child().next_sibling().text(), "x\xc3\xa9");
  // `raw()` gives the source text as it stood, with its spacing and member order, not a rewritten
  // form.
  EXPECT_EQ(root.raw().substr(0, 4), "{\"b\"");
}

TEST(JsonParse, NestingLimitIs127) {
  EXPECT_TRUE(json::parse(nested(127)).ok());
  // The failure comes at the opening bracket of level 128, before the 128 closing ones are looked
  // at.
  auto r = json::parse(nested(128));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

// Gives compact text, so a parsed value can be compared with it after writing: `nested_objects(2)`
// is `{"a":{"a":1}}`. The innermost 1 is a scalar and adds no level.
std::string nested_objects(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "{\"a\":";
  out += "1";
  return out + std::string(depth, '}');
}

// Outside text nested past the bound is refused before a value is built, so
// copying and writing what is given back never recurses far; the parse
// itself holds no recursion, even for a million levels.
TEST(JsonBounded, NestingPastTheBoundIsRefused) {
  // Whichever problem comes first in the text decides the error: a million unclosed brackets are
  // refused for depth, while `[[[x` is a syntax error.
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"arrays at the bound", nested(127), nullptr},
      {"objects at the bound", nested_objects(127), nullptr},
      {"arrays one past", nested(128), "JSON nested more than 127 levels deep"},
      {"objects one past", nested_objects(128), "JSON nested more than 127 levels deep"},
      {"mixed past the bound inside a member", "{\"x\":" + nested(200) + "}", "JSON nested more than 127 levels deep"},
      {"a million unclosed", std::string(1000000, '['), "JSON nested more than 127 levels deep"},
      {"deep but broken before the bound", "[[[x", "[json.exception.parse_error.101]"},
      {"not JSON", "<html>", "[json.exception.parse_error.101]"},
      {"trailing text", "{} x", "[json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::parse_bounded(c.text);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      // Writing back gives the same text only because the rows that parse are compact and repeat
      // no key within an object.
      EXPECT_EQ(json::to_text(*r), c.text);
      continue;
    }
    ASSERT_FALSE(r.ok());
    // `rfind` from position 0 is a prefix test: the parser's message goes on after its id, and
    // that tail is not pinned down.
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
    // Only the depth refusal may count as too deep; a syntax error must not, even in nested text.
    EXPECT_EQ(json::is_too_deep(r.error()), std::string_view(c.error) == json::kTooDeep);
  }
  // These results differ from the tree parser's: the last duplicate wins, and `-0` becomes the
  // integer 0 rather than the float -0.0.
  auto values = json::parse_bounded(R"({"a":1,"a":2,"b":-0,"c":18446744073709551615,"d":1.5})");
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(values->dump(), R"({"a":2,"b":0,"c":18446744073709551615,"d":1.5})") << "nlohmann's own rules";
}

TEST(JsonBounded, CuttingKeepsTheEnvelope) {
  // Starts as true so that the first call has to clear it; a parser that only ever set the flag
  // would fail here.
  bool cut = true;
  auto flat = json::parse_cut(R"({"id":1,"result":[1]})", cut);
  ASSERT_TRUE(flat.ok());
  EXPECT_FALSE(cut);
  EXPECT_EQ(flat->dump(), R"({"id":1,"result":[1]})");

  // The deep part sits between other members, so the parser must skip the rest of it and still
  // find `n` and `id` behind it.
  auto deep = json::parse_cut(R"({"result":{"content":)" + nested(5000) + R"(,"n":2},"id":7})", cut);
  ASSERT_TRUE(deep.ok()) << deep.error().to_string();
  EXPECT_TRUE(cut);
  EXPECT_EQ(deep->at("id"), 7);
  EXPECT_EQ(deep->at("result").at("n"), 2) << "members after the cut are read";
  // Two levels above the content, then arrays down to the bound.
  const nlohmann::json* at = &deep->at("result").at("content");
  int levels = 2;
  // Walks 125 arrays, from level 3 to level 127. The size check comes before `front()`, which is
  // undefined on an empty array.
  while (at->is_array()) {
    ASSERT_EQ(at->size(), 1u);
    at = &at->front();
    ++levels;
  }
  EXPECT_TRUE(at->is_null());
  EXPECT_EQ(levels, 127) << "the levels up to the bound stay, the one past it stands as one null";

  EXPECT_FALSE(json::parse_cut(nested(300) + "x", cut).ok()) << "a syntax error after the cut still fails";
}

// Duplicate keys keep the last value, and outer white space is dropped. The surrogate pair D83D
// DE00 joins to U+1F600, the bytes F0 9F 98 80, and `\/` reads as a plain slash.
TEST(JsonParse, UntypedValues) {
  struct Case {
    std::string text;
    nlohmann::json expected;
  } cases[] = {
      {R"({"a":1,"a":2})", nlohmann::json{{"a", 2}}},
      {R"( [null, true, -2, 1.5, "\ud83d\ude00\/"] )",
       nlohmann::json::array({nullptr, true, -2, 1.5, "\xf0\x9f\x98\x80/"})},
      {R"({"z":{},"y":[]})", nlohmann::json{{"y", nlohmann::json::array()}, {"z", nlohmann::json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::parse_value(c.text);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, c.expected);
  }
  auto u = json::parse_value("5");
  ASSERT_TRUE(u.ok());
  // nlohmann compares signed and unsigned 5 as equal, so the stored kind needs a check of its own.
  EXPECT_TRUE(u->is_number_unsigned());
}

// The rows sit on both sides of each layout switch: 1e15 is still written out while 1e16 takes an
// exponent, and 0.00001 is written out while 0.000001 becomes `1e-6`. The last row shows a widened
// float carrying the digits of the double.
TEST(JsonWrite, FloatsInShortestForm) {
  struct Case {
    double v;
    std::string text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {2.5, "2.5"},
      {100.0, "100.0"},
      {1234.5, "1234.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-12.25, "-12.25"},
      {static_cast<double>(0.2f), "0.20000000298023224"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both entry points pass their own layout limits to the formatter, so each is checked.
    EXPECT_EQ(json::format_f64(c.v), c.text);
    std::string out;
    json::write_f64(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

// The switches differ from those for doubles: 1e12 is the last power of ten written out, and 1e-6
// still is while 1e-7 is not. The digits are the shortest for 32 bits, so 0.2f gives `0.2`.
TEST(JsonWrite, Floats32InShortestForm) {
  struct Case {
    float v;
    std::string text;
  } cases[] = {
      {0.2f, "0.2"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e38"},
      {-0.5f, "-0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::format_f32(c.v), c.text);
  }
}

// Covers the three ways a non-finite number can reach the text. The sign of negative infinity is
// dropped, and the shared `out` shows that the writers append.
TEST(JsonWrite, NonFiniteIsNull) {
  std::string out;
  json::write_f64(out, std::numeric_limits<double>::quiet_NaN());
  out += ',';
  json::write_f32(out, std::numeric_limits<float>::infinity());
  out += ',';
  json::write_value(out, nlohmann::json(-std::numeric_limits<double>::infinity()));
  EXPECT_EQ(out, "null,null,null");
}

TEST(JsonWrite, StringsEscapeOnlyQuotesBackslashesAndControls) {
  std::string out;
  // The length of 16 counts bytes: 0x7F, the slash and the two bytes of U+00E9 must pass through
  // unescaped.
  json::write_string(out, std::string("a\"b\\c\n\t\r\b\f\x01\x1f\x7f/\xc3\xa9", 16));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u001f\x7f/\xc3\xa9\"");
  out.clear();
  // The explicit length is needed: built from the literal alone, the string would end at the zero
  // byte and be empty.
  json::write_string(out, std::string("\0", 1));
  EXPECT_EQ(out, "\"\\u0000\"");
}

TEST(JsonWrite, ValuesCompactWithSortedKeys) {
  // `B` (0x42) must come before `a` (0x61), which a sort that ignores case would not give.
  nlohmann::json v = {{"b", 1}, {"a", {true, nullptr, 1.5, -2, "x", 1.0}}, {"B", nlohmann::json::object()}};
  EXPECT_EQ(json::to_text(v), R"({"B":{},"a":[true,null,1.5,-2,"x",1.0],"b":1})");
  EXPECT_EQ(json::to_text(json::temperature(0.2f)), "0.20000000298023224");
  EXPECT_EQ(json::to_text(nlohmann::json{{"temperature", json::temperature(0.7f)}}),
            R"({"temperature":0.699999988079071})");
}

TEST(JsonWrite, ParsedTextWritesBackUnchanged) {
  // The texts are already in the writer's form, with sorted keys, lowercase hex and shortest
  // floats; otherwise equal values would still give different text. 18446744073709551615 would not
  // survive a detour through a signed integer or a double.
  for (std::string text : {R"({"a":[1,-1,1.5,1e20,"\u0001\"\\"],"b":{"c":null}})", R"([0.1,18446744073709551615])"}) {
    SCOPED_TRACE(text);
    auto v = json::parse_value(text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(json::to_text(*v), text);
  }
}

}  // namespace
