/*
 * Checks the order of search backends, the storing of search keys and the web tools an agent
 * receives, all against a real Engine opened in a temporary directory. The fixture opens a new
 * engine with an in-memory secret store for each test, so keys do not carry over between tests.
 * Within the table test one engine serves all cases, so each case first resets connections and
 * keys.
 */
#include "engine/web_group.hpp"

#include <gtest/gtest.h>

#include "engine/connection_services.hpp"
#include "testing/temp_dir.hpp"

namespace plexa::engine {
namespace {

namespace web = tools::web;
using SP = store::SearchProvider;

class WebGroupTest : public ::testing::Test {
 protected:
  WebGroupTest() {
    EngineOptions opts;
    // Detection returns nothing, so agents installed on the test machine cannot add connections.
    opts.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
    opts.local_ollama_url = "http://127.0.0.1:9";
    opts.agents_dir = dir.path() / "Agents";
    opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
    engine = *Engine::open(dir.path() / "data", std::nullopt, std::make_shared<base::MemorySecretStore>(), opts);
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on. The id given is the
  // one that disabled_providers is matched against.
  void add_ollama(const std::string& id, const std::string& url) {
    store::ProviderConfig c;
    c.config = store::ProviderConfig::Ollama{id, id, url};
    ASSERT_TRUE(engine->add_provider(c).ok());
  }
  plexa::testing::TempDir dir;
  // Declared after dir so that it is destroyed first, while the directory that holds its data
  // still exists.
  std::shared_ptr<Engine> engine;
};

// Each case lists the complete expected chain, so a missing, extra or misplaced backend fails it.
// For "hosted ollama chosen leads" the raw chain is cloud, local, cloud, DuckDuckGo, Wikipedia,
// and the second cloud entry must vanish.
TEST_F(WebGroupTest, BackendOrder) {
  const web::SearchBackend ddg{web::DuckDuckGo{}}, wiki{web::Wikipedia{}};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> ollamas;  // id, base address
    std::map<SP, std::string> keys;
    SP provider;
    std::optional<std::string> searxng;
    std::set<std::string> disabled;
    std::vector<web::SearchBackend> expected;
  } cases[] = {
      {"defaults", {}, {}, SP::Auto, std::nullopt, {}, {ddg, wiki}},
      {"chosen tavily listed once at the front",
       {{"ol", "http://a:1"}},
       {{SP::Tavily, "tk"}},
       SP::Tavily,
       std::nullopt,
       {},
       {{web::Tavily{"tk"}}, {web::OllamaLocal{"http://a:1"}}, ddg, wiki}},
      {"chosen tavily without a key", {{"ol", "http://a:1"}}, {}, SP::Tavily, std::nullopt, {},
       {{web::OllamaLocal{"http://a:1"}}, ddg, wiki}},
      {"blank searxng address", {}, {}, SP::Searxng, "   ", {}, {ddg, wiki}},
      {"searxng address kept untrimmed", {}, {}, SP::Auto, " http://sx ", {},
       {{web::Searxng{" http://sx "}}, ddg, wiki}},
      {"switched-off connection", {{"ol", "http://a:1"}, {"off", "http://b:2"}}, {}, SP::Auto, std::nullopt, {"off"},
       {{web::OllamaLocal{"http://a:1"}}, ddg, wiki}},
      {"same address twice", {{"o1", "http://a:1"}, {"o2", "http://a:1"}}, {}, SP::Auto, std::nullopt, {},
       {{web::OllamaLocal{"http://a:1"}}, ddg, wiki}},
      {"hosted ollama after the app", {{"ol", "http://a:1"}}, {{SP::Ollama, "ok"}, {SP::Brave, "bk"}}, SP::Auto,
       "http://sx", {},
       {{web::OllamaLocal{"http://a:1"}}, {web::OllamaCloud{"ok"}}, {web::Brave{"bk"}}, {web::Searxng{"http://sx"}},
        ddg, wiki}},
      {"hosted ollama chosen leads", {{"ol", "http://a:1"}}, {{SP::Ollama, "ok"}}, SP::Ollama, std::nullopt, {},
       {{web::OllamaCloud{"ok"}}, {web::OllamaLocal{"http://a:1"}}, ddg, wiki}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(engine->replace_configs({}).ok());
    for (const auto& [id, url] : c.ollamas) add_ollama(id, url);
    // Keys a case does not name are cleared with nullopt. Otherwise "tk" from the second case
    // would still be stored in the third, which expects Tavily to be absent. Searxng is left out
    // because its address comes from the settings, not from a key.
    for (auto p : {SP::Ollama, SP::Tavily, SP::Brave}) {
      auto it = c.keys.find(p);
      ASSERT_TRUE(set_search_key(*engine, p, it == c.keys.end() ? std::nullopt : std::optional(it->second)).ok());
    }
    store::Settings settings;
    settings.search_provider = c.provider;
    settings.searxng_url = c.searxng;
    settings.disabled_providers = c.disabled;
    EXPECT_EQ(engine->search_backends(settings), c.expected);
  }
}

// Default settings are enough here, since the Brave and Auto branches of backend_for do not read
// them.
TEST_F(WebGroupTest, KeysAreStoredTrimmedAndBlankRemoves) {
  ASSERT_TRUE(set_search_key(*engine, SP::Brave, "  k1  ").ok());
  EXPECT_TRUE(has_search_key(*engine, SP::Brave));
  EXPECT_EQ(backend_for(*engine, {}, SP::Brave), (web::SearchBackend{web::Brave{"k1"}}));
  ASSERT_TRUE(set_search_key(*engine, SP::Brave, "   ").ok());
  EXPECT_FALSE(has_search_key(*engine, SP::Brave));
  EXPECT_EQ(backend_for(*engine, {}, SP::Brave), std::nullopt);
  EXPECT_EQ(backend_for(*engine, {}, SP::Auto), std::nullopt);
}

TEST_F(WebGroupTest, AgentsWithWebGetBothTools) {
  store::Agent agent = store::default_agent();
  agent.tools = {"web"};
  auto built = engine->build_tools(agent, engine->settings());
  std::vector<std::string> names;
  for (const auto& d : built.definitions) names.push_back(d.name);
  // Compares whole vectors, so the order of the two tools matters as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"web_search", "web_fetch"}));
  EXPECT_TRUE(built.notices.empty());

  // The counterpart: without "web" in the list, no tool with the web_ prefix may appear.
  agent.tools = {"files"};
  for (const auto& d : engine->build_tools(agent, engine->settings()).definitions)
    EXPECT_FALSE(d.name.starts_with("web_"));
}

}  // namespace
}  // namespace plexa::engine
