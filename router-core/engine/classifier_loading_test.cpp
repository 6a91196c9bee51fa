// The classifier model is loaded by the first caller that asks the engine for
// its router, not while the engine opens; callers meanwhile wait for it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/trace.hpp"
#include "engine/connection_services.hpp"
#include "engine/engine.hpp"
#include "testing/temp_dir.hpp"

namespace plexa::engine {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(PLEXA_SOURCE_DIR) / "router-core/router/tarsi/testdata";

// No local server probed and no agents found; classifiers from the folder.
EngineOptions options_for(const testing::TempDir& dir) {
  EngineOptions opts;
  opts.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
  opts.local_ollama_url = "http://127.0.0.1:9";  // nothing listens there
  opts.agents_dir = dir / "Agents";
  return opts;
}

fs::path model_folder(const testing::TempDir& dir) {
  fs::path folder = dir.mkdir("tarsi");
  fs::copy_file(kFixtures / "known_logits.onnx", folder / "router.onnx");
  fs::copy_file(kFixtures / "tokenizer.json", folder / "tokenizer.json");
  dir.write("tarsi/rl_agent_config.json", "{}");
  return folder;
}

std::vector<std::string> warnings(const base::trace::Capture& trace) {
  std::vector<std::string> out;
  for (const auto& e : trace.events())
    if (e.level == base::trace::Level::Warn) out.push_back(e.message);
  return out;
}

TEST(ClassifierLoading, AModelFolderGivesTheClassifierOnFirstUse) {
  testing::TempDir dir;
  auto engine = Engine::open(dir / "data", model_folder(dir), nullptr, options_for(dir));
  ASSERT_TRUE(engine.ok()) << engine.error().to_string();
  EXPECT_EQ(classifier_names(**engine), std::vector<std::string>{"tarsi"});
  auto router = (*engine)->router();
  ASSERT_EQ(router->classifiers.size(), 1u);
  auto verdict = router->classifiers[0]->classify("write a haiku about the sea");
  EXPECT_TRUE(verdict.ok()) << verdict.error().to_string();
  EXPECT_EQ((*engine)->router(), router);  // loaded once, kept
}

TEST(ClassifierLoading, AFolderThatDoesNotLoadWarnsOnceAndRoutesWithout) {
  struct Case {
    const char* name;
    bool folder;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no folder", false, {}},
      {"folder without a model", true, {"router model unavailable, routing without classification: no router.onnx in "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::optional<fs::path> folder;
    if (c.folder) folder = dir.mkdir("tarsi");
    base::trace::Capture trace;
    auto engine = Engine::open(dir / "data", folder, nullptr, options_for(dir));
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    EXPECT_TRUE(warnings(trace).empty());  // opening does not touch the model
    EXPECT_TRUE((*engine)->router()->classifiers.empty());
    EXPECT_TRUE(classifier_names(**engine).empty());
    auto seen = warnings(trace);
    ASSERT_EQ(seen.size(), c.warnings.size());
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], c.warnings[i] + folder->string());
  }
}

// Many first callers at once: the model is loaded once, every caller gets
// the same router, and a failed load warns once.
TEST(ClassifierLoading, RacingFirstCallersShareOneLoad) {
  for (bool loadable : {true, false}) {
    SCOPED_TRACE(loadable ? "loadable" : "broken");
    testing::TempDir dir;
    fs::path folder = loadable ? model_folder(dir) : dir.mkdir("tarsi");
    base::trace::Capture trace;
    auto engine = *Engine::open(dir / "data", folder, nullptr, options_for(dir));
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<const router::Router>> got(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        got[i] = engine->router();
        for (const auto& c : got[i]->classifiers) EXPECT_TRUE(c->classify("prompt " + std::to_string(i)).ok());
      });
    go = true;
    for (auto& t : threads) t.join();
    for (const auto& r : got) EXPECT_EQ(r, got[0]);
    EXPECT_EQ(got[0]->classifiers.size(), loadable ? 1u : 0u);
    EXPECT_EQ(warnings(trace).size(), loadable ? 0u : 1u);
  }
}

}  // namespace
}  // namespace plexa::engine
