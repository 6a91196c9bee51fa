/*
 * Checks the provider from both ends: the exact bytes it sends to a fake HTTP server, and the
 * events it makes of streamed answers. Stream tests mostly call read_chat_stream directly on
 * prepared chunks, which needs no network; the wire tests go through chat, status and list_models.
 * Events are compared as text from test::describe, one event after another, with "-" for a missing
 * token count. Tables of cases name each row, so a failure points to its input.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "providers/openai_compat.hpp"
#include "providers/test_support.hpp"
#include "testing/fake_http_server.hpp"

namespace plexa::providers {
namespace {

using nlohmann::json;
using store::Role;
using testing::FakeHttpServer;
using testing::Reply;
constexpr auto msg = test::message;

// A tool with one string parameter; its schema must turn up unchanged under "parameters" in the
// expected bodies.
store::ToolDef read_file_tool() {
  return {"read_file", "Reads a file.", json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}};
}

// Runs the reader alone, without provider or HTTP. "Srv chat m" is the context that expected
// errors begin with where the reader adds it; fail_at_end makes the source fail after the last
// chunk instead of ending.
test::ChatRun read(std::vector<std::string> chunks, bool fail_at_end = false) {
  return test::read_stream(
      std::move(chunks),
      [](sse::LineReader& r, EventSender& tx) { return openai_compat::read_chat_stream(r, "Srv chat m", tx); },
      fail_at_end);
}

// Compares whole bodies as text, so a changed, added or missing member fails. The keys are in
// alphabetical order because nlohmann::json keeps objects sorted, not because the code inserts
// them that way.
TEST(OpenAiCompatWire, RequestBodiesByteForByte) {
  struct Case {
    const char* name;
    ChatRequest request;
    std::string body;
  };
  ChatRequest plain;
  plain.messages = {msg(Role::System, "Be brief."), msg(Role::User, "Hi")};
  // The float widens to a double before printing, hence 0.20000000298023224 in the expected body.
  plain.temperature = 0.2f;

  ChatRequest images;
  images.messages = {msg(Role::User, "What is this?")};
  images.messages[0].images = {"AAAA", "BBBB"};

  ChatRequest tools;
  // An empty text beside an image: the body must still hold a text part with "".
  tools.messages = {msg(Role::User, "")};
  tools.messages[0].images = {"AAAA"};
  tools.tools = {read_file_tool()};

  ChatRequest round_trip;
  round_trip.messages = {msg(Role::User, "Read a.txt")};
  ChatMessage call = msg(Role::Assistant, "");
  // Tool calls win over images, so the word "dropped" must not appear in the body. The empty text
  // of this message becomes a null content.
  call.images = {"dropped"};
  // An object input and a bare string input: both are written as JSON text inside a string, the
  // second as "\"x\"" with its own quotes.
  call.tool_calls = {store::ToolCall{"c1", "read_file", json{{"path", "a.txt"}}},
                     store::ToolCall{"c2", "echo", json("x")}};
  round_trip.messages.push_back(call);
  ChatMessage result = msg(Role::Tool, "");
  // The tool_call_id alone makes this a tool result; its empty content stays "" and does not
  // become null, unlike that of the assistant message above.
  result.tool_call_id = "c1";
  result.images = {"dropped"};
  round_trip.messages.push_back(result);
  ChatMessage with_text = msg(Role::Assistant, "Done.");
  // Text together with a call keeps the text as content, and a null input is sent as the string
  // "null".
  with_text.tool_calls = {store::ToolCall{"c3", "n", json(nullptr)}};
  round_trip.messages.push_back(with_text);
  round_trip.tools = {read_file_tool()};

  const Case cases[] = {
      {"plain chat with temperature", plain,
       R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"Hi","role":"user"}],"model":"m1","stream":true,"stream_options":{"include_usage":true},"temperature":0.20000000298023224})"},
      {"images", images,
       R"({"messages":[{"content":[{"text":"What is this?","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"},{"image_url":{"url":"data:image/png;base64,BBBB"},"type":"image_url"}],"role":"user"}],"model":"m1","stream":true,"stream_options":{"include_usage":true}})"},
      {"tool definitions, empty text part kept", tools,
       R"({"messages":[{"content":[{"text":"","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"}],"model":"m1","stream":true,"stream_options":{"include_usage":true},"tools":[{"function":{"description":"Reads a file.","name":"read_file","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"}]})"},
      {"tool round trip", round_trip,
       R"({"messages":[{"content":"Read a.txt","role":"user"},{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a.txt\"}","name":"read_file"},"id":"c1","type":"function"},{"function":{"arguments":"\"x\"","name":"echo"},"id":"c2","type":"function"}]},{"content":"","role":"tool","tool_call_id":"c1"},{"content":"Done.","role":"assistant","tool_calls":[{"function":{"arguments":"null","name":"n"},"id":"c3","type":"function"}]}],"model":"m1","stream":true,"stream_options":{"include_usage":true},"tools":[{"function":{"description":"Reads a file.","name":"read_file","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"}]})"},
  };

  FakeHttpServer server;
  // The shortest answer that counts as complete, since only the request matters here.
  server.on("POST", "/v1/chat/completions", Reply::stream({"data: [DONE]\n\n"}));
  // Two trailing slashes, which must not show up in the request path checked below.
  OpenAiCompatProvider p("srv", "Srv", server.url("/v1//"), "sk-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps the requests of earlier cases, so the count before the run shows that this
    // chat sent exactly one.
    auto before = server.request_count();
    auto run = test::run_chat(p, "m1", c.request);
    ASSERT_TRUE(run.status.ok()) << run.status.error().to_string();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.header("authorization"), "Bearer sk-1");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.body);
  }
}

// An empty key must act like no key: the header is absent altogether, not sent as "Bearer " with
// nothing behind it.
TEST(OpenAiCompatWire, NoKeyNoAuthorization) {
  FakeHttpServer server;
  server.on("GET", "/v1/models", Reply::json(R"({"data":[]})"));
  OpenAiCompatProvider p("srv", "Srv", server.url("/v1/"), "");
  ASSERT_TRUE(p.list_models().ok());
  auto r = server.requests().at(0);
  EXPECT_EQ(r.path, "/v1/models");
  EXPECT_FALSE(r.has_header("authorization"));
}

// The reply body is the plain text "x", so the 200 row also shows that status does not need a JSON
// model list. 299 counts as online as well, and 520 has no standard reason phrase, which the error
// text then says.
TEST(OpenAiCompatStatus, Answers) {
  struct Case {
    int code;
    bool online;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {200, true, std::nullopt},
      {401, false, "API key rejected"},
      {403, false, "API key rejected"},
      {500, false, "HTTP 500 Internal Server Error"},
      {404, false, "HTTP 404 Not Found"},
      {299, true, std::nullopt},
      {520, false, "HTTP 520 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    FakeHttpServer server;
    server.on("GET", "/v1/models", Reply::text("x", c.code));
    OpenAiCompatProvider p("srv", "Srv", server.url("/v1"), "k");
    auto s = p.status();
    EXPECT_EQ(s.online, c.online);
    EXPECT_EQ(s.error, c.error);
    // A latency is reported only for a server that is online.
    EXPECT_EQ(s.latency_ms.has_value(), c.online);
  }

  // No server answers here, so the failure comes from the connection and not from a status code.
  // The message must name the full address, including the "/models" that status appends.
  std::string dead_url = test::refused_url("/v1");
  auto refused = OpenAiCompatProvider("srv", "Srv", dead_url, std::nullopt).status();
  EXPECT_FALSE(refused.online);
  EXPECT_FALSE(refused.latency_ms);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(*refused.error, "error sending request for url (" + dead_url + "/models)");
}

TEST(OpenAiCompatList, ModelsAndFailures) {
  FakeHttpServer server;
  server.on("GET", "/v1/models",
            Reply::json(R"({"data":[{"id":"gpt-4o"},{"id":5},{"object":"model"},{"id":"Qwen3-30B-A3B"},)"
                        R"({"id":"text-embedding-3-small"}]})"));
  OpenAiCompatProvider p("lm", "LM", server.url("/v1"), std::nullopt);
  auto models = p.list_models();
  ASSERT_TRUE(models.ok()) << models.error().to_string();
  // Five elements are served. The one whose id is the number 5 and the one without an id are
  // skipped, which leaves three in the server's order.
  ASSERT_EQ(models->size(), 3u);
  const auto& m = (*models)[0];
  EXPECT_EQ(m.provider_id, "lm");
  EXPECT_EQ(m.model, "gpt-4o");
  EXPECT_EQ(m.display_name, "gpt-4o");
  EXPECT_EQ(m.caps, (Caps{true, true, false, std::nullopt}));
  // Follows from the fake server's loopback address, not from the model name.
  EXPECT_EQ(m.locality, Locality::Local);
  EXPECT_FALSE(m.params_b);
  EXPECT_FALSE(m.size_bytes);
  EXPECT_FALSE(m.loaded);
  // The size is taken from "30B" in the name and not from the later "A3B".
  EXPECT_EQ((*models)[1].params_b, 30.0f);
  EXPECT_EQ((*models)[2].model, "text-embedding-3-small");

  // Separates an odd but readable reply, which gives an empty list, from a bad status or
  // unreadable body, which gives an error.
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> error;  // none: an empty list
  };
  const Case cases[] = {
      {"no data", Reply::json(R"({"object":"list"})"), std::nullopt},
      {"data is an object", Reply::json(R"({"data":{"id":"x"}})"), std::nullopt},
      {"bad status", Reply::text("boom", 500), "HTTP 500 Internal Server Error: boom"},
      {"not JSON", Reply::text("<html>"), "error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The provider is shared between cases, so the previous route has to go before the same path
    // gets its next reply.
    server.clear_routes();
    server.on("GET", "/v1/models", c.reply);
    auto r = p.list_models();
    if (!c.error) {
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r.ok());
      // Only the first entry of the error chain is compared; further entries are not checked.
      EXPECT_EQ(r.error().chain().front(), *c.error);
    }
  }
}

// Covers each rule and its limits. An address without a scheme still works, and "inference-api."
// does not start with "api.", so that row depends on the match by name. Upper-case LOCALHOST and
// [::1] are Remote because the host is compared as written. In the last row the text after the
// second "://" must not be taken for the host.
TEST(OpenAiCompatList, LocalityFromTheAddress) {
  struct Case {
    const char* url;
    Locality locality;
  };
  const Case cases[] = {
      {"http://localhost:1234/v1", Locality::Local},    {"http://127.0.0.1:8080/v1", Locality::Local},
      {"localhost:1234", Locality::Local},              {"https://api.openai.com/v1", Locality::Cloud},
      {"https://openrouter.ai/api/v1", Locality::Cloud}, {"https://inference-api.nousresearch.com/v1", Locality::Cloud},
      {"http://192.168.1.5:8000/v1", Locality::Remote}, {"http://LOCALHOST:1/v1", Locality::Remote},
      {"http://[::1]:8000/v1", Locality::Remote},       {"http://x://localhost", Locality::Remote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(openai_compat::locality_of(c.url), c.locality);
  }
}

// Puts many features into one stream: both reasoning members beside content, a two-byte character,
// a comment line, CRLF line ends and a second choice that is ignored. The tool call comes in two
// fragments, "read_" and "file" for the name, "{\"pa" and the rest for the arguments. Usage
// arrives with empty choices, and the broken line after "[DONE]" must never be parsed.
const std::string kFullStream =
    "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r1\",\"reasoning\":\"r2\",\"content\":\"H\xC3\xA9l\"}}]}\n\n"
    ": keep-alive\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}},{\"delta\":{\"content\":\"ignored\"}}]}\r\n\r\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\",\"function\":{\"name\":\"read_"
    "\",\"arguments\":\"{\\\"pa\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"file\",\"arguments\":\"th\\\":"
    "\\\"a\\\"}\"}}]}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":34}}\n\n"
    "data: [DONE]\n\n"
    "data: not json after the end\n\n";

// The tool call stands after all text although its fragments came before the end, since calls are
// sent once the stream is complete.
const char* kFullEvents =
    "thinking r1\nthinking r2\ndelta H\xC3\xA9l\ndelta lo\ntool_call call_a read_file {\"path\":\"a\"}\ndone 12 34\n";

// Network chunks can end anywhere, so the events must not depend on where the bytes are cut.
TEST(OpenAiCompatStream, EverySplitGivesTheSameEvents) {
  auto whole = read({kFullStream});
  ASSERT_TRUE(whole.status.ok()) << whole.status.error().to_string();
  EXPECT_EQ(test::describe(whole.events), kFullEvents);
  for (std::size_t i = 1; i < kFullStream.size(); ++i) {
    // Cuts at i and again seven bytes later, with the second cut held to the end of the text. As i
    // walks over every position, cuts fall inside the two-byte character, between CR and LF and
    // within "data: ".
    auto run = read(test::split_at(kFullStream, {i, std::min(kFullStream.size(), i + 7)}));
    ASSERT_TRUE(run.status.ok()) << i;
    ASSERT_EQ(test::describe(run.events), kFullEvents) << "split at " << i;
  }
}

// A hosted service's stream: every chunk carries its service tier,
// fingerprint, a null usage and a padding of changing length. Its text chunks
// take the fast path; the same stream with a member only the JSON path reads
// past goes through the JSON path for every line, and both give the same
// events.
TEST(OpenAiCompatStream, HostedChunksReadAsTheJsonPathReadsThem) {
  // Builds one chunk line. With full set it adds the member that sends the line down the JSON
  // path; an empty delta gives an empty choices array, as in the usage chunk.
  auto line = [](const std::string& delta, const std::string& finish, const std::string& usage,
                 const std::string& padding, bool full) {
    return std::string("data: {\"id\":\"chatcmpl-9\",\"object\":\"chat.completion.chunk\",\"created\":1765900000,") +
           "\"model\":\"gpt-4.1-mini-2025-04-14\",\"service_tier\":\"default\",\"system_fingerprint\":\"fp_6f2e\"," +
           (full ? "\"x_only_json\":1," : "") + "\"choices\":[" +
           (delta.empty() ? "" : "{\"index\":0,\"delta\":" + delta + ",\"logprobs\":null,\"finish_reason\":" + finish + "}") +
           "],\"usage\":" + usage + ",\"obfuscation\":\"" + padding + "\"}\n\n";
  };
  // The opening chunk has empty content and must give no event. The others bring escapes, a raw
  // four-byte character and reasoning beside a null content. The stop chunk comes before the usage
  // chunk, so a reader that ended at the finish reason would lose the counts.
  auto body = [&](bool full) {
    return line(R"({"role":"assistant","content":"","refusal":null})", "null", "null", "Qx0Lt", full) +
           line(R"({"content":"Hel"})", "null", "null", "a", full) +
           line(R"({"content":"l\u00e9 \"q\"\n"})", "null", "null", "", full) +
           line("{\"content\":\"\xF0\x9F\x98\x80 end\"}", "null", "null", "bW9yZQ", full) +
           line(R"({"reasoning":"hmm","content":null})", "null", "null", "z", full) +
           line("{}", "\"stop\"", "null", "kq", full) +
           line("", "null", R"({"prompt_tokens":19,"completion_tokens":10,"total_tokens":29})", "u1", full) +
           "data: [DONE]\n\n";
  };
  // The blank line is no event of its own: the second delta ends in a newline, and the description
  // adds another.
  const char* events = "delta Hel\ndelta l\xC3\xA9 \"q\"\n\ndelta \xF0\x9F\x98\x80 end\nthinking hmm\ndone 19 10\n";
  auto fast = read({body(false)});
  auto full = read({body(true)});
  ASSERT_TRUE(fast.status.ok()) << fast.status.error().to_string();
  ASSERT_TRUE(full.status.ok()) << full.status.error().to_string();
  EXPECT_EQ(test::describe(fast.events), events);
  EXPECT_EQ(test::describe(full.events), test::describe(fast.events));
}

TEST(OpenAiCompatStream, EdgeCases) {
  // Each row gives a name, the stream, the expected events and the expected error, if there is
  // one; "call_*" stands for a generated id. In the first row the fragments without index take
  // slots 0 and 1, and index 4 grows the list to five, so the nameless slots 2 and 3 give no
  // event. Arguments of only blanks become {}, and "not json" is passed on as a string. In the big
  // integer row 4294967297 is 2^32 + 1, which leaves 1.
  const std::vector<test::StreamCase> cases = {
      {"fragment without index starts a new call; index 2 creates three",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"a\",\"function\":{\"name\":\"x\",\"arguments\":\"\"}},"
       "{\"function\":{\"name\":\"y\",\"arguments\":\"not json\"}}]}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":4,\"function\":{\"name\":\"z\",\"arguments\":\"  "
       "\"}}]}}]}\n"
       "data: [DONE]\n",
       "tool_call a x {}\ntool_call call_* y \"not json\"\ntool_call call_* z {}\ndone - -\n", std::nullopt},
      {"a plain JSON body is an empty answer", "{\"choices\":[{\"message\":{\"content\":\"hi\"}}]}", "done - -\n",
       std::nullopt},
      {"[DONE] with a trailing space is not the end", "data: [DONE] \n", "", "[json.exception.parse_error"},
      {"an empty data line fails", "data: {\"choices\":[]}\ndata:\n", "", "[json.exception.parse_error"},
      {"error payload", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: {\"error\":{\"message\":\"over "
                        "quota\"}}\n",
       "delta a\n", "over quota"},
      {"a later usage without completion_tokens clears the output count",
       "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":6}}\n"
       "data: {\"usage\":{\"prompt_tokens\":7}}\ndata: {\"usage\":null}\ndata: [DONE]\n",
       "done 7 -\n", std::nullopt},
      {"floats are no count, big integers keep their low 32 bits",
       "data: {\"usage\":{\"prompt_tokens\":12.0,\"completion_tokens\":4294967297}}\ndata: [DONE]\n", "done - 1\n",
       std::nullopt},
      {"a finish reason without [DONE] completes the answer",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}]}\n", "delta a\ndone - -\n",
       std::nullopt},
      {"a cut stream fails", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":null}]}\n",
       "delta a\n", "Srv chat m: the answer stream ended without \"[DONE]\" or a finish reason"},
      {"an absurd index is refused",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":4000000000,\"function\":{\"name\":\"x\"}}]}}]}\n",
       "", "Srv chat m: tool call index 4000000000 is far beyond the 0 calls seen"},
      {"empty pieces are not sent", "data: {\"choices\":[{\"delta\":{\"content\":\"\",\"reasoning\":\"\"}}]}\ndata: [DONE]\n",
       "done - -\n", std::nullopt},
  };
  test::expect_stream_cases(cases, [](auto chunks) { return read(std::move(chunks)); });

  // The connection breaks while a named call is pending. The source's own error comes back without
  // the chat context, and no tool call may be sent, since its arguments could be incomplete.
  auto cut = read({"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"a\",\"function\":{\"name\":\"x\"}}]}}]}\n"},
                  /*fail_at_end=*/true);
  ASSERT_FALSE(cut.status.ok());
  EXPECT_EQ(cut.status.error().to_string(), "connection reset");
  EXPECT_TRUE(cut.events.empty());
}

TEST(OpenAiCompatWire, StreamsChunkByChunkAndFailsOnBadStatus) {
  FakeHttpServer server;
  std::vector<std::string> bytes;
  // Five-byte pieces split nearly every token of the stream, this time through the real HTTP
  // client.
  for (std::size_t i = 0; i < kFullStream.size(); i += 5) bytes.push_back(kFullStream.substr(i, 5));
  server.on("POST", "/v1/chat/completions", Reply::stream(bytes));
  OpenAiCompatProvider p("srv", "OpenRouter", server.url("/v1"), "k");
  ChatRequest req;
  req.messages = {msg(Role::User, "hi")};
  auto run = test::run_chat(p, "some-model", req);
  ASSERT_TRUE(run.status.ok()) << run.status.error().to_string();
  EXPECT_EQ(test::describe(run.events), kFullEvents);

  server.clear_routes();
  server.on("POST", "/v1/chat/completions", Reply::text("{\"error\":\"bad key\"}", 401));
  auto rejected = test::run_chat(p, "some-model", req);
  ASSERT_FALSE(rejected.status.ok());
  // The context is built from the label "OpenRouter", not the id "srv", and the server's body is
  // kept in the message.
  EXPECT_EQ(rejected.status.error().to_string(), "OpenRouter chat some-model: HTTP 401 Unauthorized: {\"error\":\"bad key\"}");
}

// A stop request must end a chat that is waiting for bytes that do not come, and must also close
// its connection.
TEST(OpenAiCompatWire, AbortWakesASilentStream) {
  FakeHttpServer server;
  auto reply = Reply::stream({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"});
  // After its one chunk the server stays silent with the connection open, so the chat cannot end
  // by itself.
  reply.hold_forever = true;
  server.on("POST", "/v1/chat/completions", reply);
  OpenAiCompatProvider p("srv", "Srv", server.url("/v1"), std::nullopt);
  ChatRequest req;
  req.messages = {msg(Role::User, "hi")};
  auto [tx, rx] = base::bounded_channel<store::StreamEvent>();
  // Written by the chat thread and read only after the join, which is what makes the access free
  // of a data race.
  base::Status status;
  // jthread passes its own stop token as the first argument, so request_stop below reaches chat
  // directly.
  std::jthread chat([&, tx = std::move(tx)](std::stop_token st) mutable { status = p.chat("m", req, std::move(tx), st); });
  // Waits for the first event, so that the stop comes when the stream is already running and not
  // before the request went out.
  ASSERT_TRUE(rx.recv().has_value());
  chat.request_stop();
  chat.join();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(base::is_aborted(status.error()));
  // The server must see the connection go within five seconds; an abort that only returned to the
  // caller would fail here.
  EXPECT_TRUE(server.wait_for_disconnect(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace plexa::providers
