/*
 * Exercises routing from its parts up to whole decisions, without a real classifier model. Small
 * builders turn a Spec into a ModelInfo, a text into a request and three values into a verdict;
 * FakeClassifier returns a fixed answer and records its prompts, so a test can prove that it was
 * or was not asked. The keys overloads flatten pointers or a decision into strings that compare
 * directly. Many tests walk a table of cases, and SCOPED_TRACE adds the current case to a failure
 * message.
 */
#include "router/route.hpp"

#include "base/trace.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

namespace plexa::router {
namespace {

using providers::ChatMessage;
using providers::ChatRequest;
using providers::Locality;
using providers::ModelInfo;
using store::Category;
using store::Classification;
using store::Role;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The defaults describe a local chat model with unknown size and context, whose name matches no
// capability rule and so rates 0.75. A test names only the fields it changes, in the order
// declared here, as designated initialisers demand.
struct Spec {
  std::string provider = "p";
  std::string id = "llama";
  bool vision = false;
  bool tools = false;
  std::optional<std::uint32_t> context_len{};
  std::optional<float> params_b{};
  bool loaded = false;
  Locality locality = Locality::Local;
};

ModelInfo model(Spec s) {
  ModelInfo m;
  m.provider_id = s.provider;
  m.model = s.id;
  // The display name differs from the id, so a decision that confused the two would fail.
  m.display_name = "Name of " + s.id;
  m.caps.vision = s.vision;
  m.caps.tools = s.tools;
  m.caps.context_len = s.context_len;
  m.params_b = s.params_b;
  m.loaded = s.loaded;
  m.locality = s.locality;
  return m;
}

ChatRequest ask(std::string text) {
  ChatRequest r;
  r.messages.push_back({Role::User, std::move(text), {}, {}, std::nullopt});
  return r;
}

Classification verdict(Category c, float confidence, float complexity) {
  return {c, confidence, complexity, "fake", 3};
}

// Records what it was asked; answers a fixed verdict or error.
class FakeClassifier : public Classifier {
 public:
  FakeClassifier(std::string name, base::Result<Classification> answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string name() const override { return name_; }
  base::Result<Classification> classify(std::string_view prompt) const override {
    // The interface allows calls from several threads and classify is const, hence the mutable
    // record and its lock.
    std::lock_guard lock(mu_);
    // Copied into a string, because the view need not outlive the call.
    prompts_.emplace_back(prompt);
    return answer_;
  }
  std::vector<std::string> prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }

 private:
  std::string name_;
  base::Result<Classification> answer_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> prompts_;
};

std::shared_ptr<FakeClassifier> answering(Classification c, std::string name = "fake") {
  return std::make_shared<FakeClassifier>(std::move(name), c);
}
std::shared_ptr<FakeClassifier> failing(std::string name, std::string error) {
  return std::make_shared<FakeClassifier>(std::move(name), base::Error(std::move(error)));
}

std::vector<std::string> keys(const std::vector<const ModelInfo*>& models) {
  std::vector<std::string> out;
  for (const auto* m : models) out.push_back(model_key(*m));
  return out;
}

// The chosen model comes first and the fallbacks follow in order, so one comparison checks the
// whole ranking that a decision exposes.
std::vector<std::string> keys(const store::RouteDecision& d) {
  std::vector<std::string> out = {d.chosen.key()};
  for (const auto& f : d.fallbacks) out.push_back(f.key());
  return out;
}

TEST(RouteEligibility, FiltersBySwitchesKindAndNeeds) {
  struct Case {
    const char* name;
    Spec spec;
    bool image = false;
    bool tools = false;
    std::size_t content_bytes = 10;
    bool eligible;
  };
  // The plain row passes, and the others alter one or two things from it, so an unexpected result
  // points at one filter. The capital letters in the embedding row show that the non-chat check
  // ignores case.
  const Case cases[] = {
      {"plain model", {}, false, false, 10, true},
      {"connection switched off", {.provider = "off"}, false, false, 10, false},
      {"model switched off", {.id = "disabled"}, false, false, 10, false},
      {"embedding model", {.id = "Text-Embed-3"}, false, false, 10, false},
      {"speech model", {.id = "whisper-1"}, false, false, 10, false},
      {"image request, no vision", {}, true, false, 10, false},
      {"image request, vision", {.vision = true}, true, false, 10, true},
      {"tools offered, no tools", {}, false, true, 10, false},
      {"tools offered, tools", {.tools = true}, false, true, 10, true},
      // 40,000 bytes need 2048 + 10,000 = 12,048 tokens.
      {"context too short", {.context_len = 8192}, false, false, 40000, false},
      {"context one short", {.context_len = 12047}, false, false, 40000, false},
      {"context exactly enough", {.context_len = 12048}, false, false, 40000, true},
      {"context unknown", {}, false, false, 40000, true},
  };
  store::Settings settings;
  // A connection is switched off by its id alone, a model by the full key of id, slash and name.
  settings.disabled_providers = {"off"};
  settings.disabled_models = {"p/disabled"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest request;
    // Spread over two messages: the need counts all contents.
    request.messages.push_back({Role::System, std::string(c.content_bytes / 2, 'x'), {}, {}, {}});
    request.messages.push_back(
        {Role::User, std::string(c.content_bytes - c.content_bytes / 2, 'y'),
         c.image ? std::vector<std::string>{"aW1n"} : std::vector<std::string>{}, {}, {}});
    if (c.tools) request.tools.push_back({"read_file", "reads", nlohmann::json::object()});
    std::vector<ModelInfo> candidates = {model(c.spec)};
    EXPECT_EQ(eligible_candidates(request, candidates, settings).size(), c.eligible ? 1u : 0u);
  }
}

TEST(RouteEligibility, KeepsInputOrder) {
  // The filtered model sits in the middle and the other names run against the alphabet, so a
  // sorted result would be noticed.
  std::vector<ModelInfo> candidates = {model({.id = "zeta"}), model({.id = "embed-x"}),
                                       model({.id = "alpha"})};
  EXPECT_EQ(keys(eligible_candidates(ask("hi"), candidates, {})),
            (std::vector<std::string>{"p/zeta", "p/alpha"}));
}

// The embedding and vision rows expect the same message, since both models are listed and enabled
// yet filtered out.
TEST(RoutePinned, UsesThePinnedModelOrSaysWhyNot) {
  struct Case {
    const char* name;
    store::ModelRef pinned;
    bool image;
    const char* error;  // nullptr: routed to the pinned model
  };
  const Case cases[] = {
      {"eligible", {"p", "llama"}, false, nullptr},
      {"connection off, model off too", {"off", "m"}, false,
       "m is pinned, but its connection is switched off in Connections"},
      {"model off", {"p", "disabled"}, false, "disabled is pinned, but it is switched off in Connections"},
      {"embedding model", {"p", "nomic-embed-text"}, false,
       "nomic-embed-text can't handle this request (needs vision or a longer context)"},
      {"needs vision", {"p", "llama"}, true,
       "llama can't handle this request (needs vision or a longer context)"},
      {"not listed", {"p", "gone"}, false, "gone is pinned, but it's offline or recently failed"},
  };
  store::Settings settings;
  settings.disabled_providers = {"off"};
  // The model off/m is switched off in both ways, which proves that the connection is reported
  // first.
  settings.disabled_models = {"p/disabled", "off/m"};
  // The last candidate has vision and stays eligible in the image row, so the error there shows
  // that a pin is not replaced by another model that could answer.
  std::vector<ModelInfo> candidates = {model({}), model({.id = "disabled"}),
                                       model({.provider = "off", .id = "m"}),
                                       model({.id = "nomic-embed-text"}),
                                       model({.id = "other", .vision = true})};
  // Able to answer, so an empty prompt list at the end can only mean that it was not asked.
  auto classifier = answering(verdict(Category::Code, 0.9f, 1.0f));
  Router router{{classifier}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created per row, so that the events of one row are not searched in the next.
    base::trace::Capture trace;
    auto request = ask("hello");
    if (c.image) request.messages[0].images.push_back("aW1n");
    request.pinned = c.pinned;
    auto d = route(router, request, candidates, settings);
    if (c.error) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(d.ok()) << d.error().to_string();
      EXPECT_EQ(d->chosen, c.pinned);
      EXPECT_EQ(d->chosen_name, "Name of llama");
      // A second eligible model was available here, so the empty list shows that pinning drops
      // fallbacks.
      EXPECT_TRUE(d->fallbacks.empty());
      EXPECT_FALSE(d->classification);
      EXPECT_EQ(d->reason, "Pinned by you");
      EXPECT_TRUE(d->pinned);
    }
    // Both pinned outcomes leave route before its closing trace event.
    EXPECT_FALSE(trace.saw("routed"));
  }
  EXPECT_TRUE(classifier->prompts().empty());
}

// Neither model has vision, so the image leaves nothing eligible. The unused classifier proves
// that this is found out before the blocking call is made.
TEST(RouteClassification, NoEligibleModelFailsBeforeClassifying) {
  auto classifier = answering(verdict(Category::Code, 0.9f, 1.0f));
  auto request = ask("look");
  request.messages[0].images.push_back("aW1n");
  auto d = route(Router{{classifier}}, request, {model({}), model({.id = "b"})}, {});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().to_string(), "No enabled model can handle this request. Check Connections.");
  EXPECT_TRUE(classifier->prompts().empty());
}

TEST(RouteClassification, AsksClassifiersInOrderUntilOneAnswers) {
  auto broken = failing("broken", "tarsi session poisoned");
  auto good = answering(verdict(Category::Code, 0.87f, 2.2f), "good");
  auto unused = answering(verdict(Category::Creative, 0.5f, 1.0f), "unused");
  ChatRequest request;
  // The last message is tool output and an answer lies between the user turns, so the prompt
  // "second" shows that the role decides, not the position.
  request.messages = {{Role::User, "first", {}, {}, {}},
                      {Role::Assistant, "answer", {}, {}, {}},
                      {Role::User, "second", {}, {}, {}},
                      {Role::Tool, "output", {}, {}, {}}};
  base::trace::Capture trace;
  auto d = route(Router{{broken, good, unused}}, request, {model({})}, {}).take_value();
  EXPECT_EQ(broken->prompts(), std::vector<std::string>{"second"});
  EXPECT_EQ(good->prompts(), std::vector<std::string>{"second"});
  EXPECT_TRUE(unused->prompts().empty());
  ASSERT_TRUE(d.classification);
  EXPECT_EQ(d.classification->backend, "fake");
  EXPECT_EQ(d.reason, "code (87%), moderate → Name of llama");
  EXPECT_FALSE(d.pinned);

  // Kept in a variable because the iterators below must come from one and the same list.
  auto events = trace.events();
  auto warning = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.level == base::trace::Level::Warn;
  });
  ASSERT_NE(warning, events.end());
  EXPECT_EQ(warning->message, "classification failed: tarsi session poisoned");
  EXPECT_EQ(warning->field("classifier"), "broken");
  auto routed = std::find_if(events.begin(), events.end(),
                             [](const auto& e) { return e.message == "routed"; });
  ASSERT_NE(routed, events.end());
  EXPECT_EQ(routed->level, base::trace::Level::Debug);
  EXPECT_EQ(routed->field("reason"), d.reason);
  EXPECT_FALSE(routed->field("elapsed_ms").empty());
}

// Having no classifier and having only failing ones must lead to the same order and text, with
// category general and complexity 2 assumed.
TEST(RouteClassification, WithoutAVerdictRanksAsGeneralModerate) {
  // A code model loses 0.2 for general prompts, so the plain model wins.
  std::vector<ModelInfo> candidates = {model({.id = "qwen-coder"}), model({.id = "llama"})};
  struct Case {
    const char* name;
    Router router;
  };
  const Case cases[] = {
      {"no classifier", Router{}},
      {"every classifier fails", Router{{failing("a", "x"), failing("b", "y")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = route(c.router, ask("write code"), candidates, {}).take_value();
    EXPECT_FALSE(d.classification);
    EXPECT_EQ(d.reason, "router model not installed → Name of llama");
    EXPECT_EQ(keys(d), (std::vector<std::string>{"p/llama", "p/qwen-coder"}));
  }
  // The counter-check: before any locality bonus, a code verdict lifts the code model to 0.91 +
  // 0.2 = 1.11 against 0.91, so the order above came from the missing verdict.
  auto with_code = route(Router{{answering(verdict(Category::Code, 0.9f, 2.0f))}},
                         ask("write code"), candidates, {}).take_value();
  EXPECT_EQ(with_code.chosen.model, "qwen-coder");
}

TEST(RouteClassification, LastUserTextIsEmptyWithoutUserMessage) {
  auto c = answering(verdict(Category::General, 0.5f, 1.0f));
  ChatRequest request;
  request.messages = {{Role::System, "be brief", {}, {}, {}}};
  ASSERT_TRUE(route(Router{{c}}, request, {model({})}, {}).ok());
  // The classifier is still asked, with an empty prompt, and routing succeeds.
  EXPECT_EQ(c->prompts(), std::vector<std::string>{""});
}

TEST(RouteRanking, PreferenceListsComeFirst) {
  // "big" has the best route score, but the code list names two others.
  std::vector<ModelInfo> candidates = {model({.id = "big", .params_b = 70}),
                                       model({.id = "second"}), model({.id = "first"}),
                                       model({.id = "listed-embed"})};
  // Built by hand without the embedding model, as the filter would leave it. The pointers stay
  // valid only because candidates does not grow afterwards.
  std::vector<const ModelInfo*> eligible = {&candidates[0], &candidates[1], &candidates[2]};
  store::Settings settings;
  settings.category_preferences[Category::Code] = {"p/listed-embed", "p/first", "p/second"};
  settings.category_preferences[Category::General] = {"p/second"};
  struct Case {
    const char* name;
    std::optional<Classification> classification;
    std::vector<std::string> order;
  };
  // Unlisted models follow by route score: at complexity 2 a size of 70 gives capability 0.709 and
  // base 0.93, while the other two get 0.91 through the name rule. Where those two tie, p/first
  // precedes p/second by key.
  const Case cases[] = {
      // The not-eligible entry is simply absent; positions still count (99, 98).
      {"code list", verdict(Category::Code, 0.9f, 2.0f), {"p/first", "p/second", "p/big"}},
      {"general list without classification", std::nullopt, {"p/second", "p/big", "p/first"}},
      {"category without a list", verdict(Category::Creative, 0.9f, 2.0f),
       {"p/big", "p/first", "p/second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys(rank_candidates(eligible, c.classification, settings)), c.order);
  }
}

TEST(RouteRanking, EqualScoresOrderByKeyBytes) {
  // Same name rule (0.75), same locality: equal scores.
  std::vector<ModelInfo> candidates = {model({.provider = "q", .id = "llama"}),
                                       model({.id = "llama2"}), model({.id = "llama"}),
                                       model({.provider = "P", .id = "llama"})};
  std::vector<const ModelInfo*> eligible;
  for (const auto& m : candidates) eligible.push_back(&m);
  // Keys compare byte by byte: capital P comes before small p, and p/llama before the longer
  // p/llama2. The input starts with q, so a sort that merely kept the input order of ties would
  // fail.
  EXPECT_EQ(keys(rank_candidates(eligible, std::nullopt, {})),
            (std::vector<std::string>{"P/llama", "p/llama", "p/llama2", "q/llama"}));
}

TEST(RouteDecisionShape, FallbacksAreTheNextThree) {
  struct Case {
    std::size_t eligible;
    std::size_t fallbacks;
  };
  // The counts surround the limit of three: above it, exactly at it once the choice is taken off,
  // below it, and a lone model without fallbacks.
  for (const Case c : {Case{7, 3}, Case{4, 3}, Case{2, 1}, Case{1, 0}}) {
    SCOPED_TRACE(c.eligible);
    std::vector<ModelInfo> candidates;
    // Equal scores leave the order to the key, so m0, m1 and so on come out as numbered. That
    // holds up to m9, as m10 would sort before m2.
    for (std::size_t i = 0; i < c.eligible; ++i)
      candidates.push_back(model({.id = "m" + std::to_string(i)}));
    auto d = route(Router{}, ask("x"), candidates, {}).take_value();
    EXPECT_EQ(d.fallbacks.size(), c.fallbacks);
    EXPECT_EQ(d.chosen.model, "m0");
    for (std::size_t i = 0; i < d.fallbacks.size(); ++i)
      EXPECT_EQ(d.fallbacks[i].model, "m" + std::to_string(i + 1));
  }
}

TEST(RouteReason, NamesCategoryPercentAndNearestLevel) {
  struct Case {
    Category category;
    float confidence;
    float complexity;
    const char* reason;
  };
  // Levels round a half away from zero, so 2.5 is hard and 0.5 is simple, while 1.49 stays at 1.
  // Outside the scale, -0.3 gives trivial and 4.7 or 9 expert. The fractions 0.125 and 0.875 are
  // exact in binary, so they reach the printing as true halves: 12.5 becomes 12 and 87.5 becomes
  // 88.
  const Case cases[] = {
      {Category::Code, 0.87f, 2.2f, "code (87%), moderate → Big"},
      {Category::MathReasoning, 1.0f, 2.5f, "math_reasoning (100%), hard → Big"},
      {Category::Creative, 0.0f, 4.7f, "creative (0%), expert → Big"},
      {Category::SummarizeExtract, 0.5f, -0.3f, "summarize_extract (50%), trivial → Big"},
      {Category::General, 0.2f, 0.5f, "general (20%), simple → Big"},
      {Category::General, 0.2f, 1.49f, "general (20%), simple → Big"},
      {Category::General, 0.2f, 3.5f, "general (20%), expert → Big"},
      {Category::General, 0.2f, 9.0f, "general (20%), expert → Big"},
      {Category::General, 0.2f, kNaN, "general (20%), trivial → Big"},
      // An exact half of a percent goes to the even neighbour.
      {Category::Code, 0.125f, 1.0f, "code (12%), simple → Big"},
      {Category::Code, 0.875f, 1.0f, "code (88%), simple → Big"},
      {Category::Code, 0.994f, 1.0f, "code (99%), simple → Big"},
      {Category::Code, 0.996f, 1.0f, "code (100%), simple → Big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Called directly, without with_finite_scores, so the NaN row tests the text function's own
    // guard.
    EXPECT_EQ(route_reason(verdict(c.category, c.confidence, c.complexity), "Big"), c.reason);
  }
  EXPECT_EQ(route_reason(std::nullopt, "Big"), "router model not installed → Big");
}

TEST(RouteDecisionShape, NonFiniteVerdictNeverReachesTheDecision) {
  auto nan = answering(verdict(Category::Code, kNaN, kNaN));
  auto inf = answering(verdict(Category::Creative, std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity()));
  for (const auto& c : {nan, inf}) {
    base::trace::Capture trace;
    auto d = route(Router{{c}}, ask("x"), {model({})}, {}).take_value();
    ASSERT_TRUE(d.classification);
    EXPECT_EQ(d.classification->confidence, 0.0f);
    EXPECT_EQ(d.classification->complexity, kDefaultComplexity);
    EXPECT_NE(d.reason.find("(0%), moderate → "), std::string::npos) << d.reason;
    // Stored and read back whole, the classification included.
    auto stored = store::RouteDecision::deserialize(d.to_json().take_value());
    ASSERT_TRUE(stored.ok()) << stored.error().to_string();
    // NaN has no JSON number and is not equal to itself, so this comparison would fail if one had
    // slipped through.
    EXPECT_EQ(*stored, d);
    for (const auto& e : trace.events())
      EXPECT_EQ(e.field("reason").find("nan"), std::string::npos);
  }
}

// Expected values start from the base and add the bonuses: a code model on a general prompt gets
// 0.91 - 0.2 = 0.71, a preferred local one 0.91 + 0.15 = 1.06. A size of 400 gives capability 1,
// which at complexity 4 equals the need, so the base is 1. The cloud rows with locality preferred
// stand on either side of 3, where the deduction of 0.25 ends.
TEST(RouteScore, FollowsCapabilityCategoryLoadAndLocality) {
  struct Case {
    const char* name;
    Spec spec;
    Category category;
    float complexity;
    bool prefer_local;
    float expected;
  };
  // Name rule 0.75 against the need 0.2 * c + 0.2: at c = 2 the gap is 0.15
  // (base 0.91); at c = 3 it is -0.05 (base 0.92); at c = 2.9 it is -0.03.
  const Case cases[] = {
      {"base only", {}, Category::SummarizeExtract, 2.0f, false, 0.91f},
      {"weak side falls faster", {}, Category::SummarizeExtract, 3.0f, false, 0.92f},
      {"capability equals need", {.params_b = 400}, Category::SummarizeExtract, 4.0f, false, 1.0f},
      {"code bonus", {.id = "deepseek-coder"}, Category::Code, 2.0f, false, 1.11f},
      {"math bonus", {.id = "qwq"}, Category::MathReasoning, 2.0f, false, 1.06f},
      {"creative bonus", {.id = "hermes-3"}, Category::Creative, 2.0f, false, 1.01f},
      {"creative code penalty", {.id = "codestral"}, Category::Creative, 2.0f, false, 0.71f},
      {"general code penalty", {.id = "Devstral"}, Category::General, 2.0f, false, 0.71f},
      {"summaries have no bonus", {.id = "qwen-coder"}, Category::SummarizeExtract, 2.0f, false, 0.91f},
      {"loaded", {.loaded = true}, Category::SummarizeExtract, 2.0f, false, 0.96f},
      {"local", {}, Category::SummarizeExtract, 2.0f, true, 1.06f},
      {"remote", {.locality = Locality::Remote}, Category::SummarizeExtract, 2.0f, true, 0.99f},
      {"cloud below 3", {.locality = Locality::Cloud}, Category::SummarizeExtract, 2.9f, true,
       0.952f - 0.25f},
      {"cloud at 3", {.locality = Locality::Cloud}, Category::SummarizeExtract, 3.0f, true, 0.92f},
      {"locality ignored when not preferred", {.locality = Locality::Cloud}, Category::SummarizeExtract,
       2.0f, false, 0.91f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(route_score(model(c.spec), c.category, c.complexity, c.prefer_local), c.expected,
                1e-5);
  }
}

TEST(RouteCapability, FromParametersOrName) {
  struct Case {
    const char* name;
    std::optional<float> params_b;
    const char* id;
    float expected;
  };
  // By size, 7 gives 1.9459 / 5.9915 = 0.32478; 1 has logarithm 0 and is lifted to 0.05; 1000
  // would give 1.15 and is cut to 1. A count of zero moves on to the name, and the upper-case row
  // shows that names are lowered before matching.
  const Case cases[] = {
      {"one billion", 1.0f, "x", 0.05f},
      {"below one", 0.5f, "x", 0.05f},
      {"7B", 7.0f, "x", 0.32478f},
      {"70B", 70.0f, "x", 0.709091f},
      {"400B", 400.0f, "x", 1.0f},
      {"beyond 400B", 1000.0f, "x", 1.0f},
      {"zero falls back to name", 0.0f, "claude-opus-4", 0.98f},
      {"top tier", std::nullopt, "GPT-5", 0.98f},
      {"flash excludes top tier", std::nullopt, "gemini-2.5-pro-flash", 0.5f},
      {"mini excludes 0.85", std::nullopt, "gpt-4o-mini", 0.5f},
      {"second tier", std::nullopt, "claude-sonnet-4", 0.85f},
      {"small tier", std::nullopt, "claude-haiku", 0.5f},
      {"no rule", std::nullopt, "llama3", 0.75f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(capability(model({.id = c.id, .params_b = c.params_b})), c.expected, 1e-5);
  }
}

TEST(RouteClassifierNames, ListInOrder) {
  EXPECT_TRUE(classifier_names(Router{}).empty());
  // The verdicts are left at their defaults because only the names are read.
  EXPECT_EQ(classifier_names(Router{{answering({}, "tarsi"), answering({}, "other")}}),
            (std::vector<std::string>{"tarsi", "other"}));
}

}  // namespace
}  // namespace plexa::router
