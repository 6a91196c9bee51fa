// A tool input nested thousands of levels deep, from every connection kind,
// through a whole turn against loopback servers (and a fake agent program):
// each turn ends with a clear error, the same for every kind, and nothing
// crashes on the way.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/json.hpp"
#include "engine/engine.hpp"
#include "providers/anthropic.hpp"
#include "providers/factory.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace plexa::engine {
namespace {

using plexa::testing::FakeHttpServer;
using plexa::testing::Reply;
using store::StreamEvent;

constexpr int kDepth = 5000;

// 5000 opening and 5000 closing brackets: well-formed JSON, so depth is the only reason to refuse
// it.
std::string deep_array() { return std::string(kDepth, '[') + std::string(kDepth, ']'); }
// The same as the text of a JSON string.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// Each payload becomes one event closed by a blank line: "a" and "b" give "data: a", blank, "data:
// b", blank.
std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

// The record to add and the model the turn is pinned to, which must be one that the connection's
// fake routes list or its program accepts.
struct Connection {
  store::ProviderConfig config;
  std::string model;
};

// One connection kind: its routes on the server (or its fake program) and
// the record that reaches them.
struct Case {
  const char* name;
  std::function<Connection(FakeHttpServer&, const plexa::testing::TempDir&)> setup;
};

std::string openai_reply() {
  // The arguments travel as a JSON string, so the event around them is shallow and parses; the
  // nesting appears only when that text is parsed in turn.
  const std::string args = quoted("{\"path\":" + deep_array() + "}");
  return sse({R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function",)"
              R"("function":{"name":"list_files","arguments":)" +
                  args + "}}]},\"finish_reason\":\"tool_calls\"}]}",
              "[DONE]"});
}

// The prefix lets two kinds share the routes: "/v1" for the plain connection and "/dep" for the
// deployment.
void openai_routes(FakeHttpServer& server, const std::string& base) {
  server.on("GET", base + "/models", Reply::json(R"({"data":[{"id":"gpt-4o"}]})"));
  server.on("POST", base + "/chat/completions", Reply::stream({openai_reply()}));
}

// The rows differ in where the depth sits: in text inside an event, in the event itself, split
// over two events, or in an agent's written reply. Each reaches a different parse, yet all must
// end alike.
const Case kCases[] = {
    {"openai-compatible arguments text",
     [](FakeHttpServer& server, const auto&) {
       openai_routes(server, "/v1");
       return Connection{{store::ProviderConfig::OpenAiCompat{"oa", "OpenAI", server.url("/v1"), "sk"}}, "gpt-4o"};
     }},
    {"tenvo deployment",
     [](FakeHttpServer& server, const auto&) {
       openai_routes(server, "/dep");
       return Connection{{store::ProviderConfig::Tenvo{"tv", "Tenvo", "d1", server.url("/dep"), "k"}}, "gpt-4o"};
     }},
    {"ollama arguments object",
     [](FakeHttpServer& server, const auto&) {
       server.on("GET", "/api/tags", Reply::json(R"({"models":[{"name":"m"}]})"));
       // Reports the tools capability, so the model counts as one that can be given tools.
       server.on("POST", "/api/show", Reply::json(R"({"capabilities":["completion","tools"]})"));
       // Here the arguments are an object and not text, so the line itself is thousands of levels
       // deep and the first parse already meets the nesting.
       server.on("POST", "/api/chat",
                 Reply::stream({R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":)"
                                R"({"name":"list_files","arguments":{"path":)" +
                                    deep_array() + "}}}]},\"done\":false}\n",
                                R"({"done":true})" "\n"},
                               std::chrono::milliseconds(0), "application/x-ndjson"));
       return Connection{{store::ProviderConfig::Ollama{"ol", "Ollama", server.url()}}, "m"};
     }},
    {"ollama arguments text",
     [](FakeHttpServer& server, const auto&) {
       server.on("GET", "/api/tags", Reply::json(R"({"models":[{"name":"m"}]})"));
       server.on("POST", "/api/show", Reply::json(R"({"capabilities":["completion","tools"]})"));
       // The same reply with the arguments as a string: the line parses, and the depth shows in
       // the second parse.
       server.on("POST", "/api/chat",
                 Reply::stream({R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":)"
                                R"({"name":"list_files","arguments":)" +
                                    quoted(deep_array()) + "}}]},\"done\":false}\n",
                                R"({"done":true})" "\n"},
                               std::chrono::milliseconds(0), "application/x-ndjson"));
       return Connection{{store::ProviderConfig::Ollama{"ol", "Ollama", server.url()}}, "m"};
     }},
    {"anthropic input deltas",
     [](FakeHttpServer& server, const auto&) {
       server.on("GET", "/v1/models", Reply::json(R"({"data":[{"id":"claude-x"}]})"));
       const std::string deep = deep_array();
       // The first half is all opening brackets and the second all closing ones, so neither delta
       // is complete JSON. The depth can be judged only on the joined input.
       const std::string half1 = deep.substr(0, kDepth), half2 = deep.substr(kDepth);
       server.on("POST", "/v1/messages",
                 Reply::stream({sse({R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})",
                                     R"({"type":"content_block_start","index":0,"content_block":)"
                                     R"({"type":"tool_use","id":"t1","name":"list_files"}})",
                                     R"({"type":"content_block_delta","index":0,"delta":)"
                                     R"({"type":"input_json_delta","partial_json":)" +
                                         quoted("{\"path\":" + half1) + "}}",
                                     R"({"type":"content_block_delta","index":0,"delta":)"
                                     R"({"type":"input_json_delta","partial_json":)" +
                                         quoted(half2 + "}") + "}}",
                                     R"({"type":"content_block_stop","index":0})",
                                     R"({"type":"message_stop"})"})}));
       // This record has no address field; the test's build_provider points the client at the
       // server.
       return Connection{{store::ProviderConfig::Anthropic{"an", "Anthropic", "k"}}, "claude-x"};
     }},
    {"command-line agent text protocol",
     [](FakeHttpServer&, const plexa::testing::TempDir& dir) {
       // The agent has no structured call here: the call is written as tags in its text, with the
       // nested array as the value of one argument.
       const std::string text = "<tool_call name=\"list_files\"><arg name=\"depth\">" + deep_array() +
                                "</arg></tool_call>";
       const std::string line =
           R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":)" +
           quoted(text) + "}}}";
       // The reply goes into a file that the script prints, which keeps the long line and its
       // quotes out of the shell text.
       dir.write("agent-out.jsonl", line + "\n" + R"({"type":"result","usage":{"input_tokens":1,"output_tokens":1}})" +
                                        "\n");
       // The script reads its input to the end before it answers, so whoever writes the prompt
       // does not meet a closed pipe.
       auto exe = dir.write_executable("bin/claude", "#!/bin/sh\ncat >/dev/null\ncat '" +
                                                         (dir.path() / "agent-out.jsonl").string() + "'\n");
       return Connection{{store::ProviderConfig::CliAgent{"cli-claude", "Claude Code", store::CliAgentKind::ClaudeCode,
                                                     exe.string()}},
                    "sonnet"};
     }},
};

TEST(DeepToolInput, EveryConnectionKindEndsTheTurnWithTheSameClearError) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new server and folder for each row, so routes, stored chats and connections of one kind
    // cannot reach the next.
    FakeHttpServer server;
    plexa::testing::TempDir dir;
    Connection setup = c.setup(server, dir);
    // Works for every kind because each alternative of the config has an id field.
    const std::string provider_id = std::visit([](const auto& v) { return v.id; }, setup.config.config);

    EngineOptions opts;
    opts.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
    opts.local_ollama_url = "http://127.0.0.1:9";
    opts.agents_dir = dir.path() / "Agents";
    opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
    // The Anthropic client has a fixed address; here it is the loopback one.
    const std::string anthropic_base = server.url("/v1");
    // Only the Anthropic kind is built by hand; the others go through the real factory, so their
    // usual clients are under test.
    opts.build_provider = [anthropic_base](const store::ProviderConfig& cfg) -> providers::SharedProvider {
      if (const auto* a = cfg.get<store::ProviderConfig::Anthropic>())
        return std::make_shared<providers::AnthropicProvider>(a->id, a->label, a->api_key, anthropic_base);
      return providers::build_provider(cfg);
    };
    auto engine = *Engine::open(dir.path() / "data", std::nullopt, std::make_shared<base::MemorySecretStore>(), opts);
    ASSERT_TRUE(engine->add_provider(setup.config).ok());
    // The turn needs a stored agent with the file tools and a chat that belongs to it. The lambda
    // gives true only when both were saved.
    ASSERT_TRUE(engine->with_store([](store::Store& s) {
      store::Agent a = store::default_agent();
      a.id = "a1";
      a.name = "Lister";
      a.tools = {"files"};
      return s.save_agent(a).ok() && s.create_chat("c1", "New task", "a1").ok();
    }));
    store::Settings st;
    st.approval_mode = store::ApprovalMode::Auto;
    ASSERT_TRUE(engine->update_settings(st).ok());

    auto [tx, rx] = base::bounded_channel<StreamEvent>(512);
    std::vector<std::string> types;
    std::string error;
    // Reads on its own thread while send runs on this one, because the channel is bounded and a
    // turn could otherwise wait on a full one. The loop ends when recv has nothing more to give.
    std::jthread reader([&, rx = std::move(rx)]() mutable {
      while (auto ev = rx.recv()) {
        types.emplace_back(ev->type());
        if (const auto* e = ev->get<StreamEvent::Error>()) error = e->message;
      }
    });
    // The sender is moved into the turn, so no copy stays here to keep the channel open and the
    // reader waiting.
    auto r = engine->send("c1", "What is in my folder?", {}, {}, store::ModelRef{provider_id, setup.model},
                          std::move(tx));
    // The reader fills types and error without a lock, so they may be read only after this join.
    reader.join();
    ASSERT_FALSE(types.empty());
    // The error has to be the last event: nothing may follow it, not even a normal end of the
    // turn.
    EXPECT_EQ(types.back(), "error");
    // Every row is checked against the same shared constant, which is what makes the message equal
    // across kinds.
    EXPECT_NE(error.find(base::json::kTooDeep), std::string::npos) << error;
    EXPECT_EQ(std::count(types.begin(), types.end(), "tool_call"), 0) << "no tool ran on the refused input";
    // The caller learns of the failure from the result too, and not only from the event stream.
    EXPECT_FALSE(r.ok());
  }
}

}  // namespace
}  // namespace plexa::engine
