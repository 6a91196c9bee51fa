/*
 * Tests the Ollama provider at two levels. Request, status and listing tests run it against a fake
 * HTTP server and compare the bodies it received or the records it returned. Stream tests skip the
 * network and feed chunks of text straight into read_chat_stream, then compare a printed form of
 * the events. Routes and recorded requests belong to one server object, so a test that reuses it
 * clears the routes before setting up the next answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "providers/ollama.hpp"
#include "providers/test_support.hpp"
#include "testing/fake_http_server.hpp"

namespace plexa::providers {
namespace {

using nlohmann::json;
using store::Role;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::Reply;
constexpr auto msg = test::message;

// The model is fixed as "m", which is why the expected stream errors below begin with "ollama chat
// m".
test::ChatRun read(std::vector<std::string> chunks, bool fail_at_end = false) {
  return test::read_stream(
      std::move(chunks), [](sse::LineReader& r, EventSender& tx) { return ollama::read_chat_stream(r, "m", tx); },
      fail_at_end);
}

// Bodies are compared as text, not as parsed JSON. That works because nlohmann objects write their
// keys in ascending order; an added key or a changed number format fails the test.
TEST(OllamaWire, RequestBodiesByteForByte) {
  ChatRequest plain;
  plain.messages = {msg(Role::System, "Be brief."), msg(Role::User, "Hi")};

  ChatRequest warm = plain;
  // 0.2 has no exact float value, so the body is expected to carry the widened number
  // 0.20000000298023224.
  warm.temperature = 0.2f;

  ChatRequest images;
  // The content is empty on purpose: the key must still be written beside the images.
  images.messages = {msg(Role::User, "")};
  images.messages[0].images = {"AAAA", "BBBB"};

  ChatRequest round_trip;
  round_trip.tools = {store::ToolDef{"read_file", "Reads.", json{{"type", "object"}}}};
  round_trip.messages = {msg(Role::User, "go")};
  ChatMessage call = msg(Role::Assistant, "");
  // The second call has an empty name and a plain string as arguments; both must pass through
  // unchanged.
  call.tool_calls = {store::ToolCall{"c1", "read_file", json{{"path", "a"}}}, store::ToolCall{"c2", "", json("s")}};
  round_trip.messages.push_back(call);
  // Three lookups of a tool name: "c1" finds read_file, "c2" finds an empty name and keeps it, and
  // "nope" matches no call and falls back to "tool".
  for (const char* id : {"c1", "c2", "nope"}) {
    ChatMessage result = msg(Role::Tool, std::string("out ") + id);
    result.tool_call_id = id;
    round_trip.messages.push_back(result);
  }

  struct Case {
    const char* name;
    ChatRequest request;
    std::string body;
  };
  const Case cases[] = {
      {"plain chat: exactly messages, model, stream", plain,
       R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"Hi","role":"user"}],"model":"llama3.1:8b","stream":true})"},
      {"temperature", warm,
       R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"Hi","role":"user"}],"model":"llama3.1:8b","options":{"temperature":0.20000000298023224},"stream":true})"},
      {"images", images,
       R"({"messages":[{"content":"","images":["AAAA","BBBB"],"role":"user"}],"model":"llama3.1:8b","stream":true})"},
      {"tools and a tool round trip", round_trip,
       R"({"messages":[{"content":"go","role":"user"},{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{"path":"a"},"name":"read_file"}},{"function":{"arguments":"s","name":""}}]},{"content":"out c1","role":"tool","tool_name":"read_file"},{"content":"out c2","role":"tool","tool_name":""},{"content":"out nope","role":"tool","tool_name":"tool"}],"model":"llama3.1:8b","stream":true,"tools":[{"function":{"description":"Reads.","name":"read_file","parameters":{"type":"object"}},"type":"function"}]})"},
  };
  FakeHttpServer server;
  // A single "done" line is the shortest answer that chat accepts as complete.
  server.on("POST", "/api/chat", Reply::stream({"{\"done\":true}\n"}, {}, "application/x-ndjson"));
  // The two trailing slashes check the trimming: the recorded path must still be /api/chat.
  OllamaProvider p("ollama-local", "Ollama", server.url("//"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = test::run_chat(p, "llama3.1:8b", c.request);
    ASSERT_TRUE(run.status.ok()) << run.status.error().to_string();
    // The server is shared by all cases, so the last recorded request is the one from this case.
    auto r = server.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/chat");
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(OllamaStatus, Answers) {
  FakeHttpServer server;
  server.on("GET", "/api/version", Reply::json(R"({"version":"0.9"})"));
  auto up = OllamaProvider("o", "O", server.url("/")).status();
  EXPECT_TRUE(up.online);
  EXPECT_TRUE(up.latency_ms);
  EXPECT_FALSE(up.error);

  // The old route is removed first, so the next answer comes from the new one alone.
  server.clear_routes();
  server.on("GET", "/api/version", Reply::text("", 500));
  EXPECT_EQ(OllamaProvider("o", "O", server.url()).status(),
            ProviderStatus::down("HTTP 500 Internal Server Error"));
  server.clear_routes();
  server.on("GET", "/api/version", Reply::text("", 401));
  EXPECT_EQ(OllamaProvider("o", "O", server.url()).status(), ProviderStatus::down("HTTP 401 Unauthorized"));

  // An address that refuses connections tests the failure before any HTTP status exists; the
  // message then names the full URL.
  auto dead = test::refused_url();
  EXPECT_EQ(OllamaProvider("o", "O", dead).status(),
            ProviderStatus::down("error sending request for url (" + dead + "/api/version)"));

  server.clear_routes();
  // The server stays silent for ten seconds, well beyond the three seconds that status allows.
  server.on("GET", "/api/version", Reply::silent(std::chrono::seconds(10)));
  auto started = std::chrono::steady_clock::now();
  auto silent = OllamaProvider("o", "O", server.url()).status();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(silent.online);
  EXPECT_EQ(silent.error, "error sending request for url (" + server.url() + "/api/version)");
  // The lower bound sits a little under three seconds to leave room for timer error. The upper one
  // shows that the call gave up and did not wait for the server.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

// Plays /api/show and picks its answer by the model name in the request body. Each branch sets up
// a different source for the size or the capabilities.
Reply show_reply(const RecordedRequest& r) {
  auto name = json::parse(r.body).at("model").get<std::string>();
  // The number 7 and the capitalised "Vision" must both be ignored, leaving tools as the only
  // capability. The exact count also has to win over the rounded "8.0B".
  if (name == "llama3.1:8b")
    return Reply::json(R"({"capabilities":["completion","tools",7,"Vision"],"details":{"parameter_size":"8.0B"},)"
                       R"("model_info":{"general.parameter_count":8030261248,"llama.context_length":131072}})");
  // The reported 8.0B disagrees with the "7b" in the name, so the expected 8 proves that the
  // report wins. The first context length is not a whole number, and the second must not stand in
  // for it.
  if (name == "qwen-vl:7b")
    return Reply::json(R"({"capabilities":["vision","thinking"],"details":{"parameter_size":"8.0B"},)"
                       R"("model_info":{"a.context_length":1.5,"b.context_length":4096}})");
  // No unit, so this is seven parameters, expected as 7e-9 billion.
  if (name == "bare") return Reply::json(R"({"details":{"parameter_size":"7"}})");
  // "137M" cannot be read as a size and the name holds no number, so the size stays unknown.
  if (name == "tiny") return Reply::json(R"({"details":{"parameter_size":"137M"},"model_info":{}})");
  if (name == "gpt-oss:120b-cloud") return Reply::json(R"({"details":{"parameter_size":"70.6B"}})");
  // The remaining names get a 404, which leaves the name as the only source: 7 for "mixtral-8x7b"
  // and 13 for "broken-13b".
  return Reply::text("not found", 404);
}

// Follows eight tags elements through the whole listing. They cover a zero size, a missing name, a
// remote host and a failing show request.
TEST(OllamaList, ModelsFromTagsShowAndPs) {
  FakeHttpServer server;
  server.on("GET", "/api/tags",
            Reply::json(R"({"models":[{"name":"llama3.1:8b","size":4920753328},{"name":"qwen-vl:7b","size":0},)"
                        R"({"model":"nameless"},{"name":"bare"},{"name":"tiny"},{"name":"gpt-oss:120b-cloud"},)"
                        R"({"name":"mixtral-8x7b","remote_host":"https://ollama.com"},{"name":"broken-13b"}]})"));
  // "BARE" must not mark "bare" as loaded, because names are compared exactly, and the entry
  // without a name is passed over.
  server.on("GET", "/api/ps", Reply::json(R"({"models":[{"name":"llama3.1:8b"},{"name":"BARE"},{"size":1}]})"));
  server.on("POST", "/api/show", FakeHttpServer::Handler(show_reply));
  OllamaProvider p("ollama-local", "Ollama", server.url());
  auto models = p.list_models();
  ASSERT_TRUE(models.ok()) << models.error().to_string();

  struct Expect {
    std::string name;
    Caps caps;
    std::optional<float> params_b;
    Locality locality;
    std::optional<std::uint64_t> size;
    bool loaded;
  };
  // Seven rows for eight elements, since the nameless one is dropped. The two cloud rows come from
  // a server at a local address: one is recognised by its name, the other by its remote_host.
  const Expect expected[] = {
      {"llama3.1:8b", {false, true, false, 131072}, 8.030261248f, Locality::Local, 4920753328u, true},
      {"qwen-vl:7b", {true, false, true, std::nullopt}, 8.0f, Locality::Local, std::nullopt, false},
      {"bare", {}, 7e-9f, Locality::Local, std::nullopt, false},
      {"tiny", {}, std::nullopt, Locality::Local, std::nullopt, false},
      {"gpt-oss:120b-cloud", {}, 70.6f, Locality::Cloud, std::nullopt, false},
      {"mixtral-8x7b", {}, 7.0f, Locality::Cloud, std::nullopt, false},
      {"broken-13b", {}, 13.0f, Locality::Local, std::nullopt, false},
  };
  ASSERT_EQ(models->size(), std::size(expected));
  // Comparing by index also checks that the models keep the order of the tags answer, although the
  // show requests finish in any order.
  for (std::size_t i = 0; i < models->size(); ++i) {
    const auto& m = (*models)[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(m.provider_id, "ollama-local");
    EXPECT_EQ(m.model, e.name);
    EXPECT_EQ(m.display_name, e.name);
    EXPECT_EQ(m.caps, e.caps);
    EXPECT_EQ(m.params_b, e.params_b);
    EXPECT_EQ(m.locality, e.locality);
    EXPECT_EQ(m.size_bytes, e.size);
    EXPECT_EQ(m.loaded, e.loaded);
  }
  // One show per tags element, the nameless one asked with an empty name.
  std::multiset<std::string> asked;
  // Collected in a multiset because the parallel requests arrive in no fixed order, and a repeated
  // body must still be counted.
  for (const auto& r : server.requests())
    if (r.path == "/api/show") asked.insert(r.body);
  EXPECT_EQ(asked.size(), 8u);
  EXPECT_EQ(asked.count(R"({"model":""})"), 1u);
}

TEST(OllamaList, ShowRequestsRunAtOnceButBounded) {
  FakeHttpServer server;
  json tags = {{"models", json::array()}};
  // Twenty models are more than twice the limit of eight, so the workers have to take further
  // models after their first.
  for (int i = 0; i < 20; ++i) tags["models"].push_back({{"name", "m" + std::to_string(i)}});
  server.on("GET", "/api/tags", Reply::json(tags.dump()));
  server.on("GET", "/api/ps", Reply::json(R"({"models":[]})"));
  // The handler runs for several requests at once, so both counters are atomic.
  std::atomic<int> in_flight{0}, peak{0};
  server.on("POST", "/api/show", FakeHttpServer::Handler([&](const RecordedRequest&) {
              int now = ++in_flight;
              // Raises peak to now unless another thread has already set it as high. A failed
              // exchange loads the current peak into p, and the condition is tested again with it.
              for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
              }
              // Holding each request for 50 ms makes them overlap; instant answers could leave the
              // peak at 1 even with parallel workers.
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              --in_flight;
              return Reply::json(R"({"capabilities":["tools"]})");
            }));
  auto models = OllamaProvider("o", "O", server.url()).list_models();
  ASSERT_TRUE(models.ok()) << models.error().to_string();
  ASSERT_EQ(models->size(), 20u);
  for (const auto& m : *models) EXPECT_TRUE(m.caps.tools);
  // Only more than one is required, since how many requests really overlap depends on scheduling.
  // The upper limit is strict.
  EXPECT_GT(peak, 1);
  EXPECT_LE(peak, static_cast<int>(ollama::kShowConcurrency));
}

// Covers an empty list, a failing tags request and the choice between local and remote by address.
TEST(OllamaList, EmptyFailingAndRemote) {
  FakeHttpServer server;
  server.on("GET", "/api/tags", Reply::json(R"({"models":[]})"));
  OllamaProvider p("o", "O", server.url());
  auto empty = p.list_models();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // An empty list must end before any worker starts, so no show request may be recorded.
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/api/show");

  server.clear_routes();
  // Unlike a failing show request, a failing tags request has to fail the whole listing, with the
  // status and body in the error.
  server.on("GET", "/api/tags", Reply::text("down", 503));
  auto failed = p.list_models();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "HTTP 503 Service Unavailable: down");

  struct Case {
    const char* url;
    Locality locality;
  };
  // The addresses include one with a path, one in IPv6 brackets and one without a scheme, so the
  // host has to be cut out properly before its prefix is tested.
  const Case cases[] = {{"http://localhost:11434", Locality::Local},
                        {"http://127.0.0.1:11434/x", Locality::Local},
                        {"http://[::1]:11434", Locality::Local},
                        {"http://192.168.1.20:11434", Locality::Remote},
                        {"ollama.lan:11434", Locality::Remote}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // With an empty tags element and no show answer, the base URL alone decides the locality and
    // the capabilities must stay at their defaults.
    auto m = ollama::model_from_tags("o", c.url, "m", json::object(), std::nullopt, false);
    EXPECT_EQ(m.locality, c.locality);
    EXPECT_EQ(m.caps, Caps{});
  }
}

// One answer with the awkward parts together: a two-byte character, a CRLF ending, a blank line,
// arguments as an object and as a string, and text after the "done" line that would fail if it
// were parsed.
const std::string kFullStream =
    "{\"message\":{\"role\":\"assistant\",\"content\":\"\",\"thinking\":\"hmm\"},\"done\":false}\n"
    "{\"message\":{\"content\":\"H\xC3\xA9llo\",\"thinking\":\"t2\"}}\r\n"
    "\n"
    "{\"message\":{\"content\":\"\",\"tool_calls\":[{\"id\":\"t1\",\"function\":{\"name\":\"read_file\",\"arguments\":"
    "{\"path\":\"a\"}}},{\"function\":{\"name\":\"calc\",\"arguments\":\"{\\\"x\\\":1}\"}}]}}\n"
    "{\"message\":{\"content\":\"\"},\"done\":true,\"prompt_eval_count\":12,\"eval_count\":34}\n"
    "not json after the end\n";

TEST(OllamaStream, EverySplitGivesTheSameEvents) {
  // Generated ids differ from run to run, so they are replaced by a fixed text before comparing;
  // the given id "t1" does not match and stays.
  const std::regex call_id("call_[0-9]+_[0-9]+");
  const std::string expected =
      "thinking hmm\nthinking t2\ndelta H\xC3\xA9llo\ntool_call t1 read_file {\"path\":\"a\"}\ntool_call call_* calc "
      "{\"x\":1}\ndone 12 34\n";
  // Cuts the stream at byte i and again three bytes later, for each i. Some cuts fall inside the
  // two-byte character, between CR and LF or in the middle of a key, and none may change the
  // events. The second cut is held to the end of the text.
  for (std::size_t i = 0; i < kFullStream.size(); ++i) {
    auto run = read(test::split_at(kFullStream, {i, std::min(kFullStream.size(), i + 3)}));
    ASSERT_TRUE(run.status.ok()) << run.status.error().to_string();
    ASSERT_EQ(std::regex_replace(test::describe(run.events), call_id, "call_*"), expected) << "split at " << i;
  }
}

// Each case gives the lines, the events expected before the end and, where reading must fail, text
// from its error. Events sent before a failure stay delivered, as "delta a" shows.
TEST(OllamaStream, EdgeCases) {
  const std::vector<test::StreamCase> cases = {
      {"arguments: JSON text, plain text, missing, non-string values",
       "{\"message\":{\"tool_calls\":[{\"function\":{\"name\":\"a\",\"arguments\":\"not json\"}},{\"function\":{}},"
       "{\"id\":\"x\",\"function\":{\"name\":5,\"arguments\":[1]}}]}}\n{\"done\":true}\n",
       "tool_call call_* a \"not json\"\ntool_call call_*  null\ntool_call x  [1]\ndone - -\n", std::nullopt},
      {"error line", "{\"message\":{\"content\":\"a\"}}\n{\"error\":\"model not found\"}\n", "delta a\n",
       "model not found"},
      {"a non-string error is not an error", "{\"error\":{\"x\":1}}\n{\"done\":true,\"eval_count\":-1}\n", "done - -\n",
       std::nullopt},
      {"a line that is not JSON", "{\"message\":{\"content\":\"a\"}}\n{oops}\n", "delta a\n",
       "[json.exception.parse_error"},
      {"the body ends before done", "{\"message\":{\"content\":\"a\"},\"done\":false}\n", "delta a\n",
       "ollama chat m: the answer stream ended without its \"done\" line"},
      {"done must be the boolean true", "{\"done\":\"true\"}\n{\"done\":1}\n{\"done\":true}\n", "done - -\n",
       std::nullopt},
  };
  test::expect_stream_cases(cases, [](auto chunks) { return read(std::move(chunks)); });

  // Generated ids share one process-wide counter.
  auto ids = read({"{\"message\":{\"tool_calls\":[{\"function\":{\"name\":\"a\"}},{\"function\":{\"name\":\"b\"}}]}}\n"
                   "{\"done\":true}\n"});
  // Two calls and the done event; the check guards the two indexes used below.
  ASSERT_EQ(ids.events.size(), 3u);
  // Takes the digits after the last underscore of the id as its counter.
  auto counter = [](const store::StreamEvent& e) {
    const auto& id = e.get<store::StreamEvent::ToolCall>()->call.id;
    return std::stoull(id.substr(id.rfind('_') + 1));
  };
  // Only the order is checked, because the values depend on how many ids the process has generated
  // before.
  EXPECT_GT(counter(ids.events[1]), counter(ids.events[0]));
}

// The 404 must come out of the status check with the model named in front. The body is quoted as
// received; its "error" field is not unpacked as it would be on a stream line.
TEST(OllamaWire, BadStatusCarriesTheModel) {
  FakeHttpServer server;
  server.on("POST", "/api/chat", Reply::json(R"({"error":"model 'x' not found"})", 404));
  OllamaProvider p("o", "O", server.url());
  ChatRequest req;
  req.messages = {msg(Role::User, "hi")};
  auto run = test::run_chat(p, "x", req);
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().to_string(), "ollama chat x: HTTP 404 Not Found: {\"error\":\"model 'x' not found\"}");
}

}  // namespace
}  // namespace plexa::providers
