// A turn raced against what the page does meanwhile: answers that land as
// the gate wakes, stops during a plugin handshake or a slow listing, a chat
// deleted while it answers, and a catalogue that expires while a
// command-line agent takes seconds to list its models.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "engine/engine.hpp"
#include "engine/plugins.hpp"
#include "providers/factory.hpp"
#include "testing/fake_provider.hpp"
#include "testing/temp_dir.hpp"
#include "tools/mcp/mcp_test_support.hpp"

namespace plexa::engine {
namespace {

using namespace std::chrono_literals;
using store::StreamEvent;

using plexa::testing::fake_model;

// Asks to write "<prompt>.txt" first, and answers in words once the tool's
// result is in; its listing waits while `hold_listing` is set, until stopped.
class WritingModel final : public plexa::testing::FakeModelProvider {
 public:
  WritingModel() : FakeModelProvider("p", "P", {fake_model("p", "big")}) {}
  std::atomic<bool> hold_listing{false};
  std::atomic<bool> hold_chat{false};  // streams one delta, then waits until this is cleared
  std::atomic<int> listings_started{0};
  std::atomic<int> listings_stopped{0};

  base::Result<std::vector<providers::ModelInfo>> list_models(std::stop_token stop) const override {
    ++const_cast<WritingModel*>(this)->listings_started;
    while (hold_listing.load()) {
      if (stop.stop_requested()) {
        ++const_cast<WritingModel*>(this)->listings_stopped;
        return base::Error("listing models aborted");
      }
      std::this_thread::sleep_for(2ms);
    }
    return FakeModelProvider::list_models(stop);
  }
  base::Status chat(const std::string&, providers::ChatRequest request, providers::EventSender events,
                    std::stop_token stop) const override {
    if (hold_chat.load()) {
      (void)events.send(StreamEvent::delta("partly"), stop);
      while (hold_chat.load() && !stop.stop_requested()) std::this_thread::sleep_for(2ms);
      return base::ok();
    }
    const auto& last = request.messages.back();
    if (last.role == store::Role::Tool) {
      (void)events.send(StreamEvent::delta("written"), stop);
      return base::ok();
    }
    store::ToolCall call{"call_0", "write_file", {{"path", last.content + ".txt"}, {"content", "x"}}};
    (void)events.send(StreamEvent::tool_call(call), stop);
    return base::ok();
  }
};

class TurnRace : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open(std::chrono::milliseconds plugin_limit = 20s, std::chrono::milliseconds listing_wait = 500ms) {
    engine_.reset();
    EngineOptions opts;
    opts.listing_wait = listing_wait;
    opts.build_provider = [this](const store::ProviderConfig& c) -> providers::SharedProvider {
      if (c.id() == "p") return model_;
      return providers::build_provider(c);
    };
    opts.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
    opts.local_ollama_url = "http://127.0.0.1:9";
    opts.agents_dir = dir_.path() / "Agents";
    opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
    opts.plugin_start_limit = plugin_limit;
    opts.between_approval_steps = [this] {
      if (auto pause = approve_pause_.load(); pause.count() > 0) std::this_thread::sleep_for(pause);
    };
    opts.now = [this] { return Clock::now() + clock_shift_.load(); };
    auto e = Engine::open(dir_.path() / "data", std::nullopt, std::make_shared<base::MemorySecretStore>(), opts);
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    engine_ = std::move(e).take_value();
    store::ProviderConfig cfg;
    cfg.config = store::ProviderConfig::OpenAiCompat{"p", "P", "http://127.0.0.1:9", std::nullopt};
    ASSERT_TRUE(engine_->add_provider(cfg).ok());
    store::Settings st;
    st.approval_mode = store::ApprovalMode::AskChanges;
    ASSERT_TRUE(engine_->update_settings(st).ok());
    save_agent({"files"});
  }
  void save_agent(std::vector<std::string> tools) {
    store::Agent agent = store::default_agent();
    agent.id = "a1";
    agent.name = "Tester";
    agent.tools = std::move(tools);
    ASSERT_TRUE(engine_->with_store([&](store::Store& s) { return s.save_agent(agent); }).ok());
  }
  void new_chat(const std::string& id) {
    ASSERT_TRUE(engine_->with_store([&](store::Store& s) { return s.create_chat(id, "New task", "a1"); }).ok());
  }
  std::vector<store::StoredMessage> messages(const std::string& chat) {
    return engine_->with_store([&](store::Store& s) { return s.list_messages(chat).value_or(std::vector<store::StoredMessage>{}); });
  }

  // One send in `chat`; `on_event` sees each event on the page's side.
  base::Status send(const std::string& chat, const std::string& text, std::stop_token stop,
                    std::function<void(const StreamEvent&)> on_event = {}) {
    auto [tx, rx] = base::bounded_channel<StreamEvent>(512);
    std::jthread page([rx = std::move(rx), on_event]() mutable {
      while (auto ev = rx.recv())
        if (on_event) on_event(*ev);
    });
    return engine_->send(chat, text, {}, {}, store::ModelRef{"p", "big"}, std::move(tx), stop);
  }

  plexa::testing::TempDir dir_;
  std::shared_ptr<WritingModel> model_ = std::make_shared<WritingModel>();
  std::atomic<std::chrono::milliseconds> approve_pause_{0ms};
  std::atomic<Clock::duration> clock_shift_{Clock::duration::zero()};
  std::shared_ptr<Engine> engine_;
};

// Every "allow" runs its call, however the answer meets the gate's wake-ups:
// with no pause, and with pauses between taking the entry and sending the
// answer shorter and longer than the gate's 100 ms wait.
TEST_F(TurnRace, AnAllowIsNeverTakenForARefusal) {
  constexpr int kChats = 6;
  int round = 0;
  for (auto pause : {0ms, 1ms, 40ms, 130ms}) {
    SCOPED_TRACE(pause.count());
    approve_pause_ = pause;
    std::vector<std::future<base::Status>> turns;
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> results;  // chat -> tool_result texts
    std::vector<std::jthread> answers;
    for (int i = 0; i < kChats; ++i) {
      const std::string chat = "r" + std::to_string(round) + "c" + std::to_string(i);
      new_chat(chat);
      turns.push_back(std::async(std::launch::async, [&, chat] {
        return send(chat, chat, {}, [&, chat](const StreamEvent& ev) {
          // The page answers from its own thread, as the command does.
          std::lock_guard lock(mu);
          if (auto* a = ev.get<StreamEvent::ToolApproval>())
            answers.emplace_back([this, id = a->call_id] {
              EXPECT_TRUE(engine_->approve(id, store::Approval::Allow).ok());
            });
          if (auto* r = ev.get<StreamEvent::ToolResult>()) results[chat].push_back(r->output);
        });
      }));
    }
    for (auto& t : turns) EXPECT_TRUE(t.get().ok());
    answers.clear();  // joins
    for (int i = 0; i < kChats; ++i) {
      const std::string chat = "r" + std::to_string(round) + "c" + std::to_string(i);
      SCOPED_TRACE(chat);
      ASSERT_EQ(results[chat].size(), 1u);
      EXPECT_NE(results[chat][0], "Not run: the user declined to run this.");
      EXPECT_TRUE(std::filesystem::exists(dir_.path() / "Agents" / "tester" / (chat + ".txt")));
    }
    EXPECT_EQ(engine_->pending_approvals(), 0u);
    ++round;
  }
}

// A plugin server that logs its process id and never answers its handshake.
store::PluginConfig silent_plugin(const std::string& log) {
  store::PluginConfig silent = tools::mcp::test::fake_plugin("basic", log, "silent");
  silent.command = "/bin/sh";
  silent.args = {"-c", "echo pid $$ >> '" + log + "'; exec sleep 600"};
  return silent;
}

// A stop reaches a plugin's start-up: the turn ends at once, the server is
// stopped, and a test of another plugin meanwhile never waits behind it.
TEST_F(TurnRace, AStopEndsAPluginStartUpWithoutHoldingOthersBack) {
  const std::string log = (dir_.path() / "lines.log").string();
  store::PluginConfig silent = silent_plugin(log);
  store::PluginConfig quick = tools::mcp::test::fake_plugin("basic", log, "fs");
  ASSERT_TRUE(engine_->with_store([&](store::Store& s) {
                return s.put_json("plugins", std::vector<store::PluginConfig>{silent, quick});
              }).ok());
  save_agent({"plugin:silent"});
  new_chat("c1");

  std::stop_source stop;
  auto turn = std::async(std::launch::async, [&] { return send("c1", "go", stop.get_token()); });
  const pid_t pid = tools::mcp::test::logged_pid(log);
  ASSERT_GT(pid, 0) << "the silent server started";
  // Its handshake waits for 20 s; another plugin's test goes on meanwhile.
  auto tested = std::async(std::launch::async, [&] { return test_plugin(*engine_, "fs"); });
  ASSERT_EQ(tested.wait_for(10s), std::future_status::ready) << "a test waited behind another start-up";
  EXPECT_TRUE(tested.get().ok());
  EXPECT_EQ(turn.wait_for(0ms), std::future_status::timeout) << "the turn still waits for its server";

  stop.request_stop();
  ASSERT_EQ(turn.wait_for(5s), std::future_status::ready) << "the stop did not reach the handshake";
  EXPECT_FALSE(turn.get().ok());
  for (int i = 0; i < 200 && tools::mcp::test::process_alive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(tools::mcp::test::process_alive(pid)) << "the server of a stopped start-up is stopped";
  EXPECT_EQ(messages("c1").size(), 1u) << "only the user's message is kept";
}

// The end of the program reaches a plugin test held on a server that never
// answers: the test ends with the engine, not at the start-up limit, and its
// server is stopped.
TEST_F(TurnRace, APluginTestHeldOnASilentServerEndsWithTheEngine) {
  const std::string log = (dir_.path() / "lines.log").string();
  ASSERT_TRUE(engine_->with_store([&](store::Store& s) {
                return s.put_json("plugins", std::vector<store::PluginConfig>{silent_plugin(log)});
              }).ok());
  auto tested = std::async(std::launch::async, [&] { return test_plugin(*engine_, "silent"); });
  const pid_t pid = tools::mcp::test::logged_pid(log);
  ASSERT_GT(pid, 0) << "the silent server started";
  EXPECT_EQ(tested.wait_for(0ms), std::future_status::timeout) << "the test waits for the handshake";

  const Engine::ShutdownReport left = engine_->shutdown(Clock::now() + 2s);
  EXPECT_TRUE(left.clean());
  // Well short of the 20 s start-up limit.
  ASSERT_EQ(tested.wait_for(5s), std::future_status::ready) << "the test waited for the start-up limit";
  auto result = tested.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "cancelled");
  for (int i = 0; i < 200 && tools::mcp::test::process_alive(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(tools::mcp::test::process_alive(pid)) << "the server of a cut test is stopped";
}

// A stop during a slow listing ends the turn at once; meanwhile a change of
// the connections never waits for the listing, and the listing that was cut
// short is not kept as the catalogue.
TEST_F(TurnRace, AStopEndsASlowListingAndNoLockIsHeldAcrossIt) {
  new_chat("c1");
  ASSERT_TRUE(engine_->save_providers().ok());  // the catalogue is listed anew
  model_->hold_listing = true;
  std::stop_source stop;
  const int before = model_->listings_started.load();
  auto turn = std::async(std::launch::async, [&] { return send("c1", "go", stop.get_token()); });
  for (int i = 0; i < 1000 && model_->listings_started.load() == before; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(model_->listings_started.load(), before) << "the turn lists the connections";
  auto saved = std::async(std::launch::async, [&] { return engine_->save_providers(); });
  ASSERT_EQ(saved.wait_for(5s), std::future_status::ready) << "a save waited for the listing";
  EXPECT_TRUE(saved.get().ok());
  EXPECT_EQ(engine_->lookup_provider("p").has_value(), true);

  stop.request_stop();
  ASSERT_EQ(turn.wait_for(5s), std::future_status::ready) << "the stop did not reach the listing";
  EXPECT_FALSE(turn.get().ok());
  for (int i = 0; i < 200 && model_->listings_stopped.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(model_->listings_stopped.load(), 1) << "the listing itself was told to stop";
  model_->hold_listing = false;
  auto listed = engine_->candidates(std::nullopt);
  ASSERT_EQ(listed.size(), 1u) << "a later turn lists afresh";
  EXPECT_EQ(messages("c1").size(), 1u);
}

// A chat deleted while its turn runs keeps nothing of the turn, and the turn
// says so in words rather than as the database's complaint.
TEST_F(TurnRace, AChatDeletedWhileItAnswersKeepsNothing) {
  new_chat("c1");
  model_->hold_chat = true;
  std::promise<void> streaming;
  std::atomic<bool> told{false};
  std::vector<std::string> seen;
  auto turn = std::async(std::launch::async, [&] {
    return send("c1", "go", {}, [&](const StreamEvent& ev) {
      seen.push_back(std::string(ev.type()));
      if (ev.type() == "delta" && !told.exchange(true)) streaming.set_value();
    });
  });
  ASSERT_EQ(streaming.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(engine_->with_store([](store::Store& s) { return s.delete_chat("c1"); }).ok());
  model_->hold_chat = false;  // the reply ends; the turn would store it now
  ASSERT_EQ(turn.wait_for(10s), std::future_status::ready);
  auto result = turn.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), kChatDeletedText);
  EXPECT_TRUE(messages("c1").empty());
  EXPECT_EQ(engine_->with_store([](store::Store& s) { return s.chat_exists("c1").value_or(true); }), false);

  // A message sent to a chat deleted after the page looked is refused in
  // the same words, and stores nothing either.
  auto late = engine_->submit_message("c1", "again", {}, std::nullopt, base::bounded_channel<StreamEvent>(8).sender,
                                      true);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().to_string(), kChatDeletedText);
  EXPECT_TRUE(messages("c1").empty());
}

// A command-line agent that takes its time to list its models (as
// `opencode models` does): once a list exists that no change of the
// connections has outdated, an expired catalogue is answered from it at once
// and the agent is listed again beside the turn; without one, the turn waits
// for the agent within the listing wait.
TEST_F(TurnRace, AnExpiredAgentListIsRefreshedBesideTheTurn) {
  open(20s, 20s);  // a turn without an agent list waits for it this long
  plexa::testing::TempDir bin("plexa-bin-");
  const auto count = bin.path() / "runs", gate = bin.path() / "gate";
  // Each run after the first waits for the gate; each names its model after
  // its run number.
  const std::string script = "#!/bin/sh\n"
                             "n=$(cat '" + count.string() + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                             count.string() + "'\n"
                             "if [ $n -gt 1 ]; then while [ ! -e '" + gate.string() +
                             "' ]; do sleep 0.02; done; fi\n"
                             "echo agent/model-$n\n";
  bin.write_executable("opencode", script);
  store::ProviderConfig agent;
  agent.config = store::ProviderConfig::CliAgent{"cli-opencode", "opencode", store::CliAgentKind::OpenCode,
                                                 (bin.path() / "opencode").string()};
  ASSERT_TRUE(engine_->add_provider(agent).ok());
  auto names = [](const std::vector<providers::ModelInfo>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.provider_id + "/" + m.model);
    return out;
  };
  auto listed = [&] {
    auto got = std::async(std::launch::async, [&] { return names(engine_->candidates(std::nullopt)); });
    if (got.wait_for(10s) != std::future_status::ready) {
      std::ofstream(gate.string()).put('x');  // let the stuck run end before failing
      ADD_FAILURE() << "the listing waited for the agent";
      return std::vector<std::string>{};
    }
    return got.get();
  };

  EXPECT_EQ(listed(), (std::vector<std::string>{"cli-opencode/agent/model-1", "p/big"}));
  clock_shift_ = Clock::duration(kCatalogueMaxAge + 1s);
  // The agent's second run waits for the gate, and the turn does not.
  EXPECT_EQ(listed(), (std::vector<std::string>{"cli-opencode/agent/model-1", "p/big"}));
  std::ofstream(gate.string()).put('x');
  std::vector<std::string> refreshed;
  for (int i = 0; i < 500; ++i) {
    refreshed = listed();
    if (refreshed.front() != "cli-opencode/agent/model-1") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(refreshed, (std::vector<std::string>{"cli-opencode/agent/model-2", "p/big"}))
      << "the list taken beside the turn replaces the agent's entries";

  // A change of the connections outdates every list: the next turn waits
  // for the agent's own.
  ASSERT_TRUE(engine_->save_providers().ok());
  EXPECT_EQ(listed(), (std::vector<std::string>{"cli-opencode/agent/model-3", "p/big"}));
}

}  // namespace
}  // namespace plexa::engine
