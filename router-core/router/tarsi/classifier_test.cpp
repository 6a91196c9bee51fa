/*
 * Runs the classifier end to end on small model folders put together from fixtures, one temporary
 * folder per case. Models with fixed logits let the expected scores be worked out by hand, and
 * others give NaN, unusable output or a slow run. The remaining tests cover which model file is
 * chosen, the errors of a folder that does not load, the state of the session after a failure, and
 * how calls from several threads share it.
 */
#include "router/tarsi/classifier.hpp"

#include "base/trace.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>

namespace plexa::router::tarsi {
namespace {

namespace fs = std::filesystem;
using store::Category;

const fs::path kFixtures = fs::path(PLEXA_SOURCE_DIR) / "router-core/router/tarsi/testdata";

// A model folder assembled from the fixtures; a null name leaves a file out.
struct Folder {
  const char* router_onnx = "known_logits";
  const char* tarsi_onnx = nullptr;
  const char* tokenizer = "tokenizer";
  const char* config = "{}";
  const char* router_onnx_text = nullptr;  // written as router.onnx instead
};

// Writes just the files that are not null. A case that sets router_onnx_text also sets router_onnx
// to null, so that the two do not both supply router.onnx.
void build(const testing::TempDir& dir, const Folder& f) {
  auto copy = [&](const char* fixture, const char* ext, const char* as) {
    if (fixture) fs::copy_file(kFixtures / (std::string(fixture) + ext), dir / as);
  };
  copy(f.router_onnx, ".onnx", "router.onnx");
  copy(f.tarsi_onnx, ".onnx", "tarsi.onnx");
  copy(f.tokenizer, ".json", "tokenizer.json");
  if (f.config) dir.write("rl_agent_config.json", f.config);
  if (f.router_onnx_text) dir.write("router.onnx", f.router_onnx_text);
}

// Uses EXPECT because a fatal ASSERT needs a function returning void. A failed load therefore
// comes back as null, and callers check the pointer before using it.
std::shared_ptr<TarsiClassifier> load(const testing::TempDir& dir, const Folder& f) {
  build(dir, f);
  auto c = load_classifier(dir.path());
  EXPECT_TRUE(c.ok()) << c.error().to_string();
  return c.ok() ? std::move(c).take_value() : nullptr;
}

// Softmax of the fixture's logits: task [0.5, 0.1, 2.0, -1.0, 0.3] and
// difficulty [0.0, 1.0, 2.5, 1.5, -0.5], both at temperature 1.
constexpr float kCreativeConfidence = 0.622987f;
// The exponentials are about 1, 2.718, 12.182, 4.482 and 0.607, with sum 20.989; weighted by level
// 0 to 4 they give 42.954, and 42.954 / 20.989 = 2.0465.
constexpr float kComplexity = 2.046523f;

TEST(TarsiClassifier, ClassifiesFromKnownLogits) {
  testing::TempDir dir;
  auto c = load(dir, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name(), "tarsi");
  // The logits do not depend on the prompt, so equal verdicts show that an empty text, bare
  // markers and multi-byte characters all get through the encoding.
  for (const char* prompt : {"write a python function that sorts a list", "", "[MASK] [MASK]",
                             "日本語 and émoji 🎉\t\n  spaces"}) {
    SCOPED_TRACE(prompt);
    auto v = c->classify(prompt);
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    EXPECT_EQ(v->category, Category::Creative);
    EXPECT_NEAR(v->confidence, kCreativeConfidence, 1e-5);
    EXPECT_NEAR(v->complexity, kComplexity, 1e-5);
    EXPECT_EQ(v->backend, "tarsi");
  }
}

TEST(TarsiClassifier, ConfiguredTemperaturesReachTheScores) {
  testing::TempDir dir;
  // Only the task-kind question is softened; difficulty keeps element 1.
  auto c = load(dir, {.config = R"({"temperature_by_options": {"choice:3-5": 2.0}, "note": "x"})"});
  ASSERT_TRUE(c);
  auto v = c->classify("hello").take_value();
  EXPECT_EQ(v.category, Category::Creative);
  // Five options fall in the bucket "3-5", so the task logits are halved to 0.25, 0.05, 1.0, -0.5
  // and 0.15. The largest share becomes 2.718 / 6.822 = 0.3985, down from 0.623, while the winner
  // stays the same.
  EXPECT_NEAR(v.confidence, 0.398462f, 1e-5);
  EXPECT_NEAR(v.complexity, kComplexity, 1e-5);
}

TEST(TarsiClassifier, NonFiniteScoresGiveFiniteVerdict) {
  testing::TempDir dir;
  auto c = load(dir, {.router_onnx = "nonfinite"});
  ASSERT_TRUE(c);
  auto v = c->classify("hello").take_value();
  // Every task probability is NaN, so the walk keeps its start: code, 0.
  EXPECT_EQ(v.category, Category::Code);
  EXPECT_EQ(v.confidence, 0.0f);
  // The weighted sum over NaN is NaN as well, and the default takes its place.
  EXPECT_EQ(v.complexity, kDefaultComplexity);
}

TEST(TarsiClassifier, PicksRouterOnnxBeforeTarsiOnnx) {
  struct Case {
    const char* name;
    const char* router_onnx;
    const char* tarsi_onnx;
  };
  // The no_logits model fails every classification, so success shows which
  // file was loaded.
  const Case cases[] = {
      {"only tarsi.onnx", nullptr, "known_logits"},
      {"both", "known_logits", "no_logits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto classifier = load(dir, {.router_onnx = c.router_onnx, .tarsi_onnx = c.tarsi_onnx});
    ASSERT_TRUE(classifier);
    EXPECT_TRUE(classifier->classify("x").ok());
  }
}

TEST(TarsiClassifier, LoadFailures) {
  struct Case {
    const char* name;
    Folder folder;
    std::string error_starts;  // "%" stands for the folder's path
  };
  // An empty expectation asks for a failure with whatever message. The folder without [CLS] and
  // [MASK] must name [CLS], because the lookup stops at the first token it does not find.
  const Case cases[] = {
      {"no model", {.router_onnx = nullptr}, "no router.onnx in %"},
      {"no config", {.config = nullptr}, "No such file or directory"},
      {"config temperature of two", {.config = R"({"temperature": [1.0, 2.0]})"}, ""},
      {"config trailing text", {.config = "{} x"}, ""},
      {"config not UTF-8", {.config = "{\"a\": \"\xff\"}"}, "stream did not contain valid UTF-8"},
      {"model not ONNX", {.router_onnx = nullptr, .router_onnx_text = "not a model"}, "loading %/router.onnx: "},
      {"no [PAD]", {.tokenizer = "tokenizer_no_pad"}, "tokenizer has no [PAD]"},
      {"no [CLS], no [MASK]", {.tokenizer = "tokenizer_no_cls_mask"}, "tokenizer has no [CLS]"},
      {"no tokenizer", {.tokenizer = nullptr}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    build(dir, c.folder);
    auto r = load_classifier(dir.path());
    ASSERT_FALSE(r.ok());
    std::string expected = c.error_starts;
    // The temporary path is known only at run time, so it is put into the expected text here.
    if (auto at = expected.find('%'); at != std::string::npos)
      expected.replace(at, 1, dir.str());
    // rfind with position 0 can match at the start alone, which makes this a prefix test; an empty
    // prefix matches any message.
    EXPECT_EQ(r.error().to_string().rfind(expected, 0), 0u) << r.error().to_string();
  }
}

TEST(TarsiClassifier, LoadClassifiersWarnsOnceAndGoesOn) {
  {
    base::trace::Capture trace;
    // No folder is a normal setup, so it must not leave a warning behind, unlike the empty folder
    // in the next block.
    EXPECT_TRUE(load_classifiers(std::nullopt).empty());
    EXPECT_TRUE(trace.events().empty());
  }
  {
    testing::TempDir dir;
    base::trace::Capture trace;
    EXPECT_TRUE(load_classifiers(dir.path()).empty());
    auto events = trace.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::trace::Level::Warn);
    EXPECT_EQ(events[0].message,
              "router model unavailable, routing without classification: no router.onnx in " +
                  dir.str());
  }
  {
    testing::TempDir dir;
    build(dir, {});
    auto list = load_classifiers(dir.path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->name(), "tarsi");
  }
}

TEST(TarsiClassifier, MarkersThatDoNotFitFailTheCall) {
  testing::TempDir dir;
  // Each question with its five options takes more than 24 ids, so cutting the sequence there
  // loses option markers.
  auto c = load(dir, {.config = R"({"max_len": 24})"});
  ASSERT_TRUE(c);
  auto v = c->classify("hello");
  ASSERT_FALSE(v.ok());
  const std::string e = v.error().to_string();
  // The number that did fit depends on the tokenizer fixture, so the message is checked around it.
  EXPECT_EQ(e.rfind("only ", 0), 0u) << e;
  EXPECT_NE(e.find(" of 5 option markers fit"), std::string::npos) << e;
  // The error comes from build_sequence, before the session is run, and so must leave the session
  // usable.
  EXPECT_FALSE(c->session().poisoned());
}

TEST(TarsiClassifier, OutputFailures) {
  struct Case {
    const char* model;
    bool poisons;
  };
  // Each model fails on the first call. What differs is the second one: a poisoned session answers
  // with its own message, while double_logits fails again without poisoning.
  for (const Case c : {Case{"no_logits", true}, Case{"short_logits", true},
                       Case{"double_logits", false}}) {
    SCOPED_TRACE(c.model);
    testing::TempDir dir;
    auto classifier = load(dir, {.router_onnx = c.model});
    ASSERT_TRUE(classifier);
    auto first = classifier->classify("x");
    ASSERT_FALSE(first.ok());
    // The first call must report the real cause, not the state it leaves behind.
    EXPECT_NE(first.error().to_string(), "tarsi session poisoned");
    auto second = classifier->classify("x");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().to_string() == "tarsi session poisoned", c.poisons)
        << second.error().to_string();
  }
}

TEST(TarsiClassifier, ConcurrentClassificationsTakeTurnsInTheSession) {
  testing::TempDir dir;
  auto c = load(dir, {.router_onnx = "slow"});
  ASSERT_TRUE(c);
  // Each slot starts as an error, so a thread that never ran would show up. The threads write to
  // different elements and need no lock.
  std::vector<base::Result<store::Classification>> results(2, base::Error("not run"));
  {
    // Releases both threads together so that their calls overlap. It is declared before the
    // threads, whose destructors join at the end of the block, so it outlives them and the results
    // are complete when read.
    std::latch start(2);
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = c->classify("sort this list please");
      });
  }
  for (const auto& r : results) ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(c->session().max_concurrent_runs(), 1);
}

TEST(TarsiClassifier, ALatencyCountsTheWaitForTheSession) {
  testing::TempDir dir;
  auto c = load(dir, {});
  ASSERT_TRUE(c);
  // The session stays taken, as by another inference, until well after the
  // classification has begun, however late its thread starts: only when it
  // was held can the wait be counted or not.
  constexpr auto kHeld = std::chrono::milliseconds(200);
  // Taken before the thread starts, so the classification cannot get through the inference until
  // the unlock below.
  auto held = c->session().hold();
  std::atomic<bool> entered{false};
  base::Result<store::Classification> result = base::Error("not run");
  std::jthread waiter([&] {
    entered = true;
    result = c->classify("sort this list please");
  });
  while (!entered) std::this_thread::yield();
  std::this_thread::sleep_for(kHeld);
  held.unlock();
  // The join makes the thread's write to result visible before it is read.
  waiter.join();
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  // The flag is set just before classify starts its clock, so a little of the 200 ms may go
  // uncounted; 200 * 3 / 4 = 150 ms leaves room for that.
  EXPECT_GE(result->latency_ms, static_cast<std::uint64_t>(kHeld.count()) * 3 / 4) << result->latency_ms;
}

}  // namespace
}  // namespace plexa::router::tarsi
