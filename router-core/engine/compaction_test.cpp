// Compaction and chunk summaries on a real engine and database, with a
// provider that answers each request from a function of the test.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "base/trace.hpp"
#include "engine/chunk_summaries.hpp"
#include "engine/engine.hpp"
#include "engine/memory.hpp"
#include "router/route.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/fake_provider.hpp"

namespace plexa::engine {
namespace {

using store::Role;
using store::StreamEvent;

struct Answer {
  std::string text;
  std::optional<std::string> error = std::nullopt;
};

bool is_summary(const providers::ChatRequest& r) {
  return !r.messages.empty() && r.messages[0].content == kCompressionPrompt;
}

class AnsweringProvider : public plexa::testing::FakeModelProvider {
 public:
  using Handler = std::function<Answer(const std::string& model, const providers::ChatRequest&)>;
  explicit AnsweringProvider(std::vector<providers::ModelInfo> models) : FakeModelProvider("p", "P", std::move(models)) {}

  void answer_with(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // (model, request) of every request so far.
  std::vector<std::pair<std::string, providers::ChatRequest>> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::size_t most_at_once() const { return most_; }

  base::Status chat(const std::string& model, providers::ChatRequest request, providers::EventSender events,
                    std::stop_token stop) const override {
    Handler h;
    {
      std::lock_guard lock(mu_);
      asked_.emplace_back(model, request);
      h = handler_;
      most_ = std::max(most_, ++running_);
    }
    Answer a = h(model, request);
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    if (!a.text.empty() && !events.send(StreamEvent::delta(a.text), stop)) return base::ok();
    if (a.error) return base::Error(*a.error);
    return base::ok();
  }

 private:
  mutable std::mutex mu_;
  Handler handler_ = [](const std::string&, const providers::ChatRequest&) { return Answer{"ok"}; };
  mutable std::vector<std::pair<std::string, providers::ChatRequest>> asked_;
  mutable std::size_t running_ = 0, most_ = 0;
};

providers::ModelInfo model(const std::string& name, float params_b) {
  providers::ModelInfo m;
  m.provider_id = "p";
  m.model = name;
  m.display_name = name;
  m.caps.tools = true;
  m.params_b = params_b;
  return m;
}

// Text whose message estimate is `tokens`.
std::string text_of(std::size_t tokens, char fill = 'a') { return std::string((tokens - 4) * 4, fill); }

// No local server probed, no agents found, no classifiers loaded.
EngineOptions quiet_options(const std::filesystem::path& dir) {
  EngineOptions opts;
  opts.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
  opts.local_ollama_url = "http://127.0.0.1:9";  // nothing listens there
  opts.agents_dir = dir / "Agents";
  opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
  return opts;
}

std::string describe(const StreamEvent& ev) {
  if (auto* m = ev.get<StreamEvent::Memory>())
    return "memory:" + std::to_string(m->chunks) + (m->compressing ? ":compressing" : ":done");
  return std::string(ev.type());
}

class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<AnsweringProvider>(
        std::vector<providers::ModelInfo>{model("big", 70), model("mid", 30), model("small", 8), model("tiny", 3)});
    EngineOptions opts = quiet_options(dir_.path());
    opts.build_provider = [this](const store::ProviderConfig&) -> providers::SharedProvider { return provider_; };
    engine_ = *Engine::open(dir_.path() / "data", std::nullopt, std::make_shared<base::MemorySecretStore>(), opts);
    store::ProviderConfig cfg;
    cfg.config = store::ProviderConfig::OpenAiCompat{"p", "P", "http://127.0.0.1:9", std::nullopt};
    ASSERT_TRUE(engine_->add_provider(cfg).ok());
    store::Agent agent = store::default_agent();
    agent.id = "a1";
    agent.name = "Keeper";
    agent.tools = {"files"};
    ASSERT_TRUE(engine_->with_store([&](store::Store& s) {
      return s.save_agent(agent).ok() && s.create_chat("c1", "Budget", "a1").ok();
    }));
    set_threshold(1000);
  }

  void set_threshold(std::uint32_t threshold, std::optional<store::ModelRef> compression = std::nullopt) {
    store::Settings st = engine_->settings();
    st.compress_after_tokens = threshold;
    st.compression_model = std::move(compression);
    ASSERT_TRUE(engine_->update_settings(st).ok());
  }
  std::int64_t add(Role role, const std::string& content) {
    return engine_->with_store(
        [&](store::Store& s) { return *s.add_message("c1", role, content, {}, std::nullopt, std::nullopt, {}); });
  }
  // n alternating messages of 200 tokens each; returns their ids.
  std::vector<std::int64_t> add_many(int n) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i)
      ids.push_back(add(i % 2 ? Role::Assistant : Role::User, text_of(200, static_cast<char>('a' + i))));
    return ids;
  }
  std::vector<store::Chunk> chunks() {
    return engine_->with_store([](store::Store& s) { return *s.list_chunks("c1"); });
  }
  std::vector<store::StoredMessage> history() {
    return engine_->with_store([](store::Store& s) { return *s.list_messages("c1"); });
  }
  std::vector<std::string> send(const std::string& text) {
    auto [tx, rx] = base::bounded_channel<StreamEvent>(512);
    std::vector<std::string> seen;
    std::jthread reader([&, rx = std::move(rx)]() mutable {
      while (auto ev = rx.recv()) seen.push_back(describe(*ev));
    });
    auto r = engine_->send("c1", text, {}, {}, store::ModelRef{"p", "big"}, std::move(tx));
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    reader.join();
    return seen;
  }
  // The last request that was not a summary.
  providers::ChatRequest last_turn_request() {
    auto all = provider_->asked();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (!is_summary(it->second)) return it->second;
    ADD_FAILURE() << "no turn request";
    return {};
  }

  plexa::testing::TempDir dir_;
  std::shared_ptr<AnsweringProvider> provider_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(CompactionTest, TurnCompressesTheOldestAndSendsTheRestVerbatim) {
  auto ids = add_many(10);
  provider_->answer_with([](const std::string&, const providers::ChatRequest& r) {
    return is_summary(r) ? Answer{"Title: **Budget talk**\n- agreed on 40k\n- open: travel"} : Answer{"fine"};
  });
  auto events = send("now?");
  // Ten messages of 200 and the new one: the four newest stay, seven go.
  EXPECT_EQ(events, (std::vector<std::string>{"memory:0:compressing", "memory:1:done", "routed", "delta", "done"}));
  auto stored = chunks();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].seq, 1u);
  EXPECT_EQ(stored[0].first_msg, ids[0]);
  EXPECT_EQ(stored[0].last_msg, ids[6]);
  EXPECT_EQ(stored[0].messages, 7u);
  EXPECT_EQ(stored[0].title, "Budget talk");
  EXPECT_EQ(stored[0].summary, "- agreed on 40k\n- open: travel");

  auto all = provider_->asked();
  ASSERT_EQ(all.size(), 2u);
  const auto& summary = all[0].second;
  ASSERT_TRUE(is_summary(summary));
  EXPECT_NE(summary.messages[1].content.find(text_of(200, 'a')), std::string::npos) << "the oldest message is in it";
  EXPECT_EQ(summary.messages[1].content.find(text_of(200, 'h')), std::string::npos) << "a kept one is not";
  EXPECT_TRUE(summary.tools.empty());

  auto turn = last_turn_request();
  ASSERT_EQ(turn.messages.size(), 5u) << "the system prompt and the four kept messages";
  EXPECT_NE(turn.messages[0].content.find("[Chunk 1 \xC2\xB7 Budget talk \xC2\xB7 7 messages]\n- agreed on 40k"),
            std::string::npos);
  EXPECT_EQ(turn.messages[1].content, text_of(200, 'h'));
  EXPECT_EQ(turn.messages.back().content, "now?");
  EXPECT_TRUE(std::any_of(turn.tools.begin(), turn.tools.end(), [](auto& t) { return t.name == "open_chunk"; }));
  EXPECT_EQ(history().size(), 12u) << "the stored messages stay as they were";

  // The next turn starts after the chunk and stays under the threshold.
  events = send("and then?");
  EXPECT_EQ(events, (std::vector<std::string>{"routed", "delta", "done"}));
  EXPECT_EQ(chunks().size(), 1u);
  EXPECT_EQ(last_turn_request().messages.size(), 1u + 6u);
}

TEST_F(CompactionTest, NothingIsCompressedBelowTheThresholdOrWithOneMessageToSpare) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // tokens of the stored messages before the new one
  } cases[] = {
      {"under the threshold", {200, 200, 200}},
      // Over the threshold, but of the five, four are always kept.
      {"a tail of five", {300, 300, 300, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(engine_->with_store([](store::Store& s) { return s.delete_chat("c1").ok() && s.create_chat("c1", "x", "a1").ok(); }));
    for (std::size_t i = 0; i < c.sizes.size(); ++i) add(i % 2 ? Role::Assistant : Role::User, text_of(c.sizes[i]));
    auto events = send("next");
    EXPECT_EQ(events, (std::vector<std::string>{"routed", "delta", "done"}));
    EXPECT_TRUE(chunks().empty());
    EXPECT_EQ(last_turn_request().messages.size(), c.sizes.size() + 2);
  }
}

TEST_F(CompactionTest, ThresholdZeroIgnoresTheStoredChunks) {
  auto ids = add_many(4);
  ASSERT_TRUE(engine_->with_store([&](store::Store& s) { return s.add_chunk("c1", ids[0], ids[1], 2, "Old", "- x").ok(); }));
  set_threshold(0);
  auto events = send("q");
  EXPECT_EQ(events, (std::vector<std::string>{"routed", "delta", "done"}));
  auto turn = last_turn_request();
  EXPECT_EQ(turn.messages.size(), 6u) << "the whole history is sent";
  EXPECT_EQ(turn.messages[0].content.find("## Earlier in this conversation"), std::string::npos);
  EXPECT_FALSE(std::any_of(turn.tools.begin(), turn.tools.end(), [](auto& t) { return t.name == "open_chunk"; }));
}

TEST_F(CompactionTest, SummaryFollowsTheRouteAndItsFallbacks) {
  store::Settings settings = engine_->settings();
  auto request = summary_request("[User]\nplan", settings);
  auto decision = router::route(*engine_->router(), request, engine_->candidates(std::nullopt), settings);
  ASSERT_TRUE(decision.ok()) << decision.error().to_string();
  std::vector<std::string> chain{decision->chosen.model};
  for (const auto& f : decision->fallbacks) chain.push_back(f.model);
  ASSERT_EQ(chain.size(), 4u);

  // Every model but the last fails before any output.
  provider_->answer_with([last = chain.back()](const std::string& m, const providers::ChatRequest&) {
    return m == last ? Answer{"<think>x</think>Title: Plan\n- one"} : Answer{"", "HTTP 503: busy"};
  });
  auto got = summarize_chunk(*engine_, "[User]\nplan", settings);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, (TitledSummary{"Plan", "- one"}));
  std::vector<std::string> asked;
  for (const auto& [m, r] : provider_->asked()) {
    asked.push_back(m);
    EXPECT_EQ(r.temperature, 0.2f);
  }
  EXPECT_EQ(asked, chain);
  auto failures = engine_->recent_failures();
  EXPECT_EQ(failures.size(), 3u) << "the models that failed are remembered, as in a turn";
  EXPECT_EQ(failures.count("p/" + chain.back()), 0u);
}

TEST_F(CompactionTest, APinnedCompressionModelIsAskedAloneAndAnExtractStandsIn) {
  set_threshold(1000, store::ModelRef{"p", "tiny"});
  provider_->answer_with([](const std::string&, const providers::ChatRequest&) { return Answer{"", "HTTP 500: down"}; });
  store::StoredMessage a, b;
  a.role = Role::User;
  a.content = "Plan the trip";
  b.role = Role::Assistant;
  b.content = "Sure";
  auto jobs = Engine::chunk_transcript({{&a, &b}});
  ASSERT_EQ(jobs.size(), 1u);
  base::trace::Capture trace;
  auto got = summarize_or_extract(*engine_, engine_->settings(), jobs[0]);
  EXPECT_EQ(got, (TitledSummary{"Plan the trip", "- User: Plan the trip\n- Assistant: Sure"}));
  EXPECT_TRUE(trace.saw("chunk summary failed, using an extract instead: HTTP 500: down"));
  auto asked = provider_->asked();
  ASSERT_EQ(asked.size(), 1u) << "no other model is tried";
  EXPECT_EQ(asked[0].first, "tiny");

  // An empty answer is a failure too, and no further model is asked.
  set_threshold(1000);
  provider_->answer_with([](const std::string&, const providers::ChatRequest&) { return Answer{"<think>hm</think>"}; });
  base::trace::Capture again;
  EXPECT_EQ(summarize_or_extract(*engine_, engine_->settings(), jobs[0]).title, "Plan the trip");
  EXPECT_TRUE(again.saw("chunk summary failed, using an extract instead: empty summary"));
  EXPECT_EQ(provider_->asked().size(), 2u);
}

TEST_F(CompactionTest, AtMostThreeSummariesRunAndResultsKeepChunkOrder) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  int started = 0;
  provider_->answer_with([&](const std::string&, const providers::ChatRequest& r) {
    const std::string job = r.messages[1].content;
    {
      // The first three meet before any ends: a window of more than three
      // would start a fourth meanwhile.
      std::unique_lock lock(mu);
      log.push_back("start " + job);
      ++started;
      cv.notify_all();
      if (std::stoi(job) < 3) cv.wait_for(lock, std::chrono::seconds(5), [&] { return started >= 3; });
    }
    // The first job is the slowest, so later ones finish before it.
    if (job == "0") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      std::lock_guard lock(mu);
      log.push_back("end " + job);
    }
    return Answer{"Title: job " + job + "\n- done"};
  });
  std::vector<ChunkJob> jobs;
  for (int i = 0; i < 7; ++i) jobs.push_back(ChunkJob{std::to_string(i), TitledSummary{"extract", ""}});
  auto got = chunk_summaries(*engine_, engine_->settings(), jobs);
  ASSERT_EQ(got.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i].title, "job " + std::to_string(i));
  EXPECT_EQ(provider_->most_at_once(), 3u);
  auto at = [&](const std::string& what) { return std::find(log.begin(), log.end(), what) - log.begin(); };
  EXPECT_GT(at("start 3"), at("end 0")) << "the fourth waits until the first is delivered";
}

TEST_F(CompactionTest, TwoCompactionsFromOneBoundaryNeverOverlap) {
  add_many(10);
  std::promise<void> first_entered, release_first;
  std::shared_future<void> released = release_first.get_future().share();
  std::atomic<int> calls{0};
  provider_->answer_with([&](const std::string&, const providers::ChatRequest&) {
    if (calls++ == 0) {
      first_entered.set_value();
      released.wait();
      return Answer{"Title: Late\n- late"};
    }
    return Answer{"Title: Early\n- early"};
  });
  auto compact = [&] {
    auto [tx, rx] = base::bounded_channel<StreamEvent>(512);
    std::jthread drain([rx = std::move(rx)]() mutable {
      while (rx.recv()) {
      }
    });
    Compaction out = engine_->compact_history("c1", history(), engine_->settings(), tx);
    tx.reset();  // lets the drain end
    return out;
  };
  auto late = std::async(std::launch::async, compact);
  first_entered.get_future().wait();
  Compaction early = compact();
  release_first.set_value();
  Compaction got = late.get();

  auto stored = chunks();
  ASSERT_EQ(stored.size(), 1u) << "the later save sees the other's chunk and keeps it";
  EXPECT_EQ(stored[0].title, "Early");
  EXPECT_EQ(got.chunks, stored);
  EXPECT_EQ(early.chunks, stored);
  ASSERT_EQ(got.tail.size(), 4u);
  EXPECT_EQ(got.tail.front().id, stored[0].last_msg + 1);
}

// The summary request as the OpenAI-compatible client writes it.
TEST(CompactionHttp, SummaryRequestOnTheWire) {
  using plexa::testing::FakeHttpServer;
  FakeHttpServer server;
  server.on("GET", "/v1/models", plexa::testing::Reply::json(R"({"data":[{"id":"gpt-4o"},{"id":"mini"}]})"));
  auto sse = [](const std::string& text) {
    return plexa::testing::Reply::stream(
        {"data: " + nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump() + "\n\n",
         "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n", "data: [DONE]\n\n"});
  };
  server.on("POST", "/v1/chat/completions", [&](const plexa::testing::RecordedRequest& r) {
    return r.body.find("You compress part of a conversation") != std::string::npos ? sse("Title: Wire\n- a")
                                                                                     : sse("answer");
  });
  plexa::testing::TempDir dir;
  auto engine =
      *Engine::open(dir.path() / "data", std::nullopt, std::make_shared<base::MemorySecretStore>(), quiet_options(dir.path()));
  store::ProviderConfig cfg;
  cfg.config = store::ProviderConfig::OpenAiCompat{"oa", "OpenAI", server.url("/v1"), "sk-test"};
  ASSERT_TRUE(engine->add_provider(cfg).ok());
  store::Settings st = engine->settings();
  st.compress_after_tokens = 1000;
  st.compression_model = store::ModelRef{"oa", "mini"};
  ASSERT_TRUE(engine->update_settings(st).ok());
  ASSERT_TRUE(engine->with_store([](store::Store& s) {
    if (!s.create_chat("c1", "x", "default").ok()) return false;
    for (int i = 0; i < 8; ++i)
      if (!s.add_message("c1", i % 2 ? Role::Assistant : Role::User, text_of(200), {}, std::nullopt, std::nullopt, {})
               .ok())
        return false;
    return true;
  }));
  auto [tx, rx] = base::bounded_channel<StreamEvent>(512);
  std::jthread reader([rx = std::move(rx)]() mutable {
    while (rx.recv()) {
    }
  });
  auto r = engine->send("c1", "go on", {}, {}, store::ModelRef{"oa", "gpt-4o"}, std::move(tx));
  reader.join();
  ASSERT_TRUE(r.ok()) << r.error().to_string();

  std::vector<nlohmann::json> posts;
  for (const auto& q : server.requests())
    if (q.method == "POST") posts.push_back(nlohmann::json::parse(q.body));
  ASSERT_EQ(posts.size(), 2u);
  const auto& summary = posts[0];
  EXPECT_EQ(summary["model"], "mini");
  EXPECT_FLOAT_EQ(summary["temperature"].get<float>(), 0.2f);
  EXPECT_FALSE(summary.contains("tools"));
  ASSERT_EQ(summary["messages"].size(), 2u);
  EXPECT_EQ(summary["messages"][0]["role"], "system");
  EXPECT_EQ(summary["messages"][0]["content"], kCompressionPrompt);
  EXPECT_EQ(summary["messages"][1]["role"], "user");
  EXPECT_EQ(posts[1]["model"], "gpt-4o");
  auto chunks = engine->with_store([](store::Store& s) { return *s.list_chunks("c1"); });
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].title, "Wire");
}

}  // namespace
}  // namespace plexa::engine
