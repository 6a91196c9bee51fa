/*
 * Checks the Anthropic provider from both ends: the exact requests it sends and the events it
 * makes from an answer. Request, status and listing tests run the provider against a local server
 * and then inspect what arrived. Stream tests skip HTTP and feed text chunks straight to
 * read_chat_stream, comparing a printed form of the events.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/anthropic.hpp"
#include "providers/test_support.hpp"
#include "testing/fake_http_server.hpp"

namespace plexa::providers {
namespace {

using nlohmann::json;
using store::Role;
using testing::FakeHttpServer;
using testing::Reply;
constexpr auto msg = test::message;

// Runs the reader alone with "m" as the model name, which is why the cut-off error below begins
// with "anthropic chat m".
test::ChatRun read(std::vector<std::string> chunks, bool fail_at_end = false) {
  return test::read_stream(
      std::move(chunks), [](sse::LineReader& r, EventSender& tx) { return anthropic::read_chat_stream(r, "m", tx); },
      fail_at_end);
}

// Bodies are compared as whole strings, so an added field, another key order or a different number
// format fails the test. All cases go through one server and one provider.
TEST(AnthropicWire, RequestBodiesByteForByte) {
  ChatRequest plain;
  plain.messages = {msg(Role::User, "Hi")};

  ChatRequest systems;
  // The empty third message still adds its separator, so the expected system text ends in two line
  // breaks. Both system messages leave the message list, which holds only "Hi".
  systems.messages = {msg(Role::System, "One."), msg(Role::User, "Hi"), msg(Role::System, "")};
  // The float is widened to a double before printing, hence 0.20000000298023224 in the expected
  // body.
  systems.temperature = 0.2f;

  ChatRequest images;
  images.messages = {msg(Role::User, "What is this?")};
  images.messages[0].images = {"AAAA"};

  // Covers each way a tool message can sit among the others: an empty user text, an assistant turn
  // of calls only, two results in a row, text together with a call, and a result that comes late.
  ChatRequest round_trip;
  round_trip.tools = {store::ToolDef{"read_file", "Reads.", json{{"type", "object"}}}};
  round_trip.messages = {msg(Role::User, "")};
  ChatMessage calls = msg(Role::Assistant, "");
  // The second call has null as its input, which must go out as null and not be turned into {}.
  calls.tool_calls = {store::ToolCall{"c1", "read_file", json{{"path", "a"}}},
                      store::ToolCall{"c2", "read_file", json(nullptr)}};
  round_trip.messages.push_back(calls);
  // Two results in a row must end up as two blocks of one user message.
  for (const char* id : {"c1", "c2"}) {
    ChatMessage result = msg(Role::Tool, std::string("out ") + id);
    result.tool_call_id = id;
    round_trip.messages.push_back(result);
  }
  ChatMessage said = msg(Role::Assistant, "Let me look.");
  said.tool_calls = {store::ToolCall{"c3", "read_file", json::object()}};
  round_trip.messages.push_back(said);
  // This user text stands between call c3 and its result. The last message then starts with a text
  // block, so the result must open a new user message instead of joining this one.
  round_trip.messages.push_back(msg(Role::User, "and?"));
  ChatMessage late = msg(Role::Tool, "out c3");
  late.tool_call_id = "c3";
  round_trip.messages.push_back(late);

  struct Case {
    const char* name;
    ChatRequest request;
    std::string body;
  };
  const Case cases[] = {
      {"plain chat: exactly max_tokens, messages, model, stream", plain,
       R"({"max_tokens":16000,"messages":[{"content":[{"text":"Hi","type":"text"}],"role":"user"}],"model":"claude-x","stream":true})"},
      {"system texts joined, temperature", systems,
       R"({"max_tokens":16000,"messages":[{"content":[{"text":"Hi","type":"text"}],"role":"user"}],"model":"claude-x","stream":true,"system":"One.\n\n","temperature":0.20000000298023224})"},
      {"image block before the text block", images,
       R"({"max_tokens":16000,"messages":[{"content":[{"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"},{"text":"What is this?","type":"text"}],"role":"user"}],"model":"claude-x","stream":true})"},
      {"tool round trip", round_trip,
       R"({"max_tokens":16000,"messages":[{"content":[{"text":"","type":"text"}],"role":"user"},{"content":[{"id":"c1","input":{"path":"a"},"name":"read_file","type":"tool_use"},{"id":"c2","input":null,"name":"read_file","type":"tool_use"}],"role":"assistant"},{"content":[{"content":"out c1","tool_use_id":"c1","type":"tool_result"},{"content":"out c2","tool_use_id":"c2","type":"tool_result"}],"role":"user"},{"content":[{"text":"Let me look.","type":"text"},{"id":"c3","input":{},"name":"read_file","type":"tool_use"}],"role":"assistant"},{"content":[{"text":"and?","type":"text"}],"role":"user"},{"content":[{"content":"out c3","tool_use_id":"c3","type":"tool_result"}],"role":"user"}],"model":"claude-x","stream":true,"tools":[{"description":"Reads.","input_schema":{"type":"object"},"name":"read_file"}]})"},
  };
  FakeHttpServer server;
  // The shortest answer that counts as complete; without message_stop each chat here would return
  // an error.
  server.on("POST", "/v1/messages", Reply::stream({"data: {\"type\":\"message_stop\"}\n\n"}));
  AnthropicProvider p("anthropic", "Anthropic", "", server.url("/v1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = test::run_chat(p, "claude-x", c.request);
    ASSERT_TRUE(run.status.ok()) << run.status.error().to_string();
    // The server keeps requests from all cases, so the newest one belongs to this case.
    auto r = server.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/messages");
    EXPECT_EQ(r.header("x-api-key"), "");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.body);
  }
}

// Looks at the raw request head, where an empty header is visible as a line with nothing after the
// colon. The match also fixes that the version header comes directly after the key.
TEST(AnthropicWire, AnEmptyKeyIsStillSent) {
  test::RawHeadCapture raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(AnthropicProvider("a", "A", "", raw.url("/v1")).status().online);
  EXPECT_THAT(raw.head(), ::testing::HasSubstr("\r\nx-api-key:\r\nanthropic-version: 2023-06-01\r\n"));
}

TEST(AnthropicStatusAndList, Answers) {
  struct Case {
    int code;
    ProviderStatus status;
  };
  // 401 has a text of its own, while other codes show their number and reason phrase. 529 has no
  // standard phrase, so a placeholder stands there.
  const Case cases[] = {
      {401, ProviderStatus::down("API key rejected")},
      {403, ProviderStatus::down("HTTP 403 Forbidden")},
      {529, ProviderStatus::down("HTTP 529 <unknown status code>")},
  };
  FakeHttpServer server;
  AnthropicProvider p("anthropic", "Anthropic", "sk-ant", server.url("/v1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Without this, the route of the previous code would still be registered for the same path.
    server.clear_routes();
    server.on("GET", "/v1/models", Reply::text("", c.code));
    EXPECT_EQ(p.status(), c.status);
  }
  server.clear_routes();
  // Three entries give two models: the one with the number 7 as its id is dropped, and claude-b,
  // which has no display name, must show its id.
  server.on("GET", "/v1/models",
            Reply::json(R"({"data":[{"id":"claude-a","display_name":"Claude A"},{"id":7},{"id":"claude-b"}],)"
                        R"("has_more":true})"));
  auto up = p.status();
  EXPECT_TRUE(up.online);
  EXPECT_TRUE(up.latency_ms);
  auto models = p.list_models();
  ASSERT_TRUE(models.ok()) << models.error().to_string();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].display_name, "Claude A");
  EXPECT_EQ((*models)[1].display_name, "claude-b");
  // Capabilities and locality are the same for each model because the provider sets them itself.
  // The other three fields stay unset, since the listing does not fill them.
  for (const auto& m : *models) {
    EXPECT_EQ(m.provider_id, "anthropic");
    EXPECT_EQ(m.caps, (Caps{true, true, true, 200000}));
    EXPECT_EQ(m.locality, Locality::Cloud);
    EXPECT_FALSE(m.loaded);
    EXPECT_FALSE(m.params_b);
    EXPECT_FALSE(m.size_bytes);
  }
  // The listing ran after the status probe, so its request is the last one recorded.
  auto list_req = server.requests().back();
  EXPECT_EQ(list_req.path, "/v1/models");
  EXPECT_EQ(list_req.query, "limit=100");
  EXPECT_EQ(list_req.header("x-api-key"), "sk-ant");
}

// One complete answer that mixes the forms the reader must accept: event lines, a ping, a line
// ending in CRLF, a two-byte character, an empty text delta, tool input in two fragments and a
// tool call without input. The last line is not JSON and must never be parsed, because it follows
// message_stop.
const std::string kFullStream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":25}}}\n\n"
    "event: ping\ndata: {\"type\":\"ping\"}\n\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\"}}\n"
    "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"hm\"}}\n"
    "data: {\"type\":\"content_block_stop\"}\n"
    "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"H\xC3\xA9\"}}\r\n"
    "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\"}}\n"
    "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"tool_use\",\"id\":\"tu1\",\"name\":\"read\"}}\n"
    "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"p\\\":\"}}\n"
    "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"1}\"}}\n"
    "data: {\"type\":\"content_block_stop\"}\n"
    "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"tool_use\",\"id\":\"tu2\",\"name\":\"x\"}}\n"
    "data: {\"type\":\"content_block_stop\"}\n"
    "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":7}}\n"
    "data: {\"type\":\"message_stop\"}\n"
    "data: not json after the end\n";

// Cuts the stream at each offset i and again five bytes later, so i = 10 cuts at 10 and 15. Some
// cuts thus fall inside the two-byte character, between CR and LF, or within an escape, and none
// may change the events. The empty text delta still counts as an event.
TEST(AnthropicStream, EverySplitGivesTheSameEvents) {
  const std::string expected =
      "thinking hm\ndelta H\xC3\xA9\ndelta \ntool_call tu1 read {\"p\":1}\ntool_call tu2 x {}\ndone 25 7\n";
  for (std::size_t i = 0; i < kFullStream.size(); ++i) {
    auto run = read(test::split_at(kFullStream, {i, std::min(kFullStream.size(), i + 5)}));
    ASSERT_TRUE(run.status.ok()) << run.status.error().to_string();
    ASSERT_EQ(test::describe(run.events), expected) << "split at " << i;
  }
}

TEST(AnthropicStream, EdgeCases) {
  // Each case gives a name, the raw stream, the printed events and the expected error, or nullopt
  // for success. Parse errors are given only by their opening words. In the replaced block case
  // the first call disappears; the second has a numeric id and no name, so both print as empty and
  // "tool_call" is followed by three spaces.
  const std::vector<test::StreamCase> cases = {
      {"error event without a message", "data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded\"}}\n", "",
       "anthropic error"},
      {"error event with a message", "data: {\"type\":\"error\",\"error\":{\"message\":\"Overloaded\"}}\n", "",
       "Overloaded"},
      {"an empty data line fails", "data:\n", "", "[json.exception.parse_error"},
      {"tool input that is not JSON fails at the block's stop",
       "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"tool_use\",\"id\":\"a\",\"name\":\"b\"}}\n"
       "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{oops\"}}\n"
       "data: {\"type\":\"content_block_stop\"}\n",
       "", "[json.exception.parse_error"},
      {"an unstopped block is replaced by the next",
       "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"tool_use\",\"id\":\"a\",\"name\":\"b\"}}\n"
       "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"tool_use\",\"id\":5}}\n"
       "data: {\"type\":\"content_block_stop\"}\ndata: {\"type\":\"message_stop\"}\n",
       "tool_call   {}\ndone - -\n", std::nullopt},
      {"a later message_delta without usage clears the output count",
       "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":3}}\ndata: {\"type\":\"message_delta\"}\n"
       "data: {\"type\":7}\ndata: {\"type\":\"message_stop\"}\n",
       "done - -\n", std::nullopt},
      {"the body ends before message_stop",
       "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":25}}}\n", "",
       "anthropic chat m: the answer stream ended without \"message_stop\""},
  };
  test::expect_stream_cases(cases, [](auto chunks) { return read(std::move(chunks)); });
}

TEST(AnthropicWire, RejectedKeyReadsAsAChain) {
  FakeHttpServer server;
  server.on("POST", "/v1/messages", Reply::json(R"({"type":"error"})", 401));
  // The slash at the end of the base address must be trimmed, or the request would go to
  // /v1//messages and miss the route.
  AnthropicProvider p("a", "A", "bad", server.url("/v1/"));
  ChatRequest req;
  req.messages = {msg(Role::User, "hi")};
  auto run = test::run_chat(p, "claude-x", req);
  ASSERT_FALSE(run.status.ok());
  // The outermost context comes first, then the HTTP status, then the server's body.
  EXPECT_EQ(run.status.error().to_string(), "anthropic chat claude-x: HTTP 401 Unauthorized: {\"type\":\"error\"}");
  EXPECT_EQ(server.requests().back().header("x-api-key"), "bad");
}

}  // namespace
}  // namespace plexa::providers
