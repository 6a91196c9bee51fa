/*
 * Checks the compact reader against the strict one. Each case text goes through took_and_agrees,
 * which reads it by both routes and returns whether the compact reader took it; the tables then
 * say which answer is expected. Two questions are kept apart: whether a text is taken at all, and
 * whether it is also byte for byte what the writer would produce. The second is put to lists of
 * values, to a record whose writer changes or drops fields, and to one CompactShape reused over
 * many texts.
 */
#include "base/record_compact.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::base::record {
namespace {

// How deep the brackets of a JSON text nest, strings left out.
std::size_t nesting(std::string_view text) {
  // Counts up at an opening bracket and down at a closing one, keeping the highest count:
  // `[{"a":[]}]` gives 3. The count is unsigned, so the text must be balanced, which holds for the
  // writer's output passed here.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the character after a backslash, so that the quote in `\"` does not end the
      // string and brackets after it stay uncounted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// What read_compact took must be what from_text gives, to the written text
// (so -0.0 and 0.0, or an integer and a float, also differ).
template <class T>
bool took_and_agrees(std::string_view text) {
  T fast{};
  const bool took = read_compact(text, fast);
  // The checker without a value and the reader with one must give the same answer, since Deferred
  // adopts a text on the checker's word and reads it later.
  EXPECT_EQ(check_compact<T>(text), took) << text;
  auto strict = from_text<T>(text);
  // A caller must not be able to tell from_stored_text from from_text: same success, same written
  // value and, on failure, the same error text, whether or not the compact reader took the text.
  auto stored = from_stored_text<T>(text);
  EXPECT_EQ(stored.ok(), strict.ok());
  if (stored.ok() && strict.ok()) {
    EXPECT_EQ(to_text(*stored), to_text(*strict));
  } else if (!stored.ok() && !strict.ok()) {
    EXPECT_EQ(stored.error().to_string(), strict.error().to_string());
  }
  if (!took) {
    EXPECT_FALSE(written_compact<T>(text));
    return false;
  }
  EXPECT_TRUE(strict.ok()) << strict.error().to_string();
  if (strict.ok()) {
    EXPECT_TRUE(fast == *strict);
    EXPECT_EQ(to_text(fast), to_text(*strict));
    // A text taken as the writer's own is what the writer writes, and the
    // writer's own text is always taken so.
    if (written_compact<T>(text)) {
      EXPECT_EQ(to_text(*strict), text);
    }
    // (Unless it would not read back, as a non-finite float's null, or an
    // untyped value nests past what is taken as written.)
    const std::string own = to_text(*strict);
    if (check_compact<T>(own) && nesting(own) <= compact::kWrittenNesting) {
      EXPECT_TRUE(written_compact<T>(own)) << own;
    }
  }
  return true;
}

enum class Kind { F64, F32, I64, U8, Json, Text };

// Returns whether the compact reader took the text. The agreement checks record their failures on
// the way, so a test that expects false still fails when the readers differ.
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
  // Values sit where two number readers could part: 5e-324 is the smallest double above zero,
  // 9007199254740993 is 2^53 + 1, which no double holds, and 16777217 is 2^24 + 1, which no float
  // holds. The repeated key `a` in the Json row must end with the same value from both readers.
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

// A record with what the writer leaves out or writes its own way.
struct Note {
  std::vector<std::string> tags;
  std::optional<std::string> by;
  double weight = 0;
  bool operator==(const Note&) const = default;
};
// Reads the number as it stands and writes half of it: 1.0 is read as 1.0 and written as 0.5. A
// text can then be in perfect form and still not be what the writer gives.
struct Halved {
  static constexpr bool reads_as_member = true;
  static bool read(const detail::Src& s, double& v, detail::Ctx& c) { return Codec<double>::read(s, v, c); }
  static void write(std::string& o, double v) { json::write_f64(o, v / 2); }
  static nlohmann::json to_value(double v) { return v / 2; }
};

}  // namespace

template <>
struct Schema<Note> {
  static constexpr std::string_view name = "Note";
  static constexpr auto fields = std::tuple{field("tags", &Note::tags, with_default, omit_empty),
                                            field("by", &Note::by), field("weight", &Note::weight, via<Halved>)};
};

namespace {

TEST(RecordCompact, TellsTheWritersOwnTextsFromOthersThatReadTheSame) {
  struct Case {
    Kind kind;
    std::string text;
    bool written;
  };
  const std::vector<Case> cases = {
      {Kind::Text, R"(["plain","\"\\\b\f\n\r\t","\u0000\u001f\u007f","é€😀","\u2028"])", false},
      {Kind::Text, R"(["plain","\"\\\b\f\n\r\t","\u0000\u001f","é€😀"])", true},
      {Kind::Text, "[\"\x7f\xe2\x80\xa8\"]", true},
      {Kind::Text, R"(["\/"])", false},
      {Kind::Text, R"(["\u0041"])", false},
      {Kind::Text, R"(["\u00e9"])", false},
      {Kind::Text, R"(["\u001F"])", false},
      {Kind::Text, R"(["\u000a"])", false},
      {Kind::Text, R"(["\u0008"])", false},
      {Kind::F64, "[0.0,-0.0,1.0,0.1,1e-7,1e20,0.0001,5e-324]", true},
      {Kind::F64, "[1]", false},
      {Kind::F64, "[1E5]", false},
      {Kind::F64, "[100000.0]", true},
      {Kind::F64, "[0.10]", false},
      {Kind::F32, "[0.83,1.7,3.4028235e38]", true},
      {Kind::F32, "[0.8299999833106995]", false},
      {Kind::F32, "[1e39]", false},
      {Kind::I64, "[0,-1,9223372036854775807]", true},
      {Kind::Json, R"([null,true,0,-5,1.5,"x",[],{},{"a":[1,{"b":null}],"b":2}])", true},
      {Kind::Json, R"([{"b":1,"a":2}])", false},
      {Kind::Json, R"([{"a":1,"a":2}])", false},
      {Kind::Json, R"([{"\u0061":1}])", false},
      {Kind::Json, "[-0]", false},
      {Kind::Json, "[1.50]", false},
      {Kind::Json, R"([{"k":"\/"}])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(check(c.kind, c.text));
    // check only tells that the text was taken, so written_compact is asked here for the answer
    // the row expects.
    bool written = false;
    switch (c.kind) {
      case Kind::F64: written = written_compact<std::vector<double>>(c.text); break;
      case Kind::F32: written = written_compact<std::vector<float>>(c.text); break;
      case Kind::I64: written = written_compact<std::vector<std::int64_t>>(c.text); break;
      case Kind::U8: written = written_compact<std::vector<std::uint8_t>>(c.text); break;
      case Kind::Json: written = written_compact<std::vector<nlohmann::json>>(c.text); break;
      case Kind::Text: written = written_compact<std::vector<std::string>>(c.text); break;
    }
    EXPECT_EQ(written, c.written);
  }

  // A field the writer leaves out when empty, and one it writes its own way.
  struct RecordCase {
    std::string text;
    bool written;
  };
  const std::vector<RecordCase> records = {
      {R"({"tags":["a"],"by":null,"weight":1.0})", false},  // written halved
      {R"({"tags":[],"by":"x","weight":2.0})", false},      // "tags" left out
  };
  for (const auto& c : records) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(check_compact<Note>(c.text));
    EXPECT_EQ(written_compact<Note>(c.text), c.written);
    if (written_compact<Note>(c.text)) {
      EXPECT_EQ(to_text(*from_text<Note>(c.text)), c.text);
    }
  }
}

// A run of texts of one form whose leaves change between the writer's forms
// and others: what the kept form tells must be what the full look tells.
TEST(RecordCompact, TheKeptFormTellsTheWritersTextsAsTheFullLookDoes) {
  // Leaves in the writer's form are mixed with others, such as `\/`, 1E5 or keys out of order,
  // giving 6 * 7 * 6 = 252 different texts. The `1` among the floats is in the writer's form here,
  // since an untyped value keeps it as an integer.
  const std::vector<std::string> strings = {R"("a")", R"("\n")", R"("\/")", R"("\u0041")", R"("é")", R"("\u0001")"};
  const std::vector<std::string> floats = {"1.5", "0.1", "1", "1E5", "0.10", "-0.0", "2e-7"};
  const std::vector<std::string> anys = {"null", R"({"a":1,"b":2})", R"({"b":1,"a":2})", "-0", "7", R"(["\/"])"};
  CompactShape<std::vector<nlohmann::json>> json_shape;
  // A fixed seed makes each run draw the same texts. Unsigned arithmetic wraps by rule, and the
  // high half is used because the low bits of such a generator repeat after few steps.
  std::uint32_t seed = 5;
  auto pick = [&](const std::vector<std::string>& from) {
    seed = seed * 1103515245u + 12345u;
    return from[(seed >> 16) % from.size()];
  };
  int told = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = "[" + pick(strings) + "," + pick(floats) + "," + pick(anys) + "]";
    SCOPED_TRACE(text);
    ASSERT_TRUE(json_shape.check(text));
    const AsWritten said = json_shape.as_written();
    if (said != AsWritten::Unknown) {
      ++told;
      ASSERT_EQ(said == AsWritten::Yes, written_compact<std::vector<nlohmann::json>>(text));
    }
    if (written_compact<std::vector<nlohmann::json>>(text)) {
      ASSERT_EQ(to_text(*from_text<std::vector<nlohmann::json>>(text)), text);
    }
  }
  // Unknown is allowed as an answer, so without this floor a shape that never committed itself
  // would pass.
  EXPECT_GT(told, 1000);
}

TEST(RecordCompact, NestingStopsWhereTheStrictReaderStops) {
  for (std::size_t depth : {json::kMaxDepth - 1, json::kMaxDepth, json::kMaxDepth + 1}) {
    SCOPED_TRACE(depth);
    // The list itself is one level; its element holds the rest.
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    // One bracket past kMaxDepth the compact reader must decline, and check then compares the
    // errors of from_text and from_stored_text.
    EXPECT_EQ(check(Kind::Json, text), depth <= json::kMaxDepth);
  }
}

}  // namespace
}  // namespace plexa::base::record
