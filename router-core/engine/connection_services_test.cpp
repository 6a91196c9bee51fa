/*
 * Checks the notes against a table and the search chain against a real engine in a temporary
 * folder with secrets held in memory. The chain test takes one engine through three states in
 * order: fresh, with keys and connections, then with a blank SearXNG address. Later expectations
 * rest on the keys and connections set before them.
 */
#include "engine/connection_services.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace plexa::engine {
namespace {


TEST(ConnectionNote, ByKind) {
  using PC = store::ProviderConfig;
  struct Case {
    const char* name;
    // The type of the config field itself, so a row can hold any kind of connection.
    decltype(PC::config) config;
    std::optional<std::string> note;
  } cases[] = {
      {"claude code", PC::CliAgent{"c", "C", store::CliAgentKind::ClaudeCode, "claude"},
       "Its own tools and MCP servers are off; it uses your agents' Plexa tools, with the usual approvals."},
      {"codex", PC::CliAgent{"x", "X", store::CliAgentKind::Codex, "codex"},
       "Runs in an empty sandbox folder. This CLI can't fully disable its own tools."},
      {"open code", PC::CliAgent{"o", "O", store::CliAgentKind::OpenCode, "opencode"},
       "Runs in an empty sandbox folder. This CLI can't fully disable its own tools."},
      {"cloud", PC::Tenvo{"t", "T", std::nullopt, std::nullopt, std::nullopt}, "Tenvo deployment"},
      {"ollama", PC::Ollama{"l", "L", "http://127.0.0.1:11434"}, std::nullopt},
      {"anthropic", PC::Anthropic{"a", "A", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PC cfg;
    cfg.config = c.config;
    EXPECT_EQ(connection_note(cfg), c.note);
  }
}

TEST(SearchChain, OrderAndRepeatsDropped) {
  plexa::testing::TempDir dir;
  EngineOptions opts;
  // A first run adds the agents and the local Ollama it finds; this and the next option keep the
  // test machine's own out of the result.
  opts.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
  opts.local_ollama_url = "http://127.0.0.1:9";
  opts.agents_dir = dir.path() / "Agents";
  opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
  auto engine = *Engine::open(dir.path() / "data", std::nullopt, std::make_shared<base::MemorySecretStore>(), opts);
  EXPECT_EQ(search_chain(*engine), (std::vector<std::string>{"DuckDuckGo", "Wikipedia"}));
  EXPECT_TRUE(search_providers_with_key(*engine).empty());

  // The worked example: Brave chosen with its key, one switched-on Ollama
  // connection, a Tavily key, no Ollama key and no SearXNG address.
  store::ProviderConfig local, off;
  local.config = store::ProviderConfig::Ollama{"ol", "Local", "http://127.0.0.1:11434"};
  off.config = store::ProviderConfig::Ollama{"ol2", "Off", "http://127.0.0.1:11435"};
  ASSERT_TRUE(engine->add_provider(local).ok());
  ASSERT_TRUE(engine->add_provider(off).ok());
  // The padding checks the trimming: "bk" is what must be stored.
  ASSERT_TRUE(set_search_key(*engine, store::SearchProvider::Brave, " bk ").ok());
  ASSERT_TRUE(set_search_key(*engine, store::SearchProvider::Tavily, "tk").ok());
  store::Settings st;
  st.search_provider = store::SearchProvider::Brave;
  st.disabled_providers = {"ol2"};
  ASSERT_TRUE(engine->update_settings(st).ok());
  // Brave leads as the chosen one and is not repeated for its key; "ol" gives the Ollama entry,
  // while "ol2" is switched off and adds nothing.
  EXPECT_EQ(search_chain(*engine), (std::vector<std::string>{"Brave Search", "Ollama web search (app)", "Tavily",
                                                             "DuckDuckGo", "Wikipedia"}));
  // This order is fixed, so tavily comes before brave although Brave is the chosen provider.
  EXPECT_EQ(search_providers_with_key(*engine), (std::vector<std::string>{"tavily", "brave"}));
  EXPECT_EQ(engine->secrets()->get("search:brave"), "bk");

  // Keys and connections stay as they were; only the choice changes, so the chain starts at the
  // next usable backend.
  st.search_provider = store::SearchProvider::Searxng;
  st.searxng_url = "   ";
  ASSERT_TRUE(engine->update_settings(st).ok());
  EXPECT_EQ(search_chain(*engine).front(), "Ollama web search (app)") << "a blank address gives no SearXNG";
}

}  // namespace
}  // namespace plexa::engine
