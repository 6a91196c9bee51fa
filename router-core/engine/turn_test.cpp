/*
 * Runs whole turns of the engine against a provider with scripted replies, and compares what the
 * page receives, what the store keeps and what the model was asked. In the fixture, a test queues
 * replies with script(), calls send(), which collects the events on a second thread until the turn
 * is over, and then reads result_ and messages(). Replies are used up in order, one per request,
 * so a turn that runs a tool needs another reply for the request that carries the tool's output.
 * Tests of start-up, the clock or classification open an engine of their own with other options.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <atomic>
#include <cstdio>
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
  // Reported only after the events above have gone out, so a reply with a delta and an error is a
  // failure after output, and one with no events is a failure before it. Not reached when `held`
  // or `hang` is set, since chat() returns ok from those branches first.
  std::optional<std::string> error = std::nullopt;
  bool hang = false;  // wait until stopped (a model that never finishes)
  std::chrono::milliseconds gap{0};  // pause before each event after the first
  // Set: ignores its stop token and returns only once this turns true.
  std::shared_ptr<std::atomic<bool>> held = nullptr;
};

// Plays back replies queued by model name and records what it was asked. One instance can serve
// several turns at once, so the queues are kept per model: two concurrent chats stay apart only if
// they use different models, as run_two_chats does with big and mid.
class ScriptedProvider : public plexa::testing::FakeModelProvider {
 public:
  ScriptedProvider(std::string id, std::vector<providers::ModelInfo> models)
      : FakeModelProvider(id, id, std::move(models)) {}

  // Appends to what is already queued. A reply that an earlier turn left unused would be played
  // first, so a test that runs several turns must queue exactly what each of them consumes.
  void script(const std::string& model, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) scripts_[model].push_back(std::move(r));
  }
  // Returns a copy taken under the lock, so the caller can go through it while another turn is
  // still adding requests.
  std::vector<providers::ChatRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Takes the next reply for `model`, streams its events, and then ends in the way the reply asks
  // for: `held` is looked at first, then `hang`, then `error`, and otherwise the reply ends well.
  base::Status chat(const std::string& model, providers::ChatRequest request, providers::EventSender events,
                    std::stop_token stop) const override {
    Reply reply;
    {
      // Held only while the reply is taken from its queue. Keeping it through the sleeps and waits
      // below would make a second chat, or a test calling requests(), wait for this stream to end.
      std::lock_guard lock(mu_);
      // Recorded before the queue is checked, so a request nobody scripted still shows up in
      // requests(), and a test that expects no request at all would notice it.
      requests_.push_back(request);
      auto& q = scripts_[model];
      // Running out of replies is an ordinary provider error that names the model, so a missing
      // script shows in the turn's result or as a fallback instead of hanging the test.
      if (q.empty()) return base::Error("no scripted reply for " + model);
      reply = std::move(q.front());
      q.pop_front();
    }
    bool first = true;
    for (auto& ev : reply.events) {
      if (!first) std::this_thread::sleep_for(reply.gap);
      first = false;
      // A refused send ends the reply as ok: the remaining events are dropped, and neither the
      // waits nor the scripted error below take effect. The turn's outcome is then the engine's
      // own decision, not a provider failure.
      if (!events.send(std::move(ev), stop)) return base::ok();
    }
    // This loop never looks at `stop`, which is the point of it. The test that sets `held` must
    // turn the flag true before it ends, or the thread running this call would loop for good.
    if (reply.held) {
      while (!reply.held->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return base::ok();
    }
    // Ends with ok even though it was stopped, so when a test sees the turn fail, the failure
    // comes from the engine noticing the stop and not from an error returned here.
    if (reply.hang) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return base::ok();
    }
    if (reply.error) return base::Error(*reply.error);
    return base::ok();
  }

 private:
  // chat() is const in the provider interface but has to pop replies and record requests, hence
  // the mutable members. The mutex guards both containers.
  mutable std::mutex mu_;
  mutable std::map<std::string, std::deque<Reply>> scripts_;
  mutable std::vector<providers::ChatRequest> requests_;
};

providers::ModelInfo model(const std::string& provider, const std::string& name, bool tools = true) {
  return plexa::testing::fake_model(provider, name, tools);
}

store::ToolCall call(const std::string& id, const std::string& name, nlohmann::json input) {
  return store::ToolCall{id, name, std::move(input)};
}

// A short text for each event, for golden sequences.
std::string describe(const StreamEvent& ev) {
  // The bare type is the text for events not handled below, so a thinking event reads just
  // "thinking" and its words are not compared. A tool result for call_1 reads
  // "tool_result:call_1:ok" or ends in ":error", and a done event without counts reads
  // "done:null,null".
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

// Gives a test an engine in a temporary directory with one connection "p" of three models, one
// agent "a1" and one chat "c1". The provider is reached through provider_, so a test can script it
// before a turn and read its requests afterwards.
class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<ScriptedProvider>(
        "p", std::vector<providers::ModelInfo>{model("p", "big"), model("p", "mid"), model("p", "small")});
    EngineOptions opts;
    // Whatever connection the engine builds, it gets the same scripted provider, so the address in
    // the configuration below is not used for chatting.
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
    // Tests look for the agent's files under Agents/tester, the folder that goes with this name,
    // so a change here has to be carried over to those paths.
    agent.name = "Tester";
    agent.tools = {"files"};
    // The agent is saved first because the chat refers to it by id; if that save fails, the chat
    // is not created and the assertion stops the set-up.
    ASSERT_TRUE(engine_->with_store([&](store::Store& s) {
      return s.save_agent(agent).ok() && s.create_chat("c1", "New task", "a1").ok();
    }));
    store::Settings st;
    // In this mode write_file waits for an answer, while the read_file and list_files calls in the
    // tests below run without one. A test that scripts write_file must therefore answer the
    // approval or close the page, unless the tool was allowed for good earlier.
    st.approval_mode = store::ApprovalMode::AskChanges;
    ASSERT_TRUE(engine_->update_settings(st).ok());
  }

  // Runs one send; `on_event` may answer approvals. Returns the events.
  std::vector<std::string> send(const std::string& text, std::optional<store::ModelRef> pinned = std::nullopt,
                                std::function<bool(const StreamEvent&)> on_event = {}) {
    auto [tx, rx] = base::bounded_channel<StreamEvent>(512);
    std::vector<std::string> seen;
    // The events are read on a thread of their own because engine_->send() blocks until the turn
    // ends, and the turn may be waiting for the approval that on_event gives. Reading them after
    // send() returned would leave both sides waiting.
    std::jthread reader([&, rx = std::move(rx)]() mutable {
      while (auto ev = rx.recv()) {
        seen.push_back(describe(*ev));
        // A false from on_event stands for a closed page: dropping the receiver makes later sends
        // fail, and nothing after this event is recorded in `seen`.
        if (on_event && !on_event(*ev)) {  // the page goes away
          rx.reset();
          return;
        }
      }
    });
    // The sender is moved into the turn and none is kept here. The reader's loop ends when the
    // channel closes, so a sender still alive in this function would leave the join below waiting
    // forever.
    result_ = engine_->send("c1", text, {}, {}, std::move(pinned), std::move(tx));
    // Joined by hand before the return, because the reader writes to `seen` by reference and may
    // still be working through queued events when the turn has already returned.
    reader.join();
    return seen;
  }

  std::vector<store::StoredMessage> messages() {
    return engine_->with_store([&](store::Store& s) { return *s.list_messages("c1"); });
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the fixture lets
  // go of the engine, with its database in this directory, before the directory is removed.
  plexa::testing::TempDir dir_;
  std::shared_ptr<ScriptedProvider> provider_;
  std::shared_ptr<Engine> engine_;
  // Outcome of the latest send(), which itself returns the events; read it before the next send()
  // overwrites it.
  base::Status result_;
};

// Passed as the pinned model to fix the choice. Without a pin the router picks, and the fallback
// test below shows it starting with big and moving on to mid.
const store::ModelRef kBig{"p", "big"}, kMid{"p", "mid"}, kSmall{"p", "small"};

TEST_F(TurnTest, PlainAnswer) {
  // The two deltas must come out as separate events but as one stored text, "Hel" + "lo" =
  // "Hello", and the counts 10 and 5 must reach the page as "done:10,5".
  provider_->script("big", {Reply{{StreamEvent::delta("Hel"), StreamEvent::delta("lo"), StreamEvent::done(10, 5)}}});
  auto events = send("Say hello", kBig);
  EXPECT_TRUE(result_.ok()) << result_.error().to_string();
  EXPECT_EQ(events, (std::vector<std::string>{"routed:p/big", "delta:Hel", "delta:lo", "done:10,5"}));
  auto stored = messages();
  // The user's message is at index 0 and the answer at index 1.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "Hello");
  EXPECT_EQ(stored[1].model, "p/big");
  EXPECT_TRUE(stored[1].steps().empty());
  auto chats = engine_->with_store([](store::Store& s) { return *s.list_chats(); });
  // The chat was created as "New task"; its first message has replaced that title.
  EXPECT_EQ(chats.at(0).title, "Say hello");
}

TEST_F(TurnTest, SendToAMissingChatWritesNothing) {
  auto [tx, rx] = base::bounded_channel<StreamEvent>(512);
  rx.reset();
  // The attachment is there so that a turn which saved files before checking the chat would leave
  // an uploads folder behind, which is checked for below.
  const store::Attachment file{"a.txt", "eA=="};  // "x"
  auto sent = engine_->send("c404", "see file", {}, {file}, kBig, std::move(tx));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().to_string(), "chat `c404` not found");
  EXPECT_FALSE(std::filesystem::exists(engine_->agent_workspace(store::default_agent()) / "uploads"));
  EXPECT_TRUE(provider_->requests().empty());
  auto stored = engine_->with_store([](store::Store& s) { return s.list_messages("c404"); });
  // Listing the messages of a chat that does not exist succeeds with an empty list, so this check
  // alone would not tell a missing chat from an empty one; the error text above does that.
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->empty());
}

TEST_F(TurnTest, FallsBackWhenTheFirstModelFailsBeforeOutput) {
  // The thinking event reaches the page before the failure, yet the turn may still change models:
  // thinking does not count as output, while a delta does, as the next test shows.
  provider_->script("big", {Reply{{StreamEvent::thinking("hmm")}, "HTTP 500 Internal Server Error: boom"}});
  provider_->script("mid", {Reply{{StreamEvent::delta("From mid")}}});
  auto events = send("Question");
  ASSERT_TRUE(result_.ok()) << result_.error().to_string();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], "routed:p/big");
  EXPECT_EQ(events[1], "thinking");
  EXPECT_EQ(events[2], "fallback:p/big>p/mid");
  // The scripted reply for mid has no done event, so this one comes from the engine, with both
  // token counts unknown.
  EXPECT_EQ(events.back(), "done:null,null");
  auto stored = messages().back();
  EXPECT_EQ(stored.model, "p/mid");
  ASSERT_TRUE(stored.route());
  EXPECT_EQ(stored.route()->chosen, kMid);
  EXPECT_NE(stored.route()->reason.find(" (fell back to mid)"), std::string::npos) << stored.route()->reason;
  EXPECT_EQ(engine_->recent_failures().count("p/big"), 1u);
  // The failed model leaves the candidates while it is remembered.
  for (const auto& c : engine_->candidates(std::nullopt)) EXPECT_NE(c.model, "big");
}

TEST_F(TurnTest, FailureAfterOutputEndsTheTurn) {
  // The same kind of failure as above, but after a delta. The page already shows part of an
  // answer, so the turn ends in an error event, with no fallback and no entry in the failure
  // memory. The model is also pinned here.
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
  // The order of the cases matters: Always has to come last, because it adds write_file to the
  // agent's auto_approve list, and a round after it would no longer be asked anything.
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
    // A new file name for each round, since a file left by the Allow round would make the check
    // that Deny wrote nothing fail.
    std::string path = "note" + std::to_string(round) + ".txt";
    // Two replies, because the turn asks the model twice: the first reply calls the tool, and the
    // second answers once the tool's output, or the refusal, has been sent back.
    provider_->script("big", {write(id, path), Reply{{StreamEvent::delta("done")}}});
    auto events = send("write it", kBig, [&](const StreamEvent& ev) {
      if (auto* a = ev.get<StreamEvent::ToolApproval>()) { EXPECT_TRUE(engine_->approve(a->call_id, c.answer).ok()); }
      return true;
    });
    ASSERT_TRUE(result_.ok()) << result_.error().to_string();
    // Index 2 because the routed event and the tool_call event come before it; the result follows
    // directly at index 3.
    EXPECT_EQ(events[2], "tool_approval:" + id);
    EXPECT_EQ(events[3], "tool_result:" + id + (c.runs ? ":ok" : ":error"));
    EXPECT_EQ(std::filesystem::exists(dir_.path() / "Agents" / "tester" / path), c.runs);
    auto stored = messages().back();
    ASSERT_EQ(stored.steps().size(), 2u);
    EXPECT_EQ(stored.steps()[0].as_tool()->denied, !c.runs);
    auto agent = engine_->with_store([](store::Store& s) { return **s.get_agent("a1"); });
    EXPECT_EQ(std::count(agent.auto_approve.begin(), agent.auto_approve.end(), "write_file"),
              c.grows_auto_approve ? 1 : 0);
    // The model's next request carries the tool's output.
    auto last = provider_->requests().back();
    // A refusal is handed to the model as a tool message too, so the model is told that its call
    // was not run and the turn carries on to a normal end.
    EXPECT_EQ(last.messages.back().role, store::Role::Tool);
    if (!c.runs) { EXPECT_EQ(last.messages.back().content, "Not run: the user declined to run this."); }
  }
  // After "always" the same tool runs without asking.
  provider_->script("big", {write("call_9", "again.txt"), Reply{{StreamEvent::delta("ok")}}});
  auto events = send("again", kBig);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.rfind("tool_approval", 0) == 0; }), 0);
  // Nobody was asked about call_9, so there is no waiting entry and an answer to it is an error.
  EXPECT_FALSE(engine_->approve("call_9", store::Approval::Allow).ok());
}

// A tool's long answer reaches the page and the stored step as the model
// gets it: cut at the model's bound, not held whole three times.
TEST_F(TurnTest, TheToolResultEventAndTheStepCarryWhatTheModelGets) {
  // Created by the test itself, because the file has to be in place before the agent's first turn.
  const std::filesystem::path workspace = dir_.path() / "Agents" / "tester";
  std::filesystem::create_directories(workspace);
  std::string text;
  // Makes 97,890 bytes: 29 fixed characters in each of 3000 lines plus 10,890 digits. The total
  // must stay above kToolOutputForModel, or nothing is cut and the check for the omission marker
  // fails.
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + " of a long file to read\n";
  std::ofstream(workspace / "long.txt") << text;
  provider_->script("big", {Reply{{StreamEvent::tool_call(call("r1", "read_file", {{"path", "long.txt"}}))}},
                            Reply{{StreamEvent::delta("read")}}});
  std::string shown;
  send("read it", kBig, [&](const StreamEvent& ev) {
    if (auto* r = ev.get<StreamEvent::ToolResult>()) shown = r->output;
    return true;
  });
  ASSERT_TRUE(result_.ok()) << result_.error().to_string();
  // The last message of the last request is the tool's result as the model received it; the event
  // and the stored step are compared with this text rather than with a cut worked out again here.
  const std::string to_model = provider_->requests().back().messages.back().content;
  EXPECT_LE(to_model.size(), kToolOutputForModel + 40) << "the bound and the cut's marker";
  EXPECT_NE(to_model.find("bytes omitted"), std::string::npos);
  EXPECT_EQ(shown, to_model);
  auto stored = messages().back();
  ASSERT_EQ(stored.steps().size(), 2u);
  EXPECT_EQ(stored.steps()[0].as_tool()->output, to_model);
}

TEST_F(TurnTest, PageClosingWhileApprovalWaitsEndsQuietly) {
  // One reply is enough: the turn ends while the approval is pending, so the tool never runs and
  // the model is not asked a second time.
  provider_->script("big", {Reply{{StreamEvent::tool_call(call("c7", "write_file", {{"path", "x"}}))}}});
  auto events = send("write", kBig, [](const StreamEvent& ev) { return ev.type() != "tool_approval"; });
  EXPECT_TRUE(result_.ok());
  EXPECT_EQ(events.back(), "tool_approval:c7");
  // The waiting entry must be gone along with the turn. A late answer from the page then finds
  // nothing to allow and is refused, as the next line checks.
  EXPECT_EQ(engine_->pending_approvals(), 0u);
  EXPECT_FALSE(engine_->approve("c7", store::Approval::Allow).ok());
}

TEST_F(TurnTest, PageClosingWhileStreamingKeepsWhatArrived) {
  // The 100 ms gap gives the reader time to drop the channel after "first ". Without it, the
  // second delta and the tool call could already be queued before the page is gone.
  provider_->script("big", {Reply{{StreamEvent::delta("first "), StreamEvent::delta("second"),
                                   StreamEvent::tool_call(call("z", "list_files", nlohmann::json::object()))},
                                  std::nullopt, false, std::chrono::milliseconds(100)}});
  auto events = send("stream", kBig, [](const StreamEvent& ev) { return ev.type() != "delta"; });
  EXPECT_TRUE(result_.ok()) << "a page that went away is not a failure";
  EXPECT_EQ(events, (std::vector<std::string>{"routed:p/big", "delta:first "}));
  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  // Only the beginning is compared, because whether "second" was still taken in before the turn
  // noticed the closed page depends on timing.
  EXPECT_EQ(stored[1].content.rfind("first ", 0), 0u) << "the text received so far is kept";
  EXPECT_TRUE(stored[1].steps().empty()) << "the cancelled reply's tool call never ran";
}

TEST_F(TurnTest, StopsAfterThirtyToolSteps) {
  std::vector<Reply> replies;
  // Exactly as many replies as the turn may request. The call in the thirtieth reply is not run,
  // so 30 replies give 29 results and 29 stored steps, followed by the notice and one closing
  // event.
  for (int i = 0; i < 30; ++i)
    replies.push_back(Reply{{StreamEvent::tool_call(call("r" + std::to_string(i), "list_files", nlohmann::json::object()))}});
  provider_->script("big", std::move(replies));
  auto events = send("loop", kBig);
  ASSERT_TRUE(result_.ok()) << result_.error().to_string();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.rfind("tool_result", 0) == 0; }), 29);
  EXPECT_EQ(events[events.size() - 2], "notice:Stopped after 30 tool steps. Send a message to let it continue.");
  EXPECT_EQ(messages().back().steps().size(), 29u);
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
  // Allowing the call does not make it succeed: the unknown name becomes an error result, and the
  // turn goes on to the second reply instead of failing.
  EXPECT_EQ(events[3], "tool_result:dup:error");
  EXPECT_EQ(messages().back().steps()[0].as_tool()->output, "unknown tool calendar");
}

// The page's stream reducer as far as tool calls go: a `tool_call` makes a
// card under the call's id; `tool_approval` and `tool_result` change only the
// card with their id, and an id without a card changes nothing, so the
// Allow/Deny buttons of that call never show.
struct PageView {
  struct Card {
    std::string id, status;
  };
  std::vector<Card> cards;
  // These keep the ids exactly as the events named them, even where no card matched, so a test can
  // tell an event with a wrong id from one that never came.
  std::vector<std::string> call_ids, approval_ids, result_ids;
  bool finished = false;

  // The id whose buttons this event brought up, if any.
  std::optional<std::string> apply(const StreamEvent& ev) {
    if (auto* c = ev.get<StreamEvent::ToolCall>()) {
      call_ids.push_back(c->call.id);
      cards.push_back({c->call.id, "running"});
    } else if (auto* a = ev.get<StreamEvent::ToolApproval>()) {
      approval_ids.push_back(a->call_id);
      // The id is returned only when a card carries it. An approval under a different id yields
      // nothing, run_two_chats never counts that chat as showing its buttons, and its wait runs
      // into the 10 s limit.
      if (Card* card = find(a->call_id)) {
        card->status = "approval";
        return a->call_id;
      }
    } else if (auto* r = ev.get<StreamEvent::ToolResult>()) {
      result_ids.push_back(r->call_id);
      if (Card* card = find(r->call_id)) card->status = "done";
    } else if (ev.type() == "done" || ev.type() == "error") {
      // Set by an error as well as by done, so it says only that the stream was closed properly;
      // whether the turn succeeded is read from its returned status.
      finished = true;
    }
    return std::nullopt;
  }
  // The pointer goes into `cards` and is valid only until the next card is added, so apply() uses
  // it at once and does not keep it.
  Card* find(const std::string& id) {
    for (auto& c : cards)
      if (c.id == id) return &c;
    return nullptr;
  }
};

// Two chats whose models both name their call "call_0", started together.
// Once both pages show their buttons (so both calls wait at once), each page
// answers the call it shows; a page that never shows them is given up on
// after 10 s. Also gives the stored step's call id.
struct TwoChatRun {
  std::map<std::string, PageView> pages;
  std::map<std::string, base::Status> results;
  std::map<std::string, std::string> stored_ids;
  bool both_shown = false;
};

// Starts one turn per chat, waits until both approvals are pending at the same moment, then
// answers them and collects both outcomes. `answers` must have an entry for both chats, since at()
// throws for a missing one.
TwoChatRun run_two_chats(Engine& engine, const std::string& a, const std::string& b,
                         std::map<std::string, store::Approval> answers) {
  TwoChatRun out;
  // Guards out.pages and `shown`, which both reader threads write to. The results are filled in by
  // the calling thread alone.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> shown;  // chat -> id whose buttons show
  // Ends both turns if the buttons never appear. Without it, a turn waiting for an approval no
  // page can give would keep the get() calls below from returning.
  std::stop_source watchdog;
  auto run = [&](const std::string& chat, store::ModelRef m) {
    auto [tx, rx] = base::bounded_channel<StreamEvent>(512);
    // The reader is joined when this lambda returns, which is after the turn has ended. A finished
    // future therefore also means that its page has seen its last event, and the pages can be read
    // without the lock.
    std::jthread reader([&, chat, rx = std::move(rx)]() mutable {
      while (auto ev = rx.recv()) {
        std::lock_guard lock(mu);
        if (auto id = out.pages[chat].apply(*ev)) {
          shown[chat] = *id;
          cv.notify_all();
        }
      }
    });
    return engine.send(chat, "write", {}, {}, m, std::move(tx), watchdog.get_token());
  };
  // The chats use different models so that each draws from its own queue of replies; with one
  // model, either turn could take the reply meant for the other.
  std::future<base::Status> t1 = std::async(std::launch::async, run, a, store::ModelRef{"p", "big"});
  std::future<base::Status> t2 = std::async(std::launch::async, run, b, store::ModelRef{"p", "mid"});
  std::map<std::string, std::string> to_answer;
  {
    std::unique_lock lock(mu);
    out.both_shown = cv.wait_for(lock, std::chrono::seconds(10), [&] { return shown.size() == 2; });
    // Copied so that approve() is called without the lock: the readers need it to take in the
    // events that follow an answer.
    to_answer = shown;
  }
  if (!out.both_shown) watchdog.request_stop();
  for (const auto& [chat, id] : to_answer) (void)engine.approve(id, answers.at(chat));
  out.results[a] = t1.get();
  out.results[b] = t2.get();
  for (const auto& chat : {a, b}) {
    auto msgs = engine.with_store([&](store::Store& s) { return *s.list_messages(chat); });
    if (!msgs.empty() && !msgs.back().steps().empty() && msgs.back().steps()[0].as_tool())
      out.stored_ids[chat] = msgs.back().steps()[0].as_tool()->call.id;
  }
  return out;
}

TEST_F(TurnTest, ConcurrentTurnsReusingACallIdNeverCross) {
  auto write = [](const std::string& path) {
    return Reply{{StreamEvent::tool_call(call("call_0", "write_file", {{"path", path}, {"content", "x"}}))}};
  };
  // Many rounds, so that either chat is sometimes the one whose id is taken.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::string c1 = "r" + std::to_string(round) + "a", c2 = "r" + std::to_string(round) + "b";
    ASSERT_TRUE(engine_->with_store([&](store::Store& s) {
      return s.create_chat(c1, "New task", "a1").ok() && s.create_chat(c2, "New task", "a1").ok();
    }));
    // The file names show whose call ran: the first chat is allowed and the second denied, so
    // crossed answers would leave the second file on disk and not the first.
    const std::string one = "one" + std::to_string(round) + ".txt", two = "two" + std::to_string(round) + ".txt";
    provider_->script("big", {write(one), Reply{{StreamEvent::delta("ok")}}});
    provider_->script("mid", {write(two), Reply{{StreamEvent::delta("ok")}}});

    TwoChatRun r = run_two_chats(*engine_, c1, c2, {{c1, store::Approval::Allow}, {c2, store::Approval::Deny}});
    ASSERT_TRUE(r.both_shown) << "both chats show their Allow/Deny buttons";
    for (const auto& chat : {c1, c2}) {
      SCOPED_TRACE(chat);
      const PageView& page = r.pages[chat];
      EXPECT_TRUE(r.results[chat].ok());
      EXPECT_TRUE(page.finished) << "the turn ran to its end";
      ASSERT_EQ(page.call_ids.size(), 1u);
      EXPECT_EQ(page.approval_ids, page.call_ids) << "tool_approval names the call the page was shown";
      EXPECT_EQ(page.result_ids, page.call_ids) << "tool_result names it too";
      EXPECT_EQ(r.stored_ids[chat], page.call_ids[0]) << "and so does the stored step";
      ASSERT_EQ(page.cards.size(), 1u);
      EXPECT_EQ(page.cards[0].status, "done");
    }
    EXPECT_NE(r.pages[c1].call_ids[0], r.pages[c2].call_ids[0]) << "each waiting call has its own id";
    EXPECT_EQ(engine_->pending_approvals(), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "Agents" / "tester" / one));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Agents" / "tester" / two));
  }
}

TEST_F(TurnTest, CancelAbortsTheProvider) {
  // The last value is `hang`: after its delta the model stays silent until stopped, so only the
  // stop can end this turn.
  provider_->script("big", {Reply{{StreamEvent::delta("thinking...")}, std::nullopt, true}});
  auto [tx, rx] = base::bounded_channel<StreamEvent>(512);
  std::stop_source stop;
  // Keeps receiving after the stop, so the turn never has to wait for room in the channel while it
  // winds down.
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

// How long a stream takes to end after its stop, from the stop to the
// return of the turn, with a model that never returns and ignores the stop.
TEST_F(TurnTest, CancelDoesNotWaitForAProviderThatNeverReturns) {
  // Shared with the reply, so the copy of the reply that the provider plays sees the change when
  // the test sets the flag at the end.
  auto held = std::make_shared<std::atomic<bool>>(false);
  Reply never{{StreamEvent::delta("thinking...")}};
  never.held = held;
  provider_->script("big", {never});
  auto [tx, rx] = base::bounded_channel<StreamEvent>(512);
  std::stop_source stop;
  // Written on the reader's thread and read on the test's, so the time is kept as a plain tick
  // count in an atomic. It is set before the stop is requested, so a turn ended by that stop finds
  // it filled in.
  std::atomic<std::int64_t> stopped_at{0};
  std::jthread canceller([&, rx = std::move(rx)]() mutable {
    while (auto ev = rx.recv())
      if (ev->type() == "delta" && !stop.stop_requested()) {
        stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
        stop.request_stop();
      }
  });
  auto r = engine_->send("c1", "long", {}, {}, kBig, std::move(tx), stop.get_token());
  // Taken before the provider is released below; otherwise the figure could include the provider's
  // own end, which is just what the turn must not wait for.
  const auto took = std::chrono::steady_clock::now() -
                    std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stopped_at.load()));
  held->store(true);  // lets the abandoned provider thread end
  EXPECT_FALSE(r.ok());
  const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 1000.0;
  RecordProperty("cancel_ms", std::to_string(ms));
  std::printf("cancel with a provider that never returns took %.2f ms\n", ms);
  EXPECT_LT(took, std::chrono::seconds(2)) << "the turn ends soon after its stop, not when the provider does";
  EXPECT_EQ(messages().size(), 1u) << "an aborted turn stores no answer";
}

// A classifier that takes its time and tells when it began and ended.
class SlowClassifier final : public router::Classifier {
 public:
  explicit SlowClassifier(std::chrono::milliseconds takes) : takes_(takes) {}
  std::string name() const override { return "slow"; }
  // Receives no stop token, so nothing can cut it short. A turn that ends early has to leave it
  // running, which is what the test below measures.
  base::Result<store::Classification> classify(std::string_view) const override {
    {
      // Let go before the sleep. If it were held throughout, wait_started() could return only once
      // the classification was over, and the stop would come too late to test anything.
      std::lock_guard lock(mu_);
      started_ = true;
      cv_.notify_all();
    }
    std::this_thread::sleep_for(takes_);
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
    return store::Classification{store::Category::General, 0.9f, 1.0f, "slow", 0};
  }
  void wait_started() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  // Gives false if the limit passes first, so a classification that never ends fails the test
  // instead of blocking it.
  bool wait_finished(std::chrono::seconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return finished_; });
  }

 private:
  std::chrono::milliseconds takes_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool started_ = false, finished_ = false;
};

TEST(TurnCancel, AStopDuringClassificationEndsTheTurnWithoutWaitingForIt) {
  plexa::testing::TempDir dir;
  auto provider = std::make_shared<ScriptedProvider>("p", std::vector<providers::ModelInfo>{model("p", "big")});
  // Long enough to stand out from scheduling delays: the turn must end within a third of it, 500
  // ms after the stop, while waiting for the classifier would take nearly the full 1500 ms.
  const auto classification = std::chrono::milliseconds(1500);
  auto slow = std::make_shared<SlowClassifier>(classification);
  EngineOptions opts;
  opts.build_provider = [&](const store::ProviderConfig&) -> providers::SharedProvider { return provider; };
  opts.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
  opts.local_ollama_url = "http://127.0.0.1:9";
  opts.agents_dir = dir.path() / "Agents";
  opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{slow};
  auto engine = *Engine::open(dir.path() / "data", std::nullopt, std::make_shared<base::MemorySecretStore>(), opts);
  store::ProviderConfig cfg;
  cfg.config = store::ProviderConfig::OpenAiCompat{"p", "P", "http://127.0.0.1:9", std::nullopt};
  ASSERT_TRUE(engine->add_provider(cfg).ok());
  ASSERT_TRUE(engine->with_store([](store::Store& s) { return s.create_chat("c1", "New task", "default").ok(); }));

  auto [tx, rx] = base::bounded_channel<StreamEvent>(512);
  std::jthread page([rx = std::move(rx)]() mutable {
    while (rx.recv()) {
    }
  });
  std::stop_source stop;
  std::chrono::steady_clock::time_point stopped_at;
  std::jthread canceller([&] {
    // The stop is held back until the classifier is running. An earlier one might end the turn
    // before classification began, and the test would pass without showing anything.
    slow->wait_started();
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  // Unpinned, so the prompt is classified.
  auto r = engine->send("c1", "route me", {}, {}, std::nullopt, std::move(tx), stop.get_token());
  const auto ended = std::chrono::steady_clock::now();
  // The end time is taken before this join so that the join is not measured, and `stopped_at` is
  // read after it because the other thread writes that plain variable.
  canceller.join();
  EXPECT_FALSE(r.ok());
  const auto took = ended - stopped_at;
  const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 1000.0;
  RecordProperty("cancel_during_classification_ms", std::to_string(ms));
  std::printf("cancel during a %lld ms classification took %.2f ms\n",
              static_cast<long long>(classification.count()), ms);
  EXPECT_LT(took, classification / 3) << "the stop does not wait for the classifier";
  EXPECT_TRUE(slow->wait_finished(std::chrono::seconds(10))) << "the classification still ends on its own";
  EXPECT_EQ(engine->with_store([](store::Store& s) { return s.list_messages("c1")->size(); }), 1u);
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
  // Lets go of the first engine before the same directory is opened again, as a real restart
  // would.
  first->reset();
  ASSERT_TRUE(Engine::open(dir.path(), std::nullopt, nullptr, opts).ok());
  // The first run found no connections, yet the second did not look again: an empty list that has
  // been stored counts as a list.
  EXPECT_EQ(detections, 1);

  // Unreadable settings fail the open.
  auto db = store::Store::open(dir.path() / "router.db");
  ASSERT_TRUE(db.ok());
  // Written straight into the store as raw text, because the typed settings call could not express
  // a mode that does not exist.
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
  // The server that answered and the detected agent are both added, with the Ollama connection
  // first.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id(), "ollama-local");
  EXPECT_EQ(list[1].id(), "cli-codex");
  auto stored = (*e)->with_store([](store::Store& s) { return *s.kv_get("providers"); });
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("ollama-local"), std::string::npos);
  e->reset();
  // Counted after the first open, which makes requests of its own; the second open must leave the
  // number unchanged.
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
  // The clock is captured as a shared pointer by value, because engine_ belongs to the fixture and
  // outlives this test's local variables.
  opts.now = [now] { return *now; };
  opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
  // Opened on the same data directory, so the connection, the agent and the chat made in SetUp are
  // still there and need not be created again.
  engine_ = *Engine::open(dir_.path() / "data", std::nullopt, std::make_shared<base::MemorySecretStore>(), opts);
  // Fails without any event, so the turn falls back to mid and big goes into the failure memory.
  // The 1000 characters are there to be cut to 300.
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
  // Checks both sides of the limit: at 599 s the failure is still remembered, and one second
  // later, at exactly 600 s, it is gone.
  EXPECT_EQ(engine_->recent_failures().count("p/big"), 1u);
  *now += std::chrono::seconds(1);
  EXPECT_EQ(engine_->recent_failures().count("p/big"), 0u);
}

TEST_F(TurnTest, ReservedConnectionIdsAreRefused) {
  for (const char* id : {"tenvo-account", "search:brave", "plugin:files"}) {
    store::ProviderConfig cfg;
    // A key is supplied on purpose: the second check then shows that a refused connection leaves
    // no secret behind.
    cfg.config = store::ProviderConfig::OpenAiCompat{id, "x", "http://127.0.0.1:9", "key"};
    EXPECT_FALSE(engine_->add_provider(cfg).ok()) << id;
    EXPECT_FALSE(engine_->secrets()->get(id)) << id;
  }
}

TEST_F(TurnTest, CatalogueCacheAndFailureMemoryFollowTheClock) {
  // Rebuild the engine with a clock the test moves.
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  int listings = 0;
  // Counts listings through a pointer, because list_models() is const and the total belongs to the
  // test.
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
  // A directory of its own, not the fixture's. There the stored connection "p" would also be built
  // as the counting provider, and one refresh could count twice.
  plexa::testing::TempDir dir;
  auto e = *Engine::open(dir.path(), std::nullopt, nullptr, opts);
  store::ProviderConfig cfg;
  cfg.config = store::ProviderConfig::OpenAiCompat{"q", "Q", "http://127.0.0.1:9", std::nullopt};
  ASSERT_TRUE(e->add_provider(cfg).ok());
  e->candidates(std::nullopt);
  *now += std::chrono::milliseconds(59'900);
  e->candidates(std::nullopt);
  // At 59.9 s the catalogue is still answered from the first listing; 100 ms later, at exactly 60
  // s, it has expired and the provider is listed a second time.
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
  // The path is given without an extension; the tool adds .docx, and the file is read back under
  // that name below.
  auto out = built.set.call("create_document", {{"path", "r"}, {"markdown", "hello"}});
  EXPECT_EQ(out, tools::ToolOutput::ok("Created r.docx: about 1 words"));
  // The engine hands read_file the office reader.
  auto files = tools::LocalTools::create(dir_.path() / "office-ws", true, false);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->call("read_file", {{"path", "r.docx"}}), tools::ToolOutput::ok("hello"));

  // A regular file stands where a parent directory is needed, so creating "blocked/ws" fails with
  // "Not a directory", which is error 20 on Linux and macOS.
  dir_.write("blocked", "a file where the workspace should be");
  agent.workspace = (dir_.path() / "blocked" / "ws").string();
  built = engine_->build_tools(agent, settings);
  // A workspace that cannot be made costs the agent its office tools but is not an error of
  // build_tools: the definitions are empty and a single notice gives the reason.
  EXPECT_TRUE(built.definitions.empty());
  ASSERT_EQ(built.notices.size(), 1u);
  EXPECT_EQ(built.notices[0], "Office tools are unavailable: creating workspace " +
                                  (dir_.path() / "blocked" / "ws").string() +
                                  ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace plexa::engine
