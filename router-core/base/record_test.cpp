/*
 * Pins down what the record layer reads, writes and reports, using small types declared in demo
 * and described by Schema specialisations. Reading is mostly tested through check_errors, which
 * runs a table of texts through from_text and, where the row allows, through parse_value and
 * from_value. The two routes share much wording but not always the same error, and in these tables
 * only the text route gives a line and column. Writing is compared with exact text, so field
 * order, omitted fields and number digits all count. Each Schema must be declared before the
 * record functions first use its type.
 */
#include "base/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// ---- The example of record.hpp, and the records the tables below read. ----

namespace demo {

enum class Role { System, User, Assistant };
enum class Side { Left, Right };
// Role, Side and Switch have three, two and one names, and the unknown variant error words its
// list differently for each: `expected one of` with commas, two names joined by `or`, and a single
// name alone.
enum class Switch { On };

struct Agent {
  std::string id;
  std::string name;
  std::vector<std::string> tools;
  std::optional<std::string> model;
  Role role = Role::User;
  bool operator==(const Agent&) const = default;
};

struct Num {
  std::uint32_t n = 0;
};

struct Ints {
  std::uint8_t a = 0;
  std::int8_t b = 0;
  std::uint16_t c = 0;
  std::int16_t d = 0;
  std::int32_t e = 0;
  std::uint64_t f = 0;
  std::int64_t g = 0;
  float h = 0;
  double i = 0;
  bool j = false;
};

struct Inner {
  std::uint32_t n = 0;
  std::string s;
  bool operator==(const Inner&) const = default;
};

struct Outer {
  Inner inner;
  std::vector<Inner> list;
  std::map<std::string, std::int64_t> counts;
  std::map<Role, std::vector<std::string>> prefs;
  nlohmann::json extra;
  std::optional<Inner> maybe;
  std::optional<std::string> note;
};

// Cases are declared outside the union: a nested struct with default member
// initializers does not count as default-constructible inside its enclosing
// class, which would take the variant's default constructor away.
struct Circle {
  double r = 0;
};
struct Rect {
  std::uint32_t w = 0, h = 0;
};
struct Empty {};
struct Shape {
  using Circle = demo::Circle;
  using Rect = demo::Rect;
  using Empty = demo::Empty;
  std::variant<Circle, Rect, Empty> v;
};

struct Holder {
  Shape shape;
  std::uint32_t n = 0;
};

struct Ping {
  std::string id;
};
struct Pong {};
using Event = std::variant<Ping, Pong>;

// A request with a temperature written as the widened 32-bit float, a renamed
// key still read under its old name, and a count left out when zero.
struct WidenedTemperature {
  static bool read(const plexa::base::record::Src& s, float& v, plexa::base::record::Ctx& c) {
    return plexa::base::record::Codec<float>::read(s, v, c);
  }
  // Widens the float to double before writing, so 0.2f appears as 0.20000000298023224 and not in
  // the float's own shortest digits. Reading is that of a plain float.
  static void write(std::string& out, float v) { plexa::base::json::write_f64(out, v); }
  static nlohmann::json to_value(float v) { return static_cast<double>(v); }
};
struct Request {
  float temperature = 0;
  std::string model;
  std::uint32_t retries = 0;
  float ratio = 0;
};

}  // namespace demo

using namespace demo;

template <>
struct plexa::base::record::Schema<Role> {
  static constexpr EnumName<Role> names[] = {
      {Role::System, "system"}, {Role::User, "user"}, {Role::Assistant, "assistant"}};
};
template <>
struct plexa::base::record::Schema<Side> {
  static constexpr EnumName<Side> names[] = {{Side::Left, "left"}, {Side::Right, "right"}};
};
template <>
struct plexa::base::record::Schema<Switch> {
  static constexpr EnumName<Switch> names[] = {{Switch::On, "on"}};
};

// `id` is the one field an object must have: the others have defaults, or read as none in the case
// of `model`. The order of the tuple is both the written order and the order of the array form, so
// moving a field changes what an array text means.
template <>
struct plexa::base::record::Schema<Agent> {
  static constexpr std::string_view name = "Agent";
  static constexpr auto fields = std::tuple{
      field("id", &Agent::id),
      field("name", &Agent::name, default_value("")),
      field("tools", &Agent::tools, with_default, omit_empty),
      field("model", &Agent::model),
      field("role", &Agent::role, default_fn([] { return Role::User; })),
  };
};

template <>
struct plexa::base::record::Schema<Num> {
  static constexpr std::string_view name = "Num";
  static constexpr auto fields = std::tuple{field("n", &Num::n)};
};

// with_default on the fields lets a row give a single key, as in `{"a":256}`, and get its range
// error and not one for a missing field.
template <>
struct plexa::base::record::Schema<Ints> {
  static constexpr std::string_view name = "Ints";
  static constexpr auto fields = std::tuple{
      field("a", &Ints::a, with_default), field("b", &Ints::b, with_default), field("c", &Ints::c, with_default),
      field("d", &Ints::d, with_default), field("e", &Ints::e, with_default), field("f", &Ints::f, with_default),
      field("g", &Ints::g, with_default), field("h", &Ints::h, with_default), field("i", &Ints::i, with_default),
      field("j", &Ints::j, with_default)};
};

template <>
struct plexa::base::record::Schema<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("n", &Inner::n), field("s", &Inner::s, with_default)};
};

// In the array form a short list is completed from defaults as far as they go. `[{"n":1}]` gives
// only `inner`; `list`, `counts`, `prefs` and `extra` have defaults, and the walk stops at
// `maybe`, which has none, hence `invalid length 5`. Giving `maybe` a default would change that
// error.
template <>
struct plexa::base::record::Schema<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::tuple{
      field("inner", &Outer::inner),
      field("list", &Outer::list, with_default),
      field("counts", &Outer::counts, with_default),
      field("prefs", &Outer::prefs, with_default),
      field("extra", &Outer::extra, with_default),
      field("maybe", &Outer::maybe),
      field("note", &Outer::note, with_default, omit_empty),
  };
};

template <>
struct plexa::base::record::Schema<Shape::Circle> {
  static constexpr std::string_view name = "Shape::Circle";
  static constexpr auto fields = std::tuple{field("r", &Shape::Circle::r)};
};
template <>
struct plexa::base::record::Schema<Shape::Rect> {
  static constexpr std::string_view name = "Shape::Rect";
  static constexpr auto fields = std::tuple{field("w", &Shape::Rect::w), field("h", &Shape::Rect::h)};
};
template <>
struct plexa::base::record::Schema<Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr std::string_view tag = "kind";
  static constexpr auto member = &Shape::v;
  static constexpr auto cases = std::tuple{tagged<Shape::Circle>("circle"), tagged<Shape::Rect>("rect"),
                                           tagged_unit<Shape::Empty>("empty")};
};

template <>
struct plexa::base::record::Schema<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::tuple{field("shape", &Holder::shape), field("n", &Holder::n, with_default)};
};

template <>
struct plexa::base::record::Schema<Ping> {
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = std::tuple{field("id", &Ping::id)};
};
// There is no `member` here, as Event is the variant itself, where Shape holds one. tagged_newtype
// treats Ping as a record in its own right, which shows in errors: they say `struct Ping`, where
// tagged says `struct variant Shape::Rect`.
template <>
struct plexa::base::record::Schema<Event> {
  static constexpr std::string_view name = "Event";
  static constexpr std::string_view tag = "type";
  static constexpr auto cases = std::tuple{tagged_newtype<Ping>("ping"), tagged_unit<Pong>("pong")};
};

// `model` is read under either key and written under `model`. For `retries` the reading and
// writing rules are separate: a missing key reads as 3, while the writer leaves out the key when
// the value is 0.
template <>
struct plexa::base::record::Schema<Request> {
  static constexpr std::string_view name = "Request";
  static constexpr auto fields = std::tuple{
      field("temperature", &Request::temperature, via<WidenedTemperature>),
      field("model", &Request::model, alias("model_name")),
      field("retries", &Request::retries, default_value(3), omit_if([](std::uint32_t v) { return v == 0; })),
      field("ratio", &Request::ratio, with_default),
  };
};

namespace {

using namespace plexa::base;

// Reads `text` as T from text and, when it is valid JSON, from the parsed value.
struct ErrorCase {
  std::string text;
  std::string from_text;   // the error text, or "" when reading succeeds
  std::string from_value;  // "-": not checked (not valid JSON, or a duplicate key)
};

// Checks each row by both routes. The text route sees the raw bytes, so it alone can be asked
// about broken syntax and repeated keys; a row marked `-` stops after it. When the expected error
// is empty only success is checked, so tests that care for the value read it themselves.
template <class T>
void check_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = record::from_text<T>(c.text);
    if (c.from_text.empty())
      EXPECT_TRUE(t.ok()) << t.error().to_string();
    else if (t.ok())
      ADD_FAILURE() << "read from text";
    else
      EXPECT_EQ(t.error().to_string(), c.from_text);
    if (c.from_value == "-") continue;
    auto parsed = json::parse_value(c.text);
    // A row not marked `-` has to parse. If it does not, the assertion leaves this function and
    // the rows after it are not run.
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    auto v = record::from_value<T>(*parsed);
    if (c.from_value.empty())
      EXPECT_TRUE(v.ok()) << v.error().to_string();
    else if (v.ok())
      ADD_FAILURE() << "read from value";
    else
      EXPECT_EQ(v.error().to_string(), c.from_value);
  }
}

TEST(Record, ExampleRoundTrip) {
  Agent a{"a1", "Helper", {"web"}, std::nullopt, Role::Assistant};
  std::string text = record::to_text(a);
  EXPECT_EQ(text, R"({"id":"a1","name":"Helper","tools":["web"],"model":null,"role":"assistant"})");
  auto back = record::from_text<Agent>(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, a);
  auto v = record::from_value<Agent>(record::to_json_value(a));
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(*v, a);
  // Defaults, none for the optional, and the empty list left out.
  auto d = record::from_text<Agent>(R"({"id":"x"})");
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(*d, (Agent{"x", "", {}, std::nullopt, Role::User}));
  EXPECT_EQ(record::to_text(*d), R"({"id":"x","name":"","model":null,"role":"user"})");
  // The array form holds the fields in declaration order.
  auto arr = record::from_text<Agent>(R"(["a1","Helper",["web"],null,"assistant"])");
  ASSERT_TRUE(arr.ok()) << arr.error().to_string();
  EXPECT_EQ(*arr, a);
}

TEST(Record, FoundValuesAndPositions) {
  // The column says how far the reader had come, counted in bytes from 1. For a scalar that is the
  // last byte of the token: in `{"n":null}` the value fills 6 to 9, so 9. For a list or object it
  // is the byte before the opening bracket, 5 in `{"n":[1]}` and 6 when a space stands in front.
  // The escaped string ends at 21 because its escapes count as typed and é takes two bytes. 2.0 is
  // refused although it is whole: a number written with a point or exponent is a float.
  check_errors<Num>({
      {R"({"n":7})", "", ""},
      {R"({"n":null})", "invalid type: null, expected u32 at line 1 column 9", "invalid type: null, expected u32"},
      {R"({"n":true})", "invalid type: boolean `true`, expected u32 at line 1 column 9",
       "invalid type: boolean `true`, expected u32"},
      {R"({"n":false})", "invalid type: boolean `false`, expected u32 at line 1 column 10",
       "invalid type: boolean `false`, expected u32"},
      {R"({"n":-5})", "invalid value: integer `-5`, expected u32 at line 1 column 7",
       "invalid value: integer `-5`, expected u32"},
      {R"({"n":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 8",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"n":1e20})", "invalid type: floating point `1e20`, expected u32 at line 1 column 9",
       "invalid type: floating point `1e20`, expected u32"},
      {R"({"n":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 8",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"n":"x"})", "invalid type: string \"x\", expected u32 at line 1 column 8",
       "invalid type: string \"x\", expected u32"},
      {R"({"n":"a\nb\u0001\"é"})",
       "invalid type: string \"a\\nb\\u{1}\\\"é\", expected u32 at line 1 column 21",
       "invalid type: string \"a\\nb\\u{1}\\\"é\", expected u32"},
      {R"({"n":[1]})", "invalid type: sequence, expected u32 at line 1 column 5",
       "invalid type: sequence, expected u32"},
      {R"({"n": {}})", "invalid type: map, expected u32 at line 1 column 6", "invalid type: map, expected u32"},
      {R"({"n":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15",
       "invalid value: integer `4294967296`, expected u32"},
      {"{\n  \"n\": \"x\"\n}", "invalid type: string \"x\", expected u32 at line 2 column 10",
       "invalid type: string \"x\", expected u32"},
      {R"(5)", "invalid type: integer `5`, expected struct Num at line 1 column 1",
       "invalid type: integer `5`, expected struct Num"},
  });
}

TEST(Record, MissingDuplicateUnknownAndLength) {
  check_errors<Num>({
      {R"({})", "missing field `n` at line 1 column 2", "missing field `n`"},
      {R"({"x":1})", "missing field `n` at line 1 column 7", "missing field `n`"},
      {R"({"n":1,"n":2})", "duplicate field `n` at line 1 column 10", "-"},
      {R"({"n":1,"n" :2})", "duplicate field `n` at line 1 column 11", "-"},
      {R"({"x":[1,{"y":null}],"n":1,"z":"\udc00","w":1e999})", "", "-"},
      {R"([1])", "", ""},
      {R"([])", "invalid length 0, expected struct Num with 1 element at line 1 column 2",
       "invalid length 0, expected struct Num with 1 element"},
      {R"([1,2])", "trailing characters at line 1 column 4", "invalid length 2, expected fewer elements in array"},
      {R"([1, 2, 3])", "trailing characters at line 1 column 5", "invalid length 3, expected fewer elements in array"},
      {R"([1,])", "trailing comma at line 1 column 4", "-"},
      {R"([1 2])", "trailing characters at line 1 column 4", "-"},
      {R"([1,2)", "trailing characters at line 1 column 4", "-"},
      {R"({"n":1} x)", "trailing characters at line 1 column 9", "-"},
      {"{\"n\":1}  \n", "", ""},
  });
  check_errors<Outer>({
      // An optional field is none when missing from the object, but required
      // in the array form unless it has a default.
      {R"([{"n":1}])", "invalid length 5, expected struct Outer with 7 elements at line 1 column 9",
       "invalid length 5, expected struct Outer with 7 elements"},
      {R"([{"n":1},[],{},{},null,null])", "", ""},
  });
}

TEST(Record, EndOfTextAndSyntaxErrors) {
  // At the end of the text the column equals the number of bytes there were, so `{"n":1` gives 6
  // and the empty text 0. Skipping a value has messages and positions of its own: with a tab
  // inside the string, the skipped `x` reports column 7, the byte before the tab, while `n`, whose
  // value is read, reports 8, the tab itself.
  check_errors<Num>({
      {"", "EOF while parsing a value at line 1 column 0", "-"},
      {"{", "EOF while parsing an object at line 1 column 1", "-"},
      {R"({"n")", "EOF while parsing an object at line 1 column 4", "-"},
      {R"({"n":)", "EOF while parsing a value at line 1 column 5", "-"},
      {R"({"n":1)", "EOF while parsing an object at line 1 column 6", "-"},
      {R"({"n":1,)", "EOF while parsing a value at line 1 column 7", "-"},
      {R"([1)", "EOF while parsing a list at line 1 column 2", "-"},
      {R"({"n":"abc)", "EOF while parsing a string at line 1 column 9", "-"},
      {R"({"x":1,"n":1,})", "trailing comma at line 1 column 14", "-"},
      // The record's own error comes before a syntax error later in the text.
      {R"({"n":"x")", "invalid type: string \"x\", expected u32 at line 1 column 8", "-"},
      {R"({"n":1,"n":})", "duplicate field `n` at line 1 column 10", "-"},
      {R"({"a":1} x)", "missing field `n` at line 1 column 7", "-"},
      // Skipped values are checked as skipping checks them.
      {R"({"x":[1,}})", "expected value at line 1 column 9", "-"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13", "-"},
      {R"({"x":1.)", "invalid number at line 1 column 7", "-"},
      {"{\"x\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7", "-"},
      {"{\"n\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8", "-"},
      {R"({"n":1e400})", "number out of range at line 1 column 10", "-"},
      {R"({"n":"\ud800"})", "unexpected end of hex escape at line 1 column 13", "-"},
  });
}

TEST(Record, StringsAreUtf8) {
  // A string that is kept must be UTF-8: the byte ff fails under `s`, at the closing quote in
  // column 14, and passes under the unknown key `x`. The escaped surrogate pair is read here,
  // though the compact reader declines such pairs.
  check_errors<Inner>({
      {"{\"n\":1,\"s\":\"\xff\"}", "invalid unicode code point at line 1 column 14", "-"},
      {"{\"n\":1,\"x\":\"\xff\"}", "", "-"},
      {R"({"n":1,"s":"\ud83d\ude00 \u00e9\/"})", "", ""},
  });
  Inner in{1, std::string("\"\\\n\x01\xf0\x9f\x98\x80", 8)};
  EXPECT_EQ(record::to_text(in), "{\"n\":1,\"s\":\"\\\"\\\\\\n\\u0001\xf0\x9f\x98\x80\"}");
  auto back = record::from_text<Inner>(record::to_text(in));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, in);
}

TEST(Record, IntegerWidthsAndFloats) {
  // The first row puts the integer fields at the ends of their ranges, and later rows go one past:
  // 256 for u8, -129 and 128 for i8. `i` takes 18446744073709551616, one more than a u64 holds,
  // because a float field accepts an integer too big for the integer types. `-0` is read as the
  // float -0.0, so an integer field refuses it by type and not by range.
  check_errors<Ints>({
      {R"({"a":255,"b":-128,"c":65535,"d":-32768,"e":2147483647,"f":18446744073709551615,)"
       R"("g":-9223372036854775808,"h":16777217,"i":18446744073709551616,"j":true})",
       "", ""},
      {R"({"a":256})", "invalid value: integer `256`, expected u8 at line 1 column 8",
       "invalid value: integer `256`, expected u8"},
      {R"({"b":-129})", "invalid value: integer `-129`, expected i8 at line 1 column 9",
       "invalid value: integer `-129`, expected i8"},
      {R"({"b":128})", "invalid value: integer `128`, expected i8 at line 1 column 8",
       "invalid value: integer `128`, expected i8"},
      {R"({"c":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 10",
       "invalid value: integer `65536`, expected u16"},
      {R"({"d":-32769})", "invalid value: integer `-32769`, expected i16 at line 1 column 11",
       "invalid value: integer `-32769`, expected i16"},
      {R"({"e":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 15",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"f":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 7",
       "invalid value: integer `-1`, expected u64"},
      {R"({"g":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"f":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 7",
       "invalid type: floating point `-0.0`, expected u64"},
      {R"({"h":"x"})", "invalid type: string \"x\", expected f32 at line 1 column 8",
       "invalid type: string \"x\", expected f32"},
      {R"({"i":[]})", "invalid type: sequence, expected f64 at line 1 column 5",
       "invalid type: sequence, expected f64"},
      {R"({"j":1})", "invalid type: integer `1`, expected a boolean at line 1 column 6",
       "invalid type: integer `1`, expected a boolean"},
  });
  auto r = record::from_text<Ints>(R"({"h":16777217,"i":0.1})");
  ASSERT_TRUE(r.ok());
  // 16777217 is 2^24 + 1, halfway between two floats with 24 significant bits; it rounds to the
  // one with the even last bit, 16777216.
  EXPECT_EQ(r->h, 16777216.0f);
  EXPECT_EQ(r->i, 0.1);
}

TEST(Record, NestedRecordsListsMapsAndJson) {
  // Errors from deep inside come out with no path added, so the position is what tells which list
  // element failed: column 41 is the end of the second element's "x". Enum keys go through the
  // same names as enum values, so `boss` fails as an unknown variant. A repeated key in a map is
  // accepted, unlike a repeated field of a record, and the later value is kept.
  check_errors<Outer>({
      {R"({"inner":{"n":"x"}})", "invalid type: string \"x\", expected u32 at line 1 column 17",
       "invalid type: string \"x\", expected u32"},
      {R"({"inner":{}})", "missing field `n` at line 1 column 11", "missing field `n`"},
      {R"({})", "missing field `inner` at line 1 column 2", "missing field `inner`"},
      {R"({"inner":5})", "invalid type: integer `5`, expected struct Inner at line 1 column 10",
       "invalid type: integer `5`, expected struct Inner"},
      {R"({"inner":{"n":1},"list":{}})", "invalid type: map, expected a sequence at line 1 column 24",
       "invalid type: map, expected a sequence"},
      {R"({"inner":{"n":1},"list":[{"n":1},{"n":"x"}]})",
       "invalid type: string \"x\", expected u32 at line 1 column 41", "invalid type: string \"x\", expected u32"},
      {R"({"inner":{"n":1},"counts":[]})", "invalid type: sequence, expected a map at line 1 column 26",
       "invalid type: sequence, expected a map"},
      {R"({"inner":{"n":1},"counts":{"a":"x"}})", "invalid type: string \"x\", expected i64 at line 1 column 34",
       "invalid type: string \"x\", expected i64"},
      {R"({"inner":{"n":1},"prefs":{"boss":[]}})",
       "unknown variant `boss`, expected one of `system`, `user`, `assistant` at line 1 column 32",
       "unknown variant `boss`, expected one of `system`, `user`, `assistant`"},
      {R"({"inner":{"n":1},"counts":{"a":1,"a":2}})", "", "-"},
  });
  auto r = record::from_text<Outer>(
      R"({"note":"hi","inner":{"n":1,"s":"é\n"},"prefs":{"user":["a"],"system":[]},)"
      R"("extra":{"b":[1,2.5,"x",{"z":1,"y":2}],"a":null},"maybe":{"n":2},"counts":{"a":1,"a":2,"B":-3}})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->counts, (std::map<std::string, std::int64_t>{{"B", -3}, {"a", 2}}));
  ASSERT_TRUE(r->maybe.has_value());
  EXPECT_EQ(r->maybe->n, 2u);
  // Declared field order; maps and json values with their keys in order.
  const std::string written =
      R"({"inner":{"n":1,"s":"é\n"},"list":[],"counts":{"B":-3,"a":2},"prefs":{"system":[],"user":["a"]},)"
      R"("extra":{"a":null,"b":[1,2.5,"x",{"y":2,"z":1}]},"maybe":{"n":2,"s":""},"note":"hi"})";
  // `B` sorts before `a` because the keys are compared by byte. `prefs` goes by the enum's order,
  // system before user, and `maybe` gains an `s` because a field filled from its default is still
  // written unless it has omit_empty.
  EXPECT_EQ(record::to_text(*r), written);
  auto again = record::from_value<Outer>(record::to_json_value(*r));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(record::to_text(*again), written);
  Outer bare;
  EXPECT_EQ(record::to_text(bare),
            R"({"inner":{"n":0,"s":""},"list":[],"counts":{},"prefs":{},"extra":null,"maybe":null})");
}

TEST(Record, NestingLimitCountsTheRecordsOwnLevels) {
  // The prefix is 25 bytes long and leaves one level open, the record's brace; `inner` is closed
  // again and no longer counts. With 126 lists the depth is 127 and is read. With 127 it would be
  // 128, and the error stands at the last opening bracket, 25 + 127 = column 152.
  const std::string prefix = R"({"inner":{"n":1},"extra":)";
  EXPECT_TRUE(record::from_text<Outer>(prefix + std::string(126, '[') + std::string(126, ']') + "}").ok());
  auto r = record::from_text<Outer>(prefix + std::string(127, '[') + std::string(127, ']') + "}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 152");
}

TEST(Record, Enumerations) {
  // An enum value may be given as its name, or as an object with that name as its one key and null
  // as the value. The routes differ in errors: for text in neither form the text route says
  // `expected value`, while from_value names what it found. In the object form an unknown name is
  // reported at the end of the key, column 7 for `boss`.
  check_errors<Role>({
      {R"("user")", "", ""},
      {R"({"user":null})", "", ""},
      {R"("boss")", "unknown variant `boss`, expected one of `system`, `user`, `assistant` at line 1 column 6",
       "unknown variant `boss`, expected one of `system`, `user`, `assistant`"},
      {R"({"boss":null})",
       "unknown variant `boss`, expected one of `system`, `user`, `assistant` at line 1 column 7",
       "unknown variant `boss`, expected one of `system`, `user`, `assistant`"},
      {R"({"user":1})", "invalid type: integer `1`, expected unit at line 1 column 9",
       "invalid type: integer `1`, expected unit"},
      {R"({})", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {R"({"user":null,"system":null})", "expected value at line 1 column 12",
       "invalid value: map, expected map with a single key"},
      {R"(5)", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"},
      {R"(null)", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {R"([])", "expected value at line 1 column 1", "invalid type: sequence, expected string or map"},
      {R"({"user":null)", "EOF while parsing an object at line 1 column 12", "-"},
      {R"({)", "EOF while parsing a value at line 1 column 1", "-"},
  });
  check_errors<Side>({
      {R"("up")", "unknown variant `up`, expected `left` or `right` at line 1 column 4",
       "unknown variant `up`, expected `left` or `right`"},
  });
  check_errors<Switch>({
      {R"("off")", "unknown variant `off`, expected `on` at line 1 column 5", "unknown variant `off`, expected `on`"},
  });
  EXPECT_EQ(record::to_text(Role::Assistant), R"("assistant")");
  EXPECT_EQ(record::to_json_value(Side::Right), nlohmann::json("right"));
  EXPECT_EQ(record::name_of(Role::System), "system");
}

TEST(Record, TaggedUnions) {
  check_errors<Shape>({
      {R"({"kind":"circle","r":1.5})", "", ""},
      {R"({"r":1.5,"kind":"circle","x":[1]})", "", ""},
      {R"(["circle",1.5])", "", ""},
      {R"(["empty"])", "", ""},
      {R"({"kind":"empty","x":1})", "", ""},
      {R"({"r":1.5})", "missing field `kind` at line 1 column 9", "missing field `kind`"},
      {R"([])", "missing field `kind` at line 1 column 2", "missing field `kind`"},
      {R"({"kind":"tri"})", "unknown variant `tri`, expected one of `circle`, `rect`, `empty` at line 1 column 13",
       "unknown variant `tri`, expected one of `circle`, `rect`, `empty`"},
      {R"({"kind":"circle","kind":"rect"})", "duplicate field `kind` at line 1 column 23", "-"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9",
       "invalid type: integer `5`, expected variant identifier"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Shape at line 1 column 1",
       "invalid type: integer `5`, expected internally tagged enum Shape"},
      // The case's own fields were buffered first: no position of their own.
      {R"({"kind":"circle"})", "missing field `r`", "missing field `r`"},
      {R"({"kind":"rect","w":1,"h":"x"})", "invalid type: string \"x\", expected u32",
       "invalid type: string \"x\", expected u32"},
      {R"({"kind":"rect","w":1,"w":2,"h":3})", "duplicate field `w`", "-"},
      {R"(["rect",1])", "invalid length 1, expected struct variant Shape::Rect with 2 elements",
       "invalid length 1, expected struct variant Shape::Rect with 2 elements"},
      {R"(["rect",1,2,3])", "invalid length 3, expected 2 elements in sequence",
       "invalid length 3, expected 2 elements in sequence"},
      {R"(["circle",1,2])", "invalid length 2, expected 1 element in sequence",
       "invalid length 2, expected 1 element in sequence"},
      {R"(["empty",1])", "invalid length 1, expected 0 elements in sequence",
       "invalid length 1, expected 0 elements in sequence"},
      // Syntax errors anywhere in the union are found while buffering it.
      {R"({"kind":"circle","r":1.5,"x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 36", "-"},
      {R"({"kind":"circle","r":)", "EOF while parsing a value at line 1 column 21", "-"},
  });
  // Inside another record the error gets the position the outer reader has reached. With a comma
  // after the union that is the union's closing brace, column 26. With the union as the last field
  // it is the holder's closing brace, 33 in the second row and 28 in the third, where a space
  // comes first.
  check_errors<Holder>({
      {R"({"shape":{"kind":"circle"},"n":1})", "missing field `r` at line 1 column 26", "missing field `r`"},
      {R"({"n":1,"shape":{"kind":"circle"}})", "missing field `r` at line 1 column 33", "missing field `r`"},
      {R"({"shape":{"kind":"circle"} })", "missing field `r` at line 1 column 28", "missing field `r`"},
  });
  // In a list it is the byte after the failing element: the comma at 19 for the first, the closing
  // bracket at 36 for the last.
  check_errors<std::vector<Shape>>({
      {R"([{"kind":"circle"},{"kind":"empty"}])", "missing field `r` at line 1 column 19", "missing field `r`"},
      {R"([{"kind":"empty"},{"kind":"circle"}])", "missing field `r` at line 1 column 36", "missing field `r`"},
  });
  Shape rect{Shape::Rect{3, 4}};
  EXPECT_EQ(record::to_text(rect), R"({"kind":"rect","w":3,"h":4})");
  EXPECT_EQ(record::to_text(Shape{Shape::Empty{}}), R"({"kind":"empty"})");
  EXPECT_EQ(record::to_json_value(rect), (nlohmann::json{{"kind", "rect"}, {"w", 3}, {"h", 4}}));
  EXPECT_EQ(record::tag_of(rect), "rect");
  auto back = record::from_text<Shape>(record::to_text(rect));
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(std::holds_alternative<Shape::Rect>(back->v));
  EXPECT_EQ(std::get<Shape::Rect>(back->v).h, 4u);
}

TEST(Record, TaggedUnionOverABareVariant) {
  // `["ping"]` has length 0, since the tag is not counted and nothing is left for `id`. An unknown
  // tag, unlike an error in a case's field, does have a position: the end of its string, column
  // 14.
  check_errors<Event>({
      {R"({"type":"ping","id":"x"})", "", ""},
      {R"({"type":"pong"})", "", ""},
      {R"({"type":"ping"})", "missing field `id`", "missing field `id`"},
      {R"(["ping"])", "invalid length 0, expected struct Ping with 1 element",
       "invalid length 0, expected struct Ping with 1 element"},
      {R"({"type":"pang"})", "unknown variant `pang`, expected `ping` or `pong` at line 1 column 14",
       "unknown variant `pang`, expected `ping` or `pong`"},
  });
  EXPECT_EQ(record::to_text(Event{Ping{"a"}}), R"({"type":"ping","id":"a"})");
  EXPECT_EQ(record::to_text(Event{Pong{}}), R"({"type":"pong"})");
}

TEST(Record, FixedArraysAndNameOrderedMaps) {
  using Triple = std::array<float, 3>;
  // A fixed array needs exactly its length. Too few elements are noticed at the closing bracket,
  // column 5, too many at the first extra one, column 8. An object is refused before its brace is
  // consumed, hence column 0.
  check_errors<Triple>({
      {"[1,2,3]", "", ""},
      {"[1,2]", "invalid length 2, expected an array of length 3 at line 1 column 5",
       "invalid length 2, expected an array of length 3"},
      {"[1,2,3,4]", "trailing characters at line 1 column 8", "invalid length 4, expected fewer elements in array"},
      {"[1,2,\"x\"]", "invalid type: string \"x\", expected f32 at line 1 column 8",
       "invalid type: string \"x\", expected f32"},
      {"{}", "invalid type: map, expected an array of length 3 at line 1 column 0",
       "invalid type: map, expected an array of length 3"},
  });
  EXPECT_EQ(record::to_text(Triple{0.5f, 1, 0.1f}), "[0.5,1.0,0.1]");
  // ByName sorts the map by the written names, so assistant comes first; the plain map below
  // follows the enum's values, where Assistant is last. The comparator is part of the type, so the
  // text must be read back into the same map type to be compared.
  std::map<Role, int, record::ByName<Role>> by_name{{Role::User, 1}, {Role::Assistant, 2}, {Role::System, 3}};
  EXPECT_EQ(record::to_text(by_name), R"({"assistant":2,"system":3,"user":1})");
  std::map<Role, int> by_value{{Role::User, 1}, {Role::Assistant, 2}, {Role::System, 3}};
  EXPECT_EQ(record::to_text(by_value), R"({"system":3,"user":1,"assistant":2})");
  auto back = record::from_text<std::map<Role, int, record::ByName<Role>>>(record::to_text(by_name));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, by_name);
}

TEST(Record, PartOfAParsedDocument) {
  // Positions are counted in the whole document and not from the node. `bad` is on the second
  // line, which starts with a space, and its string "x" fills columns 15 to 17 there.
  auto doc = json::parse("{\"ok\": {\"n\": 3},\n \"bad\": {\"n\": \"x\"}}");
  ASSERT_TRUE(doc.ok());
  auto ok = record::from_node<Num>(doc->root().find("ok"));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->n, 3u);
  auto bad = record::from_node<Num>(doc->root().find("bad"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "invalid type: string \"x\", expected u32 at line 2 column 17");
}

TEST(Record, WriterForms) {
  Request q{0.2f, "m\"1", 0, 0.1f};
  // The temperature widened, the zero count left out, the f32 field in its
  // own shortest digits.
  EXPECT_EQ(record::to_text(q), R"({"temperature":0.20000000298023224,"model":"m\"1","ratio":0.1})");
  // A nlohmann::json number with a fraction is held as a double, so here `ratio` is widened as
  // well and shows 0.10000000149011612. The keys come in sorted order and no longer as declared.
  EXPECT_EQ(json::to_text(record::to_json_value(q)),
            R"({"model":"m\"1","ratio":0.10000000149011612,"temperature":0.20000000298023224})");
  auto r = record::from_text<Request>(R"({"temperature":0.2,"model_name":"old"})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->temperature, 0.2f);
  EXPECT_EQ(r->model, "old");
  EXPECT_EQ(r->retries, 3u);
  Ints n;
  // JSON has no form for NaN or infinity, so both are written as null, which a plain float field
  // does not read back.
  n.h = std::numeric_limits<float>::quiet_NaN();
  n.i = std::numeric_limits<double>::infinity();
  n.g = -5;
  n.f = 18446744073709551615u;
  EXPECT_EQ(record::to_text(n),
            R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":18446744073709551615,"g":-5,"h":null,"i":null,"j":false})");
  EXPECT_TRUE(record::to_json_value(n)["h"].is_null());
  // An empty optional in a list has to be written as null: leaving it out would shift the elements
  // after it.
  std::map<std::string, std::vector<std::optional<double>>> m{{"b", {1.0, std::nullopt}}, {"a", {1e20, 0.5}}};
  EXPECT_EQ(record::to_text(m), R"({"a":[1e20,0.5],"b":[1.0,null]})");
  EXPECT_EQ(record::to_text(std::string("\x01\t\\")), R"("\u0001\t\\")");
}

}  // namespace
