/*
 * Covers how tool calls and step lists are written, read back and refused. call() supplies a tool
 * call whose input varies, and lists go out through serialize_steps and come back through
 * RunStep::deserialize. Beyond the table of reader messages, the tests pin the nesting depth at
 * which an input changes from a JSON value to a string, and show the reader limit that makes this
 * necessary.
 */
#include "store/run_step.hpp"
#include "store/test_support.hpp"

#include <gtest/gtest.h>

namespace plexa::store {
namespace {

// The fixed id and name appear literally in the expected texts below.
ToolCall call(nlohmann::json input) { return ToolCall{"c1", "read_file", std::move(input)}; }

TEST(RunStep, WritesKindFirstThenTheFieldsInOrder) {
  // The input is given with z before a but is expected as a, z: nlohmann::json keeps object keys
  // sorted. Record fields follow their Schema order instead.
  const std::vector<RunStep> steps = {RunStep::text("a \"b\"\n"),
                                      RunStep::tool(call({{"z", 1}, {"a", nullptr}}), "", true, true)};
  EXPECT_EQ(serialize_steps(steps).value_or(""),
            R"([{"kind":"text","text":"a \"b\"\n"},)"
            R"({"kind":"tool","call":{"id":"c1","name":"read_file","input":{"a":null,"z":1}},"output":"","is_error":true,"denied":true}])");
  // A null input is written out, because the reader treats an absent input key as an error.
  EXPECT_EQ(call(nullptr).serialize(), R"({"id":"c1","name":"read_file","input":null})");
}

TEST(RunStep, ReadsStoredListsWithTheReadersMessages) {
  // Columns show when an error is noticed. A missing kind is reported at the step's own closing
  // brace, column 13 of [{"text":"t"}], while a missing text is reported one character after the
  // step, column 17 of [{"kind":"text"}]. Array lengths leave out the kind, so ["text"] has length
  // 0. A tool array may stop after is_error, since denied has a default, but not before it.
  const std::vector<test::ReadCase<std::vector<RunStep>>> cases = {
      {"text before kind", R"([{"text":"hi","kind":"text"}])", "", std::vector<RunStep>{RunStep::text("hi")}},
      {"tool without denied", R"([{"kind":"tool","call":{"id":"i","name":"n","input":[1]},"output":"o","is_error":false}])",
       "", std::vector<RunStep>{RunStep::tool(ToolCall{"i", "n", {1}}, "o", false)}},
      {"null input", R"([{"kind":"tool","call":{"id":"i","name":"n","input":null},"output":"","is_error":true,"denied":true}])",
       "", std::vector<RunStep>{RunStep::tool(ToolCall{"i", "n", nullptr}, "", true, true)}},
      {"extra key", R"([{"kind":"text","text":"t","seen":{"a":[]}}])", "", std::vector<RunStep>{RunStep::text("t")}},
      {"array forms", R"([["text","t"],["tool",["i","n",{}],"o",true]])", "",
       std::vector<RunStep>{RunStep::text("t"), RunStep::tool(ToolCall{"i", "n", nlohmann::json::object()}, "o", true)}},
      {"empty list", "[]", "", std::vector<RunStep>{}},
      {"no kind", R"([{"text":"t"}])", "missing field `kind` at line 1 column 13"},
      {"unknown kind", R"([{"kind":"image"}])", "unknown variant `image`, expected `text` or `tool` at line 1 column 16"},
      {"kind not a string", R"([{"kind":1}])", "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {"text missing", R"([{"kind":"text"}])", "missing field `text` at line 1 column 17"},
      {"call missing input", R"([{"kind":"tool","call":{"id":"i","name":"n"},"output":"","is_error":false}])",
       "missing field `input` at line 1 column 75"},
      {"two outputs", R"([{"kind":"tool","output":"a","output":"b"}])", "duplicate field `output` at line 1 column 43", {}, "-"},
      {"step not a record", R"([5])", "invalid type: integer `5`, expected internally tagged enum RunStep at line 1 column 2"},
      {"call not a record", R"([{"kind":"tool","call":"x","output":"","is_error":false}])",
       "invalid type: string \"x\", expected struct ToolCall at line 1 column 57"},
      {"short text array", R"([["text"]])", "invalid length 0, expected struct variant RunStep::Text with 1 element at line 1 column 10"},
      {"short tool array", R"([["tool",["i","n",1],"o"]])",
       "invalid length 2, expected struct variant RunStep::Tool with 4 elements at line 1 column 26"},
      {"short call array", R"([["tool",["i","n"],"o",false]])",
       "invalid length 2, expected struct ToolCall with 3 elements at line 1 column 30"},
      {"not a list", R"({"kind":"text","text":"t"})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  test::check_reads(cases, [](std::string_view t) { return RunStep::deserialize(t); },
                    [](const nlohmann::json& v) { return base::record::from_value<std::vector<RunStep>>(v); },
                    [](const std::vector<RunStep>& s) { return serialize_steps(s).value_or(""); });
}

TEST(RunStep, InputsTooDeepForTheReaderAreKeptAsText) {
  // Wraps the number 1 in the given count of arrays: depth 2 gives [[1]]. The number itself adds
  // no level.
  auto nested = [](int depth) {
    nlohmann::json v = 1;
    for (int i = 0; i < depth; ++i) v = nlohmann::json::array({v});
    return v;
  };
  struct Case {
    int depth;
    bool kept_as_value;
  };
  // 124 is the deepest input still written as a value and 125 the first turned into text; 400 lies
  // far past the limit.
  for (const Case& c : {Case{124, true}, Case{125, false}, Case{400, false}}) {
    SCOPED_TRACE(c.depth);
    const std::vector<RunStep> steps = {RunStep::tool(call(nested(c.depth)), "o", false)};
    const std::string text = serialize_steps(steps).value_or("");
    auto back = RunStep::deserialize(text);
    // Holds for all three depths: whatever form the input took, the list must read back.
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    const auto& input = back->at(0).as_tool()->call.input;
    if (c.kept_as_value)
      EXPECT_EQ(input, nested(c.depth));
    else
      EXPECT_EQ(input, nlohmann::json(nested(c.depth).dump()));
  }
  // The reader's own limit is what the writer guards against.
  std::string too_deep = R"([{"kind":"tool","call":{"id":"i","name":"n","input":)" + std::string(125, '[') +
                         std::string(125, ']') + R"(},"output":"","is_error":false}])";
  // Built by hand to bypass the writer. The text before the brackets is 52 characters long, so
  // column 177 is the 125th bracket; with the list, step and call around it, that bracket opens
  // level 128.
  EXPECT_EQ(RunStep::deserialize(too_deep).error().to_string(), "recursion limit exceeded at line 1 column 177");
}

TEST(RunStep, TheReaderRefusesBytesThatAreNotUtf8) {
  // Why the store replaces such bytes before it writes a step list.
  auto bad = RunStep::deserialize("[{\"kind\":\"text\",\"text\":\"a\xFF\"}]");
  ASSERT_FALSE(bad.ok());
  // Only the presence of a position is checked, not the wording.
  EXPECT_NE(bad.error().to_string().find("at line 1"), std::string::npos) << bad.error().to_string();
}

TEST(ToolCall, ReadsTheThreeRequiredFields) {
  // Keys may come in any order, and the nested input keeps its mix of integer, fraction and
  // string.
  EXPECT_EQ(ToolCall::deserialize(R"({"name":"n","id":"i","input":{"a":[1,2.5,"x"]}})").value_or(ToolCall{}),
            (ToolCall{"i", "n", {{"a", {1, 2.5, "x"}}}}));
  // Absent is not the same as null: the next check accepts an explicit null as input.
  EXPECT_EQ(ToolCall::deserialize(R"({"id":"i","name":"n"})").error().to_string(),
            "missing field `input` at line 1 column 21");
  EXPECT_EQ(ToolCall::from_value(nlohmann::json::array({"i", "n", nullptr})).value_or(ToolCall{}),
            (ToolCall{"i", "n", nullptr}));
}

}  // namespace
}  // namespace plexa::store
