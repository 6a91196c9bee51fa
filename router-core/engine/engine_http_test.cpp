// The chat turn against the real OpenAI-compatible client and a loopback
// server that speaks its protocol.

#include <gtest/gtest.h>

#include <thread>

#include "engine/engine.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace plexa::engine {
namespace {

using plexa::testing::FakeHttpServer;
using store::StreamEvent;

// Runs one whole turn in which the model asks for a tool, gets its result and then answers, and
// checks it from four sides: the events sent, the messages stored, the key's place and the last
// HTTP request. The options below keep the host machine's own agents and model server out of the
// result.
TEST(EngineHttp, TurnWithAToolRoundTripThroughTheOpenAiClient) {
  FakeHttpServer server;
  server.on("GET", "/v1/models",
            {.status = 200,
             .headers = {{"Content-Type", "application/json"}},
             .body = R"({"data":[{"id":"gpt-4o"}]})"});
  // First reply asks for list_files, the second answers.
  server.on("POST", "/v1/chat/completions",
            plexa::testing::Reply::stream(
                {"data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\","
                 "\"type\":\"function\",\"function\":{\"name\":\"list_files\",\"arguments\":\"\"}}]}}]}\n\n",
                 "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":"
                 "{\"arguments\":\"{}\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n",
                 "data: [DONE]\n\n"},
                std::chrono::milliseconds(2)));
  // Replies for one path are served in the order they were added, so this one answers the request
  // that carries the tool result.
  server.on("POST", "/v1/chat/completions",
            plexa::testing::Reply::stream(
                {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"The folder \"}}]}\n\n",
                 "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"is empty.\"},\"finish_reason\":\"stop\"}],"
                 "\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":4}}\n\n",
                 "data: [DONE]\n\n"},
                std::chrono::milliseconds(2)));

  plexa::testing::TempDir dir;
  EngineOptions opts;
  opts.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
  // Replaces the default port 11434, so the probe on first start can't find an Ollama server
  // running on the test machine.
  opts.local_ollama_url = "http://127.0.0.1:9";
  opts.agents_dir = dir.path() / "Agents";
  // An empty list still counts as an override, unlike an unset option, so no classifier is loaded.
  opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
  auto engine = *Engine::open(dir.path() / "data", std::nullopt, std::make_shared<base::MemorySecretStore>(), opts);
  store::ProviderConfig cfg;
  cfg.config = store::ProviderConfig::OpenAiCompat{"oa", "OpenAI", server.url("/v1"), "sk-test"};
  ASSERT_TRUE(engine->add_provider(cfg).ok());
  EXPECT_EQ(engine->secrets()->get("oa"), "sk-test") << "the key lives in the secret store";
  ASSERT_TRUE(engine->with_store([](store::Store& s) {
    store::Agent a = store::default_agent();
    a.id = "a1";
    a.name = "Lister";
    a.tools = {"files"};
    return s.save_agent(a).ok() && s.create_chat("c1", "New task", "a1").ok();
  }));
  store::Settings st;
  // Nothing here calls `approve`, so the tool call has to pass without a question.
  st.approval_mode = store::ApprovalMode::Auto;
  ASSERT_TRUE(engine->update_settings(st).ok());

  // The reader drains the channel while `send` runs on this thread. `tx` is moved into the turn,
  // so the channel closes once the turn lets go of it; that ends the `recv` loop and lets `join`
  // return. `types` is read only after the join.
  auto [tx, rx] = base::bounded_channel<StreamEvent>(512);
  std::vector<std::string> types;
  std::jthread reader([&, rx = std::move(rx)]() mutable {
    while (auto ev = rx.recv()) types.emplace_back(ev->type());
  });
  auto r = engine->send("c1", "What is in my folder?", {}, {}, store::ModelRef{"oa", "gpt-4o"}, std::move(tx));
  reader.join();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The call arrives in two fragments but gives one `tool_call`; the text arrives in two pieces
  // and gives two `delta` events.
  EXPECT_EQ(types, (std::vector<std::string>{"routed", "tool_call", "tool_result", "delta", "delta", "done"}));

  auto msgs = engine->with_store([](store::Store& s) { return *s.list_messages("c1"); });
  // The user's message and one answer: the tool call is kept as a step of the answer, not as a
  // message of its own.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].content, "The folder is empty.");
  ASSERT_EQ(msgs[1].steps().size(), 2u);
  EXPECT_EQ(msgs[1].steps()[0].as_tool()->call.name, "list_files");

  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 2u);
  const auto& second = reqs.back();
  EXPECT_EQ(second.header("authorization"), "Bearer sk-test");
  auto body = nlohmann::json::parse(second.body);
  // The second request carries the assistant's call and the tool's answer.
  auto& messages = body["messages"];
  // At least system, user, assistant and tool.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[messages.size() - 2]["role"], "assistant");
  EXPECT_EQ(messages.back()["role"], "tool");
  // The result must name the id the server gave, or the model could not match it to its call.
  EXPECT_EQ(messages.back()["tool_call_id"], "call_a");
}

}  // namespace
}  // namespace plexa::engine
