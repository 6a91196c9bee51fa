#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <deque>
#include <thread>

#include "engine/engine.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/fake_provider.hpp"
#include "tools/local_tools.hpp"

namespace plexa::engine {
namespace {

using store::StreamEvent;

// One scripted reply: events to stream, then an optional failure.
struct Reply {
  std::vector<StreamEvent> events;
  std::optional<std::string> error = std::nullopt;
  bool hang = false;  // wait until stopped (a model that never finishes)
  std::chrono::milliseconds gap{0};  // pause before each event after the first
};

class ScriptedProvider : public plexa::testing::FakeModelProvider {
 public:
  ScriptedProvider(std::string id, std::vector<providers::ModelInfo> models)
      : FakeModelProvider(id, id, std::move(models)) {}

  void script(const std::string& model, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) scripts_[model].push_back(std::move(r));
  }
  std::vector<providers::ChatRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  base::Status chat(const std::string& model, providers::ChatRequest request, providers::EventSender events,
                    std::stop_token stop) const override {
    Reply reply;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      auto& q = scripts_[model];
      if (q.empty()) return base::Error("no scripted reply for " + model);
      reply = std::move(q.front());
      q.pop_front();
    }
    bool first = true;
    for (auto& ev : reply.events) {
      if (!first) std::this_thread::sleep_for(reply.gap);
      first = false;
      if (!events.send(std::move(ev), stop)) return base::ok();
    }
    if (reply.hang) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return base::ok();
    }
    if (reply.error) return base::Error(*reply.error);
    return base::ok();
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::deque<Reply>> scripts_;
  mutable std::vector<providers::ChatRequest> requests_;
};

providers::ModelInfo model(const std::string& provider, const std::string& name, bool tools = true) {
  providers::ModelInfo m;
  m.provider_id = provider;
  m.model = name;
  m.display_name = name;
  m.caps.tools = tools;
  m.params_b = 70.0f;
  return m;
}

store::ToolCall call(const std::string& id, const std::string& name, nlohmann::json input) {
  return store::ToolCall{id, name, std::move(input)};
}

// A short text for each event, for golden sequences.
std::string describe(const StreamEvent& ev) {
  std::string t(ev.type());
  if (auto* d = ev.get<StreamEvent::Delta>()) return t + ":" + d->text;
  if (auto* n = ev.get<StreamEvent::Notice>()) return t + ":" + n->message;
  if (auto* f = ev.get<StreamEvent::Fallback>()) return t + ":" + f->from.key() + ">" + f->to.key();
  if (auto* c = ev.get<StreamEvent::ToolCall>()) return t + ":" + c->call.name;
  if (auto* a = ev.get<StreamEvent::ToolApproval>()) return t + ":" + a->call_id;
  if (auto* r = ev.get<StreamEvent::ToolResult>()) return t + ":" + r->call_id + (r->is_error ? ":error" : ":ok");
  if (auto* e = ev.get<StreamEvent::Error>()) return t + ":" + e->message;
  if (auto* d = ev.get<StreamEvent::Done>())
    return t + ":" + (d->input_tokens ? std::to_string(*d->input_tokens) : "null") + "," +
           (d->output_tokens ? std::to_string(*d->output_tokens) : "null");
  if (auto* r = ev.get<StreamEvent::Routed>()) return t + ":" + r->decision.chosen.key();
  return t;
}

class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<ScriptedProvider>(
        "p", std::vector<providers::ModelInfo>{model("p", "big"), model("p", "mid"), model("p", "small")});
    EngineOptions opts;
    opts.build_provider = [this](const store::ProviderConfig&) -> providers::SharedProvider { return provider_; };
    opts.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
    opts.local_ollama_url = "http://127.0.0.1:9";  // nothing listens there
    opts.agents_dir = dir_.path() / "Agents";
    opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
    auto engine = Engine::open(dir_.path() / "data", std::nullopt, std::make_shared<base::MemorySecretStore>(), opts);
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    engine_ = std::move(engine).take_value();
    store::ProviderConfig cfg;
    cfg.config = store::ProviderConfig::OpenAiCompat{"p", "P", "http://127.0.0.1:9", std::nullopt};
    ASSERT_TRUE(engine_->add_provider(cfg).ok());
    store::Agent agent = store::default_agent();
    agent.id = "a1";
    agent.name = "Tester";
    agent.tools = {"files"};
    ASSERT_TRUE(engine_->with_store([&](store::Store& s) {
      return s.save_agent(agent).ok() && s.create_chat("c1", "New task", "a1").ok();
    }));
    store::Settings st;
    st.approval_mode = store::ApprovalMode::AskChanges;
    ASSERT_TRUE(engine_->update_settings(st).ok());
  }

  // Runs one send; `on_event` may answer approvals. Returns the events.
  std::vector<std::string> send(const std::string& text, std::optional<store::ModelRef> pinned = std::nullopt,
                                std::function<bool(const StreamEvent&)> on_event = {}) {
    auto [tx, rx] = base::bounded_channel<StreamEvent>(512);
    std::vector<std::string> seen;
    std::jthread reader([&, rx = std::move(rx)]() mutable {
      while (auto ev = rx.recv()) {
        seen.push_back(describe(*ev));
        if (on_event && !on_event(*ev)) {  // the page goes away
          rx.reset();
          return;
        }
      }
    });
    result_ = engine_->send("c1", text, {}, {}, std::move(pinned), std::move(tx));
    reader.join();
    return seen;
  }

  std::vector<store::StoredMessage> messages() {
    return engine_->with_store([&](store::Store& s) { return *s.list_messages("c1"); });
  }

  plexa::testing::TempDir dir_;
  std::shared_ptr<ScriptedProvider> provider_;
  std::shared_ptr<Engine> engine_;
  base::Status result_;
};

const store::ModelRef kBig{"p", "big"}, kMid{"p", "mid"}, kSmall{"p", "small"};

TEST_F(TurnTest, PlainAnswer) {
  provider_->script("big", {Reply{{StreamEvent::delta("Hel"), StreamEvent::delta("lo"), StreamEvent::done(10, 5)}}});
  auto events = send("Say hello", kBig);
  EXPECT_TRUE(result_.ok()) << result_.error().to_string();
  EXPECT_EQ(events, (std::vector<std::string>{"routed:p/big", "delta:Hel", "delta:lo", "done:10,5"}));
  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "Hello");
  EXPECT_EQ(stored[1].model, "p/big");
  EXPECT_TRUE(stored[1].steps.empty());
  auto chats = engine_->with_store([](store::Store& s) { return *s.list_chats(); });
  EXPECT_EQ(chats.at(0).title, "Say hello");
}

TEST_F(TurnTest, FallsBackWhenTheFirstModelFailsBeforeOutput) {
  provider_->script("big", {Reply{{StreamEvent::thinking("hmm")}, "HTTP 500 Internal Server Error: boom"}});
  provider_->script("mid", {Reply{{StreamEvent::delta("From mid")}}});
  auto events = send("Question");
  ASSERT_TRUE(result_.ok()) << result_.error().to_string();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], "routed:p/big");
  EXPECT_EQ(events[1], "thinking");
  EXPECT_EQ(events[2], "fallback:p/big>p/mid");
  EXPECT_EQ(events.back(), "done:null,null");
  auto stored = messages().back();
  EXPECT_EQ(stored.model, "p/mid");
  ASSERT_TRUE(stored.route);
  EXPECT_EQ(stored.route->chosen, kMid);
  EXPECT_NE(stored.route->reason.find(" (fell back to mid)"), std::string::npos) << stored.route->reason;
  EXPECT_EQ(engine_->recent_failures().count("p/big"), 1u);
  // The failed model leaves the candidates while it is remembered.
  for (const auto& c : engine_->candidates(std::nullopt)) EXPECT_NE(c.model, "big");
}

TEST_F(TurnTest, FailureAfterOutputEndsTheTurn) {
  provider_->script("big", {Reply{{StreamEvent::delta("partial")}, "connection reset"}});
  auto events = send("Question", kBig);
  EXPECT_FALSE(result_.ok());
  EXPECT_EQ(events, (std::vector<std::string>{"routed:p/big", "delta:partial", "error:connection reset"}));
  EXPECT_EQ(messages().size(), 1u) << "a first request that fails leaves no answer to store";
  EXPECT_EQ(engine_->recent_failures().size(), 0u);
}

TEST_F(TurnTest, ApprovalAllowAlwaysDeny) {
  auto write = [](const std::string& id, const std::string& path) {
    return Reply{{StreamEvent::tool_call(call(id, "write_file", {{"path", path}, {"content", "x"}}))}};
  };
  struct Case {
    store::Approval answer;
    bool runs;
    bool grows_auto_approve;
  } cases[] = {{store::Approval::Allow, true, false},
               {store::Approval::Deny, false, false},
               {store::Approval::Always, true, true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    std::string id = "call_" + std::to_string(++round);
    std::string path = "note" + std::to_string(round) + ".txt";
    provider_->script("big", {write(id, path), Reply{{StreamEvent::delta("done")}}});
    auto events = send("write it", kBig, [&](const StreamEvent& ev) {
      if (auto* a = ev.get<StreamEvent::ToolApproval>()) EXPECT_TRUE(engine_->approve(a->call_id, c.answer).ok());
      return true;
    });
    ASSERT_TRUE(result_.ok()) << result_.error().to_string();
    EXPECT_EQ(events[2], "tool_approval:" + id);
    EXPECT_EQ(events[3], "tool_result:" + id + (c.runs ? ":ok" : ":error"));
    EXPECT_EQ(std::filesystem::exists(dir_.path() / "Agents" / "tester" / path), c.runs);
    auto stored = messages().back();
    ASSERT_EQ(stored.steps.size(), 2u);
    EXPECT_EQ(stored.steps[0].as_tool()->denied, !c.runs);
    auto agent = engine_->with_store([](store::Store& s) { return **s.get_agent("a1"); });
    EXPECT_EQ(std::count(agent.auto_approve.begin(), agent.auto_approve.end(), "write_file"),
              c.grows_auto_approve ? 1 : 0);
    // The model's next request carries the tool's output.
    auto last = provider_->requests().back();
    EXPECT_EQ(last.messages.back().role, store::Role::Tool);
    if (!c.runs) EXPECT_EQ(last.messages.back().content, "Not run: the user declined to run this.");
  }
  // After "always" the same tool runs without asking.
  provider_->script("big", {write("call_9", "again.txt"), Reply{{StreamEvent::delta("ok")}}});
  auto events = send("again", kBig);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.rfind("tool_approval", 0) == 0; }), 0);
  EXPECT_FALSE(engine_->approve("call_9", store::Approval::Allow).ok());
}

TEST_F(TurnTest, PageClosingWhileApprovalWaitsEndsQuietly) {
  provider_->script("big", {Reply{{StreamEvent::tool_call(call("c7", "write_file", {{"path", "x"}}))}}});
  auto events = send("write", kBig, [](const StreamEvent& ev) { return ev.type() != "tool_approval"; });
  EXPECT_TRUE(result_.ok());
  EXPECT_EQ(events.back(), "tool_approval:c7");
  EXPECT_EQ(engine_->pending_approvals(), 0u);
  EXPECT_FALSE(engine_->approve("c7", store::Approval::Allow).ok());
}

TEST_F(TurnTest, PageClosingWhileStreamingKeepsWhatArrived) {
  provider_->script("big", {Reply{{StreamEvent::delta("first "), StreamEvent::delta("second"),
                                   StreamEvent::tool_call(call("z", "list_files", nlohmann::json::object()))},
                                  std::nullopt, false, std::chrono::milliseconds(100)}});
  auto events = send("stream", kBig, [](const StreamEvent& ev) { return ev.type() != "delta"; });
  EXPECT_TRUE(result_.ok()) << "a page that went away is not a failure";
  EXPECT_EQ(events, (std::vector<std::string>{"routed:p/big", "delta:first "}));
  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content.rfind("first ", 0), 0u) << "the text received so far is kept";
  EXPECT_TRUE(stored[1].steps.empty()) << "the cancelled reply's tool call never ran";
}

TEST_F(TurnTest, StopsAfterThirtyToolSteps) {
  std::vector<Reply> replies;
  for (int i = 0; i < 30; ++i)
    replies.push_back(Reply{{StreamEvent::tool_call(call("r" + std::to_string(i), "list_files", nlohmann::json::object()))}});
  provider_->script("big", std::move(replies));
  auto events = send("loop", kBig);
  ASSERT_TRUE(result_.ok()) << result_.error().to_string();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.rfind("tool_result", 0) == 0; }), 29);
  EXPECT_EQ(events[events.size() - 2], "notice:Stopped after 30 tool steps. Send a message to let it continue.");
  EXPECT_EQ(messages().back().steps.size(), 29u);
}

TEST_F(TurnTest, UnknownToolAndReusedCallIdsAcrossTurns) {
  provider_->script("big", {Reply{{StreamEvent::tool_call(call("dup", "calendar", nlohmann::json::object()))}},
                            Reply{{StreamEvent::delta("sorry")}}});
  // An unknown name counts as critical, so it is asked for first.
  auto events = send("use calendar", kBig, [&](const StreamEvent& ev) {
    if (auto* a = ev.get<StreamEvent::ToolApproval>()) (void)engine_->approve(a->call_id, store::Approval::Allow);
    return true;
  });
  ASSERT_TRUE(result_.ok());
  EXPECT_EQ(events[3], "tool_result:dup:error");
  EXPECT_EQ(messages().back().steps[0].as_tool()->output, "unknown tool calendar");
}

TEST_F(TurnTest, ConcurrentTurnsReusingACallIdNeverCross) {
  ASSERT_TRUE(engine_->with_store([](store::Store& s) { return s.create_chat("c2", "New task", "a1").ok(); }));
  auto write = [](const std::string& path) {
    return Reply{{StreamEvent::tool_call(call("call_0", "write_file", {{"path", path}, {"content", "x"}}))}};
  };
  provider_->script("big", {write("one.txt"), Reply{{StreamEvent::delta("ok")}}});
  provider_->script("mid", {write("two.txt"), Reply{{StreamEvent::delta("ok")}}});
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> asked;  // chat -> call id announced
  auto run = [&](const std::string& chat, store::ModelRef m) {
    auto [tx, rx] = base::bounded_channel<StreamEvent>(512);
    std::jthread reader([&, chat, rx = std::move(rx)]() mutable {
      while (auto ev = rx.recv())
        if (auto* a = ev->get<StreamEvent::ToolApproval>()) {
          std::lock_guard lock(mu);
          asked[chat] = a->call_id;
          cv.notify_all();
        }
    });
    return engine_->send(chat, "write", {}, {}, m, std::move(tx));
  };
  std::future<base::Status> t1 = std::async(std::launch::async, run, "c1", kBig);
  std::future<base::Status> t2 = std::async(std::launch::async, run, "c2", kMid);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked.size() == 2; }));
  }
  EXPECT_NE(asked["c1"], asked["c2"]) << "each waiting call has its own id";
  EXPECT_EQ(engine_->pending_approvals(), 2u);
  ASSERT_TRUE(engine_->approve(asked["c2"], store::Approval::Deny).ok());
  ASSERT_TRUE(engine_->approve(asked["c1"], store::Approval::Allow).ok());
  EXPECT_TRUE(t1.get().ok());
  EXPECT_TRUE(t2.get().ok());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "Agents" / "tester" / "one.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Agents" / "tester" / "two.txt"));
}

TEST_F(TurnTest, CancelAbortsTheProvider) {
  provider_->script("big", {Reply{{StreamEvent::delta("thinking...")}, std::nullopt, true}});
  auto [tx, rx] = base::bounded_channel<StreamEvent>(512);
  std::stop_source stop;
  std::jthread canceller([&] {
    while (auto ev = rx.recv()) {
      if (ev->type() == "delta") stop.request_stop();
    }
  });
  auto started = std::chrono::steady_clock::now();
  auto r = engine_->send("c1", "long", {}, {}, kBig, std::move(tx), stop.get_token());
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(messages().size(), 1u) << "an aborted turn stores no answer";
}

TEST(EngineOpen, FirstRunWritesTheListAndLaterRunsDoNotProbe) {
  plexa::testing::TempDir dir;
  int detections = 0;
  EngineOptions opts;
  opts.build_provider = [](const store::ProviderConfig&) -> providers::SharedProvider {
    return std::make_shared<ScriptedProvider>("x", std::vector<providers::ModelInfo>{});
  };
  opts.detect_agents = [&] {
    ++detections;
    return std::vector<store::ProviderConfig>{};
  };
  opts.local_ollama_url = "http://127.0.0.1:9";
  opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
  auto first = Engine::open(dir.path(), std::nullopt, nullptr, opts);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ((*first)->configs().size(), 0u);
  first->reset();
  ASSERT_TRUE(Engine::open(dir.path(), std::nullopt, nullptr, opts).ok());
  EXPECT_EQ(detections, 1);

  // Unreadable settings fail the open.
  auto db = store::Store::open(dir.path() / "router.db");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->kv_put("settings", "{\"approval_mode\":\"sometimes\"}").ok());
  auto bad = Engine::open(dir.path(), std::nullopt, nullptr, opts);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().to_string().find("unknown variant `sometimes`"), std::string::npos) << bad.error().to_string();
}

TEST(EngineOpen, FirstRunAddsALocalOllamaThatAnswers) {
  plexa::testing::FakeHttpServer ollama;
  ollama.on("GET", "/api/version",
            {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = R"({"version":"0.9.0"})"});
  plexa::testing::TempDir dir;
  EngineOptions opts;
  opts.detect_agents = [] {
    store::ProviderConfig agent;
    agent.config = store::ProviderConfig::CliAgent{"cli-codex", "Codex", store::CliAgentKind::Codex, "/usr/bin/codex"};
    return std::vector<store::ProviderConfig>{agent};
  };
  opts.local_ollama_url = ollama.url("");
  opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
  auto e = Engine::open(dir.path(), std::nullopt, nullptr, opts);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  auto list = (*e)->configs();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id(), "ollama-local");
  EXPECT_EQ(list[1].id(), "cli-codex");
  auto stored = (*e)->with_store([](store::Store& s) { return *s.kv_get("providers"); });
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("ollama-local"), std::string::npos);
  e->reset();
  const auto probes = ollama.requests().size();
  ASSERT_TRUE(Engine::open(dir.path(), std::nullopt, nullptr, opts).ok());
  EXPECT_EQ(ollama.requests().size(), probes) << "a stored list means no probe";
}

TEST_F(TurnTest, FailureMemoryLastsSixHundredSeconds) {
  // Rebuilt with a clock the test moves.
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  EngineOptions opts;
  opts.build_provider = [this](const store::ProviderConfig&) -> providers::SharedProvider { return provider_; };
  opts.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
  opts.local_ollama_url = "http://127.0.0.1:9";
  opts.agents_dir = dir_.path() / "Agents";
  opts.now = [now] { return *now; };
  opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
  engine_ = *Engine::open(dir_.path() / "data", std::nullopt, std::make_shared<base::MemorySecretStore>(), opts);
  provider_->script("big", {Reply{{}, std::string(1000, 'x')}});
  provider_->script("mid", {Reply{{StreamEvent::delta("ok")}}});
  auto events = send("q");
  ASSERT_TRUE(result_.ok()) << result_.error().to_string();
  auto failures = engine_->recent_failures();
  ASSERT_EQ(failures.count("p/big"), 1u);
  EXPECT_EQ(failures["p/big"].size(), 300u) << "the remembered text keeps 300 characters";
  auto has = [&](const std::string& name, const std::optional<store::ModelRef>& pinned) {
    for (const auto& c : engine_->candidates(pinned))
      if (c.model == name) return true;
    return false;
  };
  EXPECT_FALSE(has("big", std::nullopt));
  EXPECT_TRUE(has("big", kBig)) << "a pinned model stays a candidate";
  *now += std::chrono::seconds(599);
  EXPECT_EQ(engine_->recent_failures().count("p/big"), 1u);
  *now += std::chrono::seconds(1);
  EXPECT_EQ(engine_->recent_failures().count("p/big"), 0u);
}

TEST_F(TurnTest, ReservedConnectionIdsAreRefused) {
  for (const char* id : {"tenvo-account", "search:brave", "plugin:files"}) {
    store::ProviderConfig cfg;
    cfg.config = store::ProviderConfig::OpenAiCompat{id, "x", "http://127.0.0.1:9", "key"};
    EXPECT_FALSE(engine_->add_provider(cfg).ok()) << id;
    EXPECT_FALSE(engine_->secrets()->get(id)) << id;
  }
}

TEST_F(TurnTest, CatalogueCacheAndFailureMemoryFollowTheClock) {
  // Rebuild the engine with a clock the test moves.
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  int listings = 0;
  struct Counting final : ScriptedProvider {
    Counting(int* n) : ScriptedProvider("q", {model("q", "m")}), n(n) {}
    base::Result<std::vector<providers::ModelInfo>> list_models(std::stop_token s) const override {
      ++*n;
      return ScriptedProvider::list_models(s);
    }
    int* n;
  };
  auto counting = std::make_shared<Counting>(&listings);
  EngineOptions opts;
  opts.build_provider = [&](const store::ProviderConfig&) -> providers::SharedProvider { return counting; };
  opts.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
  opts.local_ollama_url = "http://127.0.0.1:9";
  opts.now = [now] { return *now; };
  opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
  plexa::testing::TempDir dir;
  auto e = *Engine::open(dir.path(), std::nullopt, nullptr, opts);
  store::ProviderConfig cfg;
  cfg.config = store::ProviderConfig::OpenAiCompat{"q", "Q", "http://127.0.0.1:9", std::nullopt};
  ASSERT_TRUE(e->add_provider(cfg).ok());
  e->candidates(std::nullopt);
  *now += std::chrono::milliseconds(59'900);
  e->candidates(std::nullopt);
  EXPECT_EQ(listings, 1);
  *now += std::chrono::milliseconds(100);
  e->candidates(std::nullopt);
  EXPECT_EQ(listings, 2);
  ASSERT_TRUE(e->save_providers().ok());
  e->candidates(std::nullopt);
  EXPECT_EQ(listings, 3) << "saving the connections empties the catalogue";
}

TEST_F(TurnTest, OfficeGroupHasItsOwnWorkspaceToolsOrANotice) {
  store::Agent agent = store::default_agent();
  agent.id = "writer";
  agent.tools = {"office"};
  agent.workspace = (dir_.path() / "office-ws").string();
  store::Settings settings;
  auto built = engine_->build_tools(agent, settings);
  std::vector<std::string> names;
  for (const auto& d : built.definitions) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"create_spreadsheet", "create_document", "create_presentation"}));
  EXPECT_TRUE(built.notices.empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "office-ws"));
  auto out = built.set.call("create_document", {{"path", "r"}, {"markdown", "hello"}});
  EXPECT_EQ(out, tools::ToolOutput::ok("Created r.docx: about 1 words"));
  // The engine hands read_file the office reader.
  auto files = tools::LocalTools::create(dir_.path() / "office-ws", true, false);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->call("read_file", {{"path", "r.docx"}}), tools::ToolOutput::ok("hello"));

  dir_.write("blocked", "a file where the workspace should be");
  agent.workspace = (dir_.path() / "blocked" / "ws").string();
  built = engine_->build_tools(agent, settings);
  EXPECT_TRUE(built.definitions.empty());
  ASSERT_EQ(built.notices.size(), 1u);
  EXPECT_EQ(built.notices[0], "Office tools are unavailable: creating workspace " +
                                  (dir_.path() / "blocked" / "ws").string() +
                                  ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace plexa::engine
