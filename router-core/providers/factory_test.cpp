/*
 * Exercises build_provider and presets from outside: a config record goes in, and the provider
 * that comes back is judged by its kind, its id and label, its address and what it does over HTTP.
 * The Tenvo tests cover both sides of one choice, a deployment with no address and one with a
 * local fake server behind it. That server records each request, so the tests can check the
 * headers sent as well as the answers read. The preset test pins both content and order, since it
 * addresses entries by index.
 */
#include <gtest/gtest.h>

#include "providers/anthropic.hpp"
#include "providers/cli_agent.hpp"
#include "providers/factory.hpp"
#include "providers/ollama.hpp"
#include "providers/tenvo.hpp"
#include "providers/test_support.hpp"
#include "testing/fake_http_server.hpp"

namespace plexa::providers {
namespace {

using store::ProviderConfig;
using store::ProviderKind;
using testing::FakeHttpServer;
using testing::Reply;

TEST(Factory, EveryKindBecomesItsClient) {
  struct Case {
    ProviderConfig config;
    ProviderKind kind;
  };
  const Case cases[] = {
      {{ProviderConfig::Ollama{"o", "Ollama", "http://127.0.0.1:11434//"}}, ProviderKind::Ollama},
      {{ProviderConfig::OpenAiCompat{"x", "X", "http://h/v1///", ""}}, ProviderKind::OpenAiCompat},
      {{ProviderConfig::Anthropic{"a", "Anthropic", ""}}, ProviderKind::Anthropic},
      {{ProviderConfig::CliAgent{"cli-claude", "Claude Code", store::CliAgentKind::ClaudeCode, "claude"}},
       ProviderKind::CliAgent},
      {{ProviderConfig::Tenvo{"tenvo-d1", "Tenvo \xC2\xB7 D", "d1", std::nullopt, "k"}}, ProviderKind::Tenvo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.id());
    auto p = build_provider(c.config);
    // Stops here on a null provider, because the checks below dereference it.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind(), c.kind);
    EXPECT_EQ(p->id(), c.config.id());
    EXPECT_EQ(p->label(), c.config.label());
  }
  auto ollama = build_provider(cases[0].config);
  // A cast to a reference throws std::bad_cast on the wrong class, so this checks the concrete
  // type as well as the trimmed address.
  EXPECT_EQ(dynamic_cast<const OllamaProvider&>(*ollama).base_url(), "http://127.0.0.1:11434");
  // The provider is a temporary that lives until the end of the full expression, long enough for
  // the comparison even if base_url() returns a reference into it.
  EXPECT_EQ(dynamic_cast<const OpenAiCompatProvider&>(*build_provider(cases[1].config)).base_url(), "http://h/v1");
  EXPECT_EQ(dynamic_cast<const CliAgentProvider&>(*build_provider(cases[3].config)).binary(), "claude");
  // Two builds of one record are two objects with their own clients.
  auto again = build_provider(cases[0].config);
  // Both objects are still alive here, so differing addresses really mean two objects and not
  // reused memory.
  EXPECT_NE(ollama.get(), again.get());
  EXPECT_NE(&dynamic_cast<const OllamaProvider&>(*ollama).client(),
            &dynamic_cast<const OllamaProvider&>(*again).client());
}

TEST(Tenvo, WithoutAnEndpoint) {
  // A missing address and an empty one must behave alike, so both go through the same checks.
  for (std::optional<std::string> url : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(url ? "empty" : "null");
    auto p = build_provider(ProviderConfig{ProviderConfig::Tenvo{"tenvo-1", "T", "1", url, "key"}});
    EXPECT_EQ(p->kind(), ProviderKind::Tenvo);
    EXPECT_EQ(p->status(), ProviderStatus::down("This deployment has no endpoint yet"));
    auto models = p->list_models();
    // Listing succeeds with no models while the chat below fails: a deployment without an address
    // adds nothing to a list but does not break it.
    ASSERT_TRUE(models.ok());
    EXPECT_TRUE(models->empty());
    ChatRequest req;
    req.messages = {test::message(store::Role::User, "hi")};
    auto run = test::run_chat(*p, "m", req);
    ASSERT_FALSE(run.status.ok());
    EXPECT_EQ(run.status.error().to_string(), "This Tenvo deployment has no endpoint yet");
    EXPECT_TRUE(run.events.empty());
  }
}

TEST(Tenvo, ForwardsToTheEndpointAndMarksModelsRemote) {
  FakeHttpServer server;
  server.on("GET", "/v1/models", Reply::json(R"({"data":[{"id":"llama-3.1-8b"},{"id":"gpt-4o"}]})"));
  server.on("POST", "/v1/chat/completions",
            Reply::stream({"data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n", "data: [DONE]\n\n"}));
  // The address ends in a slash while the routes are registered without a doubled one, so the
  // requests match only if the slash is dropped before a path is added. The missing key matters
  // for the header check below.
  auto p = build_provider(ProviderConfig{ProviderConfig::Tenvo{"tenvo-1", "T", "1", server.url("/v1/"), std::nullopt}});
  EXPECT_TRUE(p->status().online);
  auto models = p->list_models();
  ASSERT_TRUE(models.ok());
  ASSERT_EQ(models->size(), 2u);
  for (const auto& m : *models) {
    EXPECT_EQ(m.provider_id, "tenvo-1");
    EXPECT_EQ(m.locality, Locality::Remote);  // even on this machine
  }
  // The listing has no size field; the 8 comes from "8b" in the id. 8.0f is exact in binary, so
  // plain equality works.
  EXPECT_EQ((*models)[0].params_b, 8.0f);
  ChatRequest req;
  req.messages = {test::message(store::Role::User, "hi")};
  auto run = test::run_chat(*p, "llama-3.1-8b", req);
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(test::describe(run.events), "delta hi\ndone - -\n");
  // With no key the header must be absent altogether, in the status, listing and chat requests
  // alike.
  for (const auto& r : server.requests()) EXPECT_FALSE(r.has_header("authorization"));

  // The earlier routes go first, so that the 401 is the sole answer left for the keyed provider.
  server.clear_routes();
  server.on("GET", "/v1/models", Reply::text("", 401));
  auto keyed = build_provider(ProviderConfig{ProviderConfig::Tenvo{"tenvo-1", "T", "1", server.url("/v1"), "bad"}});
  EXPECT_EQ(keyed->status(), ProviderStatus::down("API key rejected"));
  // The last recorded request is the status check just made, which shows that the rejected key was
  // really sent.
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer bad");
}

TEST(Presets, FixedListInOrder) {
  const auto& list = presets();
  // Must be an assertion that stops the test: the loop below indexes names, which has seven
  // entries, by the list's size.
  ASSERT_EQ(list.size(), 7u);
  const char* names[] = {"OpenAI",    "xAI (Grok)",       "OpenRouter", "Nous Portal (Hermes)",
                         "LM Studio", "llama.cpp server", "vLLM"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(list[i].name, names[i]);
    EXPECT_FALSE(list[i].base_url.ends_with("/"));
  }
  EXPECT_TRUE(list[2].base_url.ends_with("/api/v1"));
  EXPECT_EQ(list[4].base_url, "http://localhost:1234/v1");
  // The hosted routers among the presets list their models as cloud models.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(openai_compat::locality_of(list[i].base_url), Locality::Cloud);
  // The split at index 4 goes by position, so a preset inserted earlier in the list means changing
  // both loops and the fixed indexes above.
  for (std::size_t i = 4; i < 7; ++i) EXPECT_EQ(openai_compat::locality_of(list[i].base_url), Locality::Local);
}

}  // namespace
}  // namespace plexa::providers
