/*
 * Pins the exact JSON text of stream events and tool definitions. Events are built through their
 * factories, written and compared byte for byte, so a changed key, order or escape fails here; the
 * tool definition is also read back.
 */
#include "store/stream_event.hpp"
#include "store/tool_def.hpp"

#include <gtest/gtest.h>

namespace plexa::store {
namespace {

TEST(StreamEvent, EveryVariantIsWrittenTypeFirst) {
  RouteDecision d;
  d.chosen = {"p", "m"};
  d.chosen_name = "M";
  d.reason = "r";
  struct Case {
    StreamEvent event;
    std::string json;
  };
  const Case cases[] = {
      {StreamEvent::routed(d),
       R"({"type":"routed","decision":{"chosen":{"provider_id":"p","model":"m"},"chosen_name":"M","fallbacks":[],"classification":null,"reason":"r","pinned":false}})"},
      {StreamEvent::delta("say \"hi\"\\\n\xC3\xA9\x01"), R"({"type":"delta","text":"say \"hi\"\\\n)" "\xC3\xA9" R"(\u0001"})"},
      {StreamEvent::thinking(""), R"({"type":"thinking","text":""})"},
      {StreamEvent::fallback({"a", "b"}, {"c", "d"}, "boom"),
       R"({"type":"fallback","from":{"provider_id":"a","model":"b"},"to":{"provider_id":"c","model":"d"},"error":"boom"})"},
      {StreamEvent::tool_call(ToolCall{"k", "web_search", {{"q", "x"}}}),
       R"({"type":"tool_call","call":{"id":"k","name":"web_search","input":{"q":"x"}}})"},
      {StreamEvent::tool_approval("k"), R"({"type":"tool_approval","call_id":"k"})"},
      {StreamEvent::tool_result("k", "", false), R"({"type":"tool_result","call_id":"k","output":"","is_error":false})"},
      {StreamEvent::notice("n"), R"({"type":"notice","message":"n"})"},
      {StreamEvent::memory(4294967295u, true), R"({"type":"memory","chunks":4294967295,"compressing":true})"},
      {StreamEvent::done(std::nullopt, std::nullopt), R"({"type":"done","input_tokens":null,"output_tokens":null})"},
      {StreamEvent::done(0, 12), R"({"type":"done","input_tokens":0,"output_tokens":12})"},
      {StreamEvent::error("e"), R"({"type":"error","message":"e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto text = c.event.serialize();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.json);
    EXPECT_EQ(nlohmann::json::parse(*text)["type"], std::string(c.event.type()));
  }
}

// The schema is built with "type" before "properties" but comes out the other way round, as
// nlohmann::json keeps object keys sorted.
TEST(ToolDef, WritesItsThreeFieldsWithTheSchemaKeysSorted) {
  const ToolDef def{"read_file", "Reads a file.", {{"type", "object"}, {"properties", nlohmann::json::object()}}};
  EXPECT_EQ(base::record::to_text(def),
            R"({"name":"read_file","description":"Reads a file.","input_schema":{"properties":{},"type":"object"}})");
  // A failed read falls back to an empty ToolDef, which differs from def and so fails the
  // comparison.
  EXPECT_EQ(base::record::from_value<ToolDef>(base::record::to_json_value(def)).value_or(ToolDef{}), def);
}

}  // namespace
}  // namespace plexa::store
