/*
 * Pins the JSON form of the settings record in both directions and the rule that decides whether a
 * model is usable. Writing is compared with exact text, so key order and spelling are part of what
 * these tests hold fixed. Reading is driven by one table of inputs, handed to test::check_reads
 * together with the text reader, the parsed-value reader and the writer. Expected records are made
 * by changing a default one, so a row states just what differs from the defaults.
 */
#include "store/settings.hpp"
#include "store/test_support.hpp"

#include <gtest/gtest.h>

namespace plexa::store {
namespace {

// The adjacent literals join into one text without white space. An absent optional is written as
// null and empty sets and maps keep their keys, so a default record still shows its whole shape.
constexpr std::string_view kDefaultJson =
    R"({"disabled_providers":[],"disabled_models":[],"prefer_local":true,"category_preferences":{},)"
    R"("search_provider":"auto","searxng_url":null,"approval_mode":"ask_changes",)"
    R"("compress_after_tokens":20000,"compression_model":null})";

// Applies the callable to a fresh default record and returns the result by value, which lets a
// table row build its expected record inside one expression.
Settings with(auto change) {
  Settings s;
  change(s);
  return s;
}

TEST(Settings, DefaultRecordIsWrittenWithAllNineKeys) {
  EXPECT_EQ(Settings{}.to_json(), kDefaultJson);
  Settings full;
  // Inserted as b, a; the set orders them, so the text must read "a","b".
  full.disabled_providers = {"b", "a"};
  full.disabled_models = {"p/z", "p/a"};
  full.prefer_local = false;
  // Preference lists are vectors, so the repeated x/1 survives and the order given is kept.
  // General goes in before Code, yet code comes first in the text because the map is ordered by
  // category.
  full.category_preferences[Category::General] = {"x/1", "x/1"};
  full.category_preferences[Category::Code] = {"y/2"};
  full.search_provider = SearchProvider::Searxng;
  full.searxng_url = "   ";
  full.approval_mode = ApprovalMode::Auto;
  full.compress_after_tokens = 0;
  full.compression_model = ModelRef{"p", "m"};
  EXPECT_EQ(full.to_json(),
            R"({"disabled_providers":["a","b"],"disabled_models":["p/a","p/z"],"prefer_local":false,)"
            R"("category_preferences":{"code":["y/2"],"general":["x/1","x/1"]},"search_provider":"searxng",)"
            R"("searxng_url":"   ","approval_mode":"auto","compress_after_tokens":0,)"
            R"("compression_model":{"provider_id":"p","model":"m"}})");
  // Each field of full differs from its default, so a key lost on reading would show here. A
  // failed read turns into a default record, which isn't equal to full either.
  EXPECT_EQ(Settings::from_json(full.to_json()).value_or(Settings{}), full);
}

TEST(Settings, ReadsWithDefaultsAndTheReadersMessages) {
  const std::string categories = "expected one of `code`, `math_reasoning`, `creative`, `summarize_extract`, `general`";
  // A row holds a name, the input, the expected message (empty when reading succeeds) and the
  // expected record. A fifth text is given where a parsed value has another outcome than the text.
  // Columns count from 1 and for a number out of range point at its last character: in the
  // negative tokens row the colon is column 25 and -1 fills 26 and 27, hence 27. The u32 limit is
  // tested on both sides, 4294967295 read and 4294967296 refused.
  const std::vector<test::ReadCase<Settings>> cases = {
      {"empty object", "{}", "", Settings{}},
      {"empty array", "[]", "", Settings{}},
      {"only prefer_local", R"({"prefer_local":false})", "", with([](Settings& s) { s.prefer_local = false; })},
      {"unknown key", R"({"theme":{"dark":[1,2]},"prefer_local":false})", "",
       with([](Settings& s) { s.prefer_local = false; })},
      {"set collapses and sorts", R"({"disabled_models":["b","a","a"]})", "",
       with([](Settings& s) { s.disabled_models = {"a", "b"}; })},
      {"retired search name", R"({"search_provider":"duck_duck_go"})", "", Settings{}},
      {"compression off", R"({"compress_after_tokens":0})", "", with([](Settings& s) { s.compress_after_tokens = 0; })},
      {"largest u32", R"({"compress_after_tokens":4294967295})", "",
       with([](Settings& s) { s.compress_after_tokens = 4294967295u; })},
      {"model as array", R"({"compression_model":["p","m"]})", "",
       with([](Settings& s) { s.compression_model = ModelRef{"p", "m"}; })},
      {"searxng untouched", R"({"searxng_url":"   "})", "", with([](Settings& s) { s.searxng_url = "   "; })},
      {"later category list wins", R"({"category_preferences":{"code":["a"],"code":["b"]}})", "",
       with([](Settings& s) { s.category_preferences[Category::Code] = {"b"}; }), "-"},
      {"array form", R"([["x"],[],false])", "", with([](Settings& s) {
         // In array form the values stand in field order, here providers, models and prefer_local;
         // the remaining six fields take their defaults. With nine fields, a tenth element is
         // refused.
         s.disabled_providers = {"x"};
         s.prefer_local = false;
       })},
      {"white space around", " \t\n{}\r\n ", "", Settings{}},
      {"null approval", R"({"approval_mode":null})", "expected value at line 1 column 18", {},
       "invalid type: null, expected string or map"},
      {"null search", R"({"search_provider":null})", "expected value at line 1 column 20", {},
       "invalid type: null, expected string or map"},
      {"bad approval", R"({"approval_mode":"always"})",
       "unknown variant `always`, expected one of `ask_all`, `ask_changes`, `ask_critical`, `auto` at line 1 column 25"},
      {"negative tokens", R"({"compress_after_tokens":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 27"},
      {"too many tokens", R"({"compress_after_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
      {"fractional tokens", R"({"compress_after_tokens":2.5})",
       "invalid type: floating point `2.5`, expected u32 at line 1 column 28"},
      {"capital category", R"({"category_preferences":{"Code":[]}})", "unknown variant `Code`, " + categories + " at line 1 column 31"},
      {"category list not an array", R"({"category_preferences":{"code":"a"}})",
       "invalid type: string \"a\", expected a sequence at line 1 column 35"},
      {"map not a map", R"({"category_preferences":[]})", "invalid type: sequence, expected a map at line 1 column 24"},
      {"set of numbers", R"({"disabled_providers":[1]})", "invalid type: integer `1`, expected a string at line 1 column 24"},
      {"prefer_local null", R"({"prefer_local":null})", "invalid type: null, expected a boolean at line 1 column 20"},
      {"searxng number", R"({"searxng_url":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {"model string", R"({"compression_model":"p/m"})",
       "invalid type: string \"p/m\", expected struct ModelRef at line 1 column 26"},
      {"duplicate key", R"({"prefer_local":true,"prefer_local":false})",
       "duplicate field `prefer_local` at line 1 column 35", {}, "-"},
      {"ten elements", "[[],[],true,{},\"auto\",null,\"auto\",1,null,0]", "trailing characters at line 1 column 42", {},
       "invalid length 10, expected fewer elements in array"},
      {"null text", "null", "invalid type: null, expected struct Settings at line 1 column 4"},
      {"second value", "{} {}", "trailing characters at line 1 column 4", {}, "-"},
      {"cut short", R"({"prefer_local":)", "EOF while parsing a value at line 1 column 16", {}, "-"},
  };
  // A parsed value has no positions left to report. The rows ending in "-" hold repeated keys,
  // text after the first value or cut-off input, none of which can be seen in a parsed value.
  test::check_reads(cases, [](std::string_view t) { return Settings::from_json(t); },
                    [](const nlohmann::json& v) { return Settings::from_value(v); },
                    [](const Settings& s) { return s.to_json(); });
  // The retired name reads as Auto and isn't remembered: writing the record again gives "auto".
  EXPECT_EQ(Settings::from_json(R"({"search_provider":"duck_duck_go"})").value_or(Settings{}).to_json(), kDefaultJson);
}

// The provider and the model key are looked up separately, and either one being listed switches
// the model off. The key for {"on", "bad"} is "on/bad".
TEST(Settings, IsEnabledComparesWholeTexts) {
  Settings s;
  s.disabled_providers = {"off"};
  s.disabled_models = {"on/bad"};
  EXPECT_FALSE(s.is_enabled({"off", "any"}));
  EXPECT_FALSE(s.is_enabled({"on", "bad"}));
  EXPECT_TRUE(s.is_enabled({"on", "good"}));
  // Case and trailing spaces count: "Off" isn't "off", and "on/bad " isn't "on/bad".
  EXPECT_TRUE(s.is_enabled({"Off", "any"}));
  EXPECT_TRUE(s.is_enabled({"on", "bad "}));
}

}  // namespace
}  // namespace plexa::store
