/*
 * Checks the JSON form of a routing decision and of its category names: the exact text written,
 * what reads back, and the wording and column of reader errors. routed() and kRoutedJson describe
 * one decision, as a value and as text, so a change to one needs the same change in the other. The
 * write test compares the two directly. The read test feeds them, with many malformed inputs,
 * through test::check_reads together with the text reader, the value reader and the writer.
 */
#include "store/route.hpp"
#include "store/test_support.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace plexa::store {
namespace {

// Leaves pinned at its default, which kRoutedJson spells out as false. The fallback pairs are
// provider_id first, then model.
RouteDecision routed() {
  RouteDecision d;
  d.chosen = {"ollama-local", "qwen3:8b"};
  d.chosen_name = "Qwen3 8B";
  d.fallbacks = {{"a", "b"}, {"c", "d"}};
  d.classification = Classification{Category::SummarizeExtract, 0.2f, 3.0f, "tarsi", 7};
  d.reason = "summaries";
  return d;
}

constexpr std::string_view kRoutedJson =
    R"({"chosen":{"provider_id":"ollama-local","model":"qwen3:8b"},"chosen_name":"Qwen3 8B",)"
    R"("fallbacks":[{"provider_id":"a","model":"b"},{"provider_id":"c","model":"d"}],)"
    R"("classification":{"category":"summarize_extract","confidence":0.2,"complexity":3.0,"backend":"tarsi","latency_ms":7},)"
    R"("reason":"summaries","pinned":false})";

// Comparing whole strings pins key order as well as content. 0.2f is not exactly 0.2 once widened
// to double, so the expected "0.2" holds only if floats are written with the fewest digits that
// identify them; 3.0f keeps its ".0".
TEST(RouteDecision, WritesInDeclaredOrderWithShortestFloats) {
  EXPECT_EQ(routed().to_json().value_or(""), kRoutedJson);
  RouteDecision pinned;
  pinned.chosen = {"p", "m"};
  pinned.pinned = true;
  EXPECT_EQ(pinned.to_json().value_or(""),
            R"({"chosen":{"provider_id":"p","model":"m"},"chosen_name":"","fallbacks":[],"classification":null,"reason":"","pinned":true})");
  // The value_or fallback differs from pinned, so a failed write or read fails the comparison
  // instead of slipping through.
  EXPECT_EQ(RouteDecision::deserialize(pinned.to_json().value_or("")).value_or(RouteDecision{}), pinned);
}

// JSON has no NaN or infinity. One such score costs the whole classification, which reads back as
// nullopt, but the text must stay readable and the other fields, here the fallbacks, must survive.
TEST(RouteDecision, NonFiniteScoresAreStoredAsNoClassification) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    RouteDecision d = routed();
    d.classification->complexity = bad;
    const std::string text = d.to_json().value_or("");
    auto back = RouteDecision::deserialize(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().to_string();
    EXPECT_EQ(back->classification, std::nullopt);
    EXPECT_EQ(back->fallbacks, d.fallbacks);
  }
}

TEST(RouteDecision, ReadsWithTheReadersMessages) {
  const std::string d(kRoutedJson);
  // Expected result when the classification key is absent: the same as an explicit null, not an
  // error.
  RouteDecision without = routed();
  without.classification.reset();
  // A case with an empty message must read to the value given; the others must fail with exactly
  // that message. Columns count from 1 and point at where reading stopped: "no pinned" is 64
  // characters long and its error names column 64, the closing brace, since a field is known to be
  // missing only there. A repeated key is reported at the end of its second name, column 22. A
  // parsed nlohmann::json object cannot hold a key twice, so duplicates are visible only in text.
  const std::vector<test::ReadCase<RouteDecision>> cases = {
      {"as written", d, "", routed()},
      {"keys in another order and an extra key",
       R"({"pinned":false,"reason":"summaries","x":null,"fallbacks":[["a","b"],["c","d"]],"chosen_name":"Qwen3 8B",)"
       R"("classification":{"latency_ms":7,"backend":"tarsi","complexity":3,"confidence":0.2,"category":"summarize_extract"},)"
       R"("chosen":["ollama-local","qwen3:8b"]})",
       "", routed()},
      {"no classification key", R"({"chosen":["ollama-local","qwen3:8b"],"chosen_name":"Qwen3 8B","fallbacks":[["a","b"],["c","d"]],"reason":"summaries","pinned":false})",
       "", without},
      {"array form", R"([["p","m"],"n",[],null,"r",true])", "",
       RouteDecision{{"p", "m"}, "n", {}, std::nullopt, "r", true}},
      {"no pinned", R"({"chosen":["p","m"],"chosen_name":"","fallbacks":[],"reason":""})",
       "missing field `pinned` at line 1 column 64"},
      {"classification without latency",
       R"({"chosen":["p","m"],"chosen_name":"","fallbacks":[],"reason":"","pinned":true,)"
       R"("classification":{"category":"code","confidence":1,"complexity":1,"backend":"b"}})",
       "missing field `latency_ms` at line 1 column 158"},
      {"unknown category",
       R"({"classification":{"category":"chat","confidence":1,"complexity":1,"backend":"b","latency_ms":1}})",
       "unknown variant `chat`, expected one of `code`, `math_reasoning`, `creative`, `summarize_extract`, `general` at line 1 column 36"},
      {"chosen as string", R"({"chosen":"p/m"})", "invalid type: string \"p/m\", expected struct ModelRef at line 1 column 15"},
      {"duplicate", R"({"reason":"a","reason":"b"})", "duplicate field `reason` at line 1 column 22", {}, "-"},
      {"short array", R"([["p","m"],"n",[],null,"r"])", "invalid length 5, expected struct RouteDecision with 6 elements at line 1 column 27"},
      {"short classification array", R"([["p","m"],"n",[],["code",1,1,"b"],"r",true])",
       "invalid length 4, expected struct Classification with 5 elements at line 1 column 34"},
      {"not a record", "true", "invalid type: boolean `true`, expected struct RouteDecision at line 1 column 4"},
      {"classification not a record", R"([["p","m"],"n",[],1,"r",true])",
       "invalid type: integer `1`, expected struct Classification at line 1 column 19"},
      {"confidence as text", R"([["p","m"],"n",[],["code","1",1,"b",1],"r",true])",
       "invalid type: string \"1\", expected f32 at line 1 column 29"},
      {"trailing", d + " x", "trailing characters at line 1 column " + std::to_string(d.size() + 2), {}, "-"},
  };
  test::check_reads(cases, [](std::string_view t) { return RouteDecision::deserialize(t); },
                    [](const nlohmann::json& v) { return RouteDecision::from_value(v); },
                    [](const RouteDecision& r) { return r.to_json().value_or(""); });
}

TEST(Category, NamesInDeclaredOrder) {
  std::vector<std::string> names;
  for (auto c : kCategories) names.emplace_back(name(c));
  EXPECT_EQ(names, (std::vector<std::string>{"code", "math_reasoning", "creative", "summarize_extract", "general"}));
  // The fallback is a category other than the expected one, here and below, so an error cannot
  // pass as a match.
  EXPECT_EQ(category_from_name("summarize_extract").value_or(Category::Code), Category::SummarizeExtract);
  // Names are matched case-sensitively. The message carries no position because a bare name is
  // looked up, not a JSON text.
  EXPECT_EQ(category_from_name("General").error().to_string(),
            "unknown variant `General`, expected one of `code`, `math_reasoning`, `creative`, `summarize_extract`, `general`");
  // The braces build the object {"code":null}, a second accepted spelling of a category beside the
  // plain string.
  EXPECT_EQ(category_from_value(nlohmann::json{{"code", nullptr}}).value_or(Category::General), Category::Code);
  EXPECT_EQ(category_from_json(R"( "creative" )").value_or(Category::General), Category::Creative);
}

}  // namespace
}  // namespace plexa::store
