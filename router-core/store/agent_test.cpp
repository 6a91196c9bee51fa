/*
 * Pins the exact JSON an agent is written as and the exact result or error for each input form.
 * The first test compares whole strings, so a renamed, moved or dropped key fails it. The second
 * runs one table of inputs through the text reader and the parsed-value reader, with the writer
 * passed along to the same helper.
 */
#include "store/agent.hpp"
#include "store/test_support.hpp"

#include <gtest/gtest.h>

namespace plexa::store {
namespace {

// Sets only id and name, so each expected agent shows that the other eleven fields fell back to
// their defaults.
Agent named(std::string id, std::string name) {
  Agent a;
  a.id = std::move(id);
  a.name = std::move(name);
  return a;
}

TEST(Agent, WritesAllThirteenKeysInOrder) {
  // Empty fields are still written: texts as "", lists as [], a missing model as null.
  EXPECT_EQ(named("", "Ada").serialize(),
            R"({"id":"","name":"Ada","role":"","description":"","instructions":"","avatar":"","color":"",)"
            R"("model":null,"tools":[],"auto_approve":[],"workspace":"","department":"","created_at":0})");
  Agent full = default_agent();
  // The built-in agent has no model and a zero time, so both are set here to show the nested
  // object and a negative number in the output.
  full.model = ModelRef{"p", "m"};
  full.created_at = -5;
  EXPECT_EQ(full.serialize(),
            R"({"id":"default","name":"Assistant","role":"General assistant",)"
            R"("description":"Routes every message to the best enabled model.","instructions":"","avatar":"",)"
            R"("color":"#305AFF","model":{"provider_id":"p","model":"m"},"tools":["files","web"],"auto_approve":[],)"
            R"("workspace":"","department":"","created_at":-5})");
  EXPECT_EQ(Agent::serialize_list({named("a", "A"), named("b", "B")}).front(), '[');
}

TEST(Agent, ReadsWithTheReadersMessages) {
  Agent with_model = named("", "n");
  with_model.model = ModelRef{"p", "m"};
  Agent negative = named("", "n");
  negative.created_at = -3;
  // Tool names are neither checked nor made unique, so the repeated and the unknown one both
  // survive the read.
  Agent repeated = named("", "");
  repeated.tools = {"files", "files", "nonsense"};
  // An array is filled by position, and name sits at index 1. Both [] and ["x"] therefore stop
  // there and report length 1, even though [] holds nothing. With fourteen elements the text
  // reader stops at column 43, where the extra 1 stands, while the parsed form reports the full
  // length. A default covers a missing key but not a null, so a null role fails. The too-large
  // time is one above the greatest 64-bit signed integer.
  const std::vector<test::ReadCase<Agent>> cases = {
      {"only a name", R"({"name":"Ada"})", "", named("", "Ada")},
      {"two-element array", R"(["x","Ada"])", "", named("x", "Ada")},
      {"model null", R"({"name":"n","model":null})", "", named("", "n")},
      {"model object", R"({"name":"n","model":{"provider_id":"p","model":"m"}})", "", with_model},
      {"model array", R"({"name":"n","model":["p","m"]})", "", with_model},
      {"negative time", R"({"name":"n","created_at":-3})", "", negative},
      {"nothing validated", R"({"name":"","tools":["files","files","nonsense"]})", "", repeated},
      {"unknown keys with nested values", R"({"x":{"y":[1,{"z":null}]},"name":"n","w":[[]]})", "", named("", "n")},
      {"no name", R"({"id":"a","role":"","description":"","instructions":"","avatar":"","color":"","model":null,)"
                  R"("tools":[],"auto_approve":[],"workspace":"","department":"","created_at":0})",
       "missing field `name` at line 1 column 166"},
      {"one element", R"(["x"])", "invalid length 1, expected struct Agent with 13 elements at line 1 column 5"},
      {"empty array", "[]", "invalid length 1, expected struct Agent with 13 elements at line 1 column 2"},
      {"fourteen elements", R"(["","n","","","","","",null,[],[],"","",0,1])", "trailing characters at line 1 column 43",
       {}, "invalid length 14, expected fewer elements in array"},
      {"model string", R"({"name":"n","model":"p/m"})", "invalid type: string \"p/m\", expected struct ModelRef at line 1 column 25"},
      {"fractional time", R"({"name":"n","created_at":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 28"},
      {"time as text", R"({"name":"n","created_at":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 28"},
      {"time too large", R"({"name":"n","created_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 44"},
      {"role null", R"({"name":"n","role":null})", "invalid type: null, expected a string at line 1 column 23"},
      {"tools not strings", R"({"name":"n","tools":[1]})", "invalid type: integer `1`, expected a string at line 1 column 22"},
      {"duplicate", R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18", {}, "-"},
      {"not a record", "7", "invalid type: integer `7`, expected struct Agent at line 1 column 1"},
      {"trailing", R"({"name":"n"}x)", "trailing characters at line 1 column 13", {}, "-"},
  };
  // Text errors end in a line and column; a parsed value has no position to report.
  test::check_reads(cases, [](std::string_view t) { return Agent::from_json(t); },
                    [](const nlohmann::json& v) { return Agent::from_value(v); },
                    [](const Agent& a) { return a.serialize(); });
}

}  // namespace
}  // namespace plexa::store
