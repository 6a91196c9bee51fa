/*
 * Wires a real dispatcher and engine to fakes, so that a test decides what the model says and sees
 * what the page would receive. A test scripts replies, calls a command by name and waits on a
 * channel; the turn's events arrive there from other threads, after `send` has already answered.
 * For that reason the model, the channels and the opener each guard their records with a mutex and
 * hand out copies. Teardown lets the stream threads finish before the dispatcher goes.
 */
#pragma once
// A command layer over a real engine on a temporary data folder, a scripted
// model connection, page channels that collect what they are sent, and an
// opener that only records.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "commands/dispatch.hpp"
#include "engine/engine.hpp"
#include "providers/factory.hpp"
#include "testing/temp_dir.hpp"
#include "testing/fake_provider.hpp"

namespace plexa::commands::test {

using store::StreamEvent;

// The reply to one chat() call: the events go out in order, then the call returns, or with `hang`
// set stays open until its stop token fires.
struct Scripted {
  std::vector<StreamEvent> events;
  bool hang = false;  // keeps streaming nothing until stopped
};

// Keeps one queue of replies per model name, and each chat() call takes the front one. A turn that
// calls a tool asks the model again afterwards, so it needs two scripts: the tool call, then the
// closing text. The recording members are mutable because chat() and status() are const.
class ScriptedModel : public plexa::testing::FakeModelProvider {
 public:
  explicit ScriptedModel(std::vector<providers::ModelInfo> models) : FakeModelProvider("p", "P", std::move(models)) {}

  // Queue the reply before sending the message that needs it: chat() does not wait for a script,
  // it fails at once when the queue is empty.
  void script(const std::string& model, Scripted reply) {
    std::lock_guard lock(mu_);
    replies_[model].push_back(std::move(reply));
  }
  // Counts only hanging replies that saw their stop. A reply cut off while its events were still
  // going out returns earlier and is not counted.
  int stopped() const { return stopped_.load(); }
  // While set, status() waits (a connection that is slow to answer), and
  // counts its callers in `in_status`.
  std::atomic<bool> hold_status{false};
  // Never goes down, so a test reads it first and waits for the difference, such as `before + 1`.
  mutable std::atomic<int> in_status{0};
  providers::ProviderStatus status(std::stop_token stop) const override {
    // Counted before the wait, so a test can tell that a caller is being held.
    ++in_status;
    while (hold_status.load() && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return FakeModelProvider::status(stop);
  }
  std::vector<providers::ChatRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  base::Status chat(const std::string& model, providers::ChatRequest request, providers::EventSender events,
                    std::stop_token stop) const override {
    Scripted reply;
    {
      // The lock covers only the recording and the pop. Held through the streaming below, a
      // hanging reply would block script(), requests() and every other chat() until it was
      // stopped.
      std::lock_guard lock(mu_);
      // Recorded before the queue is checked, so requests() also shows a call that had no reply
      // scripted.
      requests_.push_back(std::move(request));
      auto& q = replies_[model];
      if (q.empty()) return base::Error("no scripted reply for " + model);
      reply = std::move(q.front());
      q.pop_front();
    }
    // A refused send ends the reply early with ok, and the hang below is then not reached.
    for (auto& ev : reply.events)
      if (!events.send(std::move(ev), stop)) return base::ok();
    if (reply.hang) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      stopped_++;
    }
    return base::ok();
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::deque<Scripted>> replies_;
  mutable std::vector<providers::ChatRequest> requests_;
  mutable std::atomic<int> stopped_{0};
};

// The provider id has to be "p", the one id for which SetUp hands out the scripted model.
inline providers::ModelInfo model_info(const std::string& name) {
  providers::ModelInfo m;
  m.provider_id = "p";
  m.model = name;
  m.display_name = name;
  m.caps.tools = true;
  m.params_b = 70.0f;
  return m;
}

// A page channel: keeps every message; can be slow, or fail after some.
class FakeChannel : public Channel {
 public:
  // Slept before the lock is taken, so a slow channel does not block the test's reads. Set it
  // before messages start to arrive, since it is read unguarded.
  std::chrono::microseconds delay{0};
  // The number of messages accepted before refusals begin: with 2, the first two are kept and the
  // third and later ones return false. Zero refuses from the first, and unset never refuses.
  std::optional<std::size_t> fail_after;

  bool send(const std::string& text) override {
    if (delay.count()) std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu_);
    if (fail_after && messages_.size() >= *fail_after) {
      ++refused_;
      return false;
    }
    messages_.push_back(text);
    cv_.notify_all();
    return true;
  }
  // An answer's or a thought's words: the message must be a delta (or a
  // thinking event) of exactly them.
  bool send_piece(const std::string& text, const std::string& piece, PieceKind kind) override {
    const auto m = nlohmann::json::parse(text);
    EXPECT_EQ(m.at("type"), kind == PieceKind::Thinking ? "thinking" : "delta");
    EXPECT_EQ(m.at("text"), piece);
    {
      // Released before send() is called, which locks the same non-recursive mutex. The piece is
      // counted even if send() then refuses it, so pieces() can exceed the number of messages
      // kept.
      std::lock_guard lock(mu_);
      ++pieces_;
    }
    return send(text);
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // How many messages came as words.
  std::size_t pieces() const {
    std::lock_guard lock(mu_);
    return pieces_;
  }
  std::size_t refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }
  // `n` is the total since the channel was created, not the number of new messages. After "routed"
  // and one delta, wait_for(2) returns at once; on time-out it returns false.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }
  // The "type" of each message.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& m : messages()) out.push_back(nlohmann::json::parse(m).at("type").get<std::string>());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  std::size_t refused_ = 0;
  std::size_t pieces_ = 0;
};

// Notes the target even when `fail_with` makes the call fail, so a test can check what was
// attempted.
class FakeOpener : public Opener {
 public:
  std::optional<std::string> fail_with;
  base::Status open(const std::string& target) override {
    std::lock_guard lock(mu_);
    opened_.push_back(target);
    if (fail_with) return base::Error(*fail_with);
    return base::ok();
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_shared<ScriptedModel>(
        std::vector<providers::ModelInfo>{model_info("big"), model_info("mid")});
    engine::EngineOptions opts;
    // Only "p" becomes the scripted model. Any other id goes through the real factory, which is
    // how a test can add a connection to a local server of its own.
    opts.build_provider = [this](const store::ProviderConfig& c) -> providers::SharedProvider {
      if (c.id() == "p") return model_;
      return providers::build_provider(c);
    };
    opts.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
    opts.local_ollama_url = "http://127.0.0.1:9";  // nothing listens there
    opts.agents_dir = dir_.path() / "Agents";
    opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
    // Read once here, so a derived fixture must change `listing_wait_` in its constructor, which
    // runs before SetUp.
    opts.listing_wait = listing_wait_;
    secrets_ = std::make_shared<base::MemorySecretStore>();
    auto engine = engine::Engine::open(dir_.path() / "data", std::nullopt, secrets_, opts);
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    auto state = std::make_shared<AppState>();
    state->engine = std::move(engine).take_value();
    state->opener = opener_;
    state->local.ollama_url = "http://127.0.0.1:9";
    state->local.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
    state_ = state;
    dispatcher_ = std::make_unique<CommandDispatcher>(state);

    store::ProviderConfig cfg;
    cfg.config = store::ProviderConfig::OpenAiCompat{"p", "P", "http://127.0.0.1:9", std::nullopt};
    ASSERT_TRUE(engine_().add_provider(cfg).ok());
    tester_ = store::default_agent();
    tester_.id = "a1";
    tester_.name = "Tester";
    tester_.tools = {"files"};
    tester_.created_at = 5;
    // The agent is saved first because the chat names it by its id "a1"; if that save fails, the
    // chat is not attempted.
    ASSERT_TRUE(engine_().with_store(
        [&](store::Store& s) { return s.save_agent(tester_).ok() && s.create_chat("c1", "New task", "a1").ok(); }));
  }

  void TearDown() override {
    EXPECT_TRUE(state_->threads->wait_idle(std::chrono::seconds(20))) << "stream threads still running";
    // Reset by hand because `channels_` and its mutex are declared after `dispatcher_` and would
    // be destroyed before it, while the contexts given to commands look channels up in them.
    dispatcher_.reset();
  }

  engine::Engine& engine_() { return *state_->engine; }

  // Created by whoever asks first, the test or the command, and both then share it. The page is
  // part of the key, so "__CHANNEL__:101" on pages 1 and 2 means two separate channels.
  std::shared_ptr<FakeChannel> channel(std::uint64_t page, std::uint32_t id) {
    std::lock_guard lock(channels_mu_);
    auto& c = channels_[{page, id}];
    if (!c) c = std::make_shared<FakeChannel>();
    return c;
  }

  // "ok:<json>" or "err:<text>".
  std::string call(const std::string& name, nlohmann::json args = nlohmann::json::object(), std::uint64_t page = 1) {
    std::promise<base::Result<std::string>> answer;
    auto got = answer.get_future();
    CallContext ctx{[this, page](std::uint32_t id) -> std::shared_ptr<Channel> { return channel(page, id); },
                    page};
    // Shared so that an answer arriving after the time-out below still finds a live promise.
    // set_value throws the second time, so a command may answer only once.
    auto once = std::make_shared<std::promise<base::Result<std::string>>>(std::move(answer));
    dispatcher_->dispatch(name, args, ctx, [once](base::Result<std::string> r) { once->set_value(std::move(r)); });
    // "timeout" has neither prefix, so it cannot pass for an answer.
    if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "timeout";
    auto r = got.get();
    return r.ok() ? "ok:" + r.value() : "err:" + r.error().to_string();
  }

  // `send` answers while its turn still runs; wait here before checking what was stored or that
  // nothing more arrives.
  bool idle() { return state_->threads->wait_idle(std::chrono::seconds(20)); }

  // Stream 1 of page 1 ("first") and stream 1 of page 2 ("second") in chat
  // c1, each held by the model after its first piece.
  void one_held_stream_on_each_of_two_pages() {
    // Both replies wait in the queue of "big" and are taken in order. Waiting for two messages
    // after each send (routed, then the delta) makes sure page 1 has taken "one" before page 2
    // asks.
    model_->script("big", Scripted{{StreamEvent::delta("one")}, true});
    model_->script("big", Scripted{{StreamEvent::delta("two")}, true});
    const nlohmann::json big = {{"provider_id", "p"}, {"model", "big"}};
    for (std::uint64_t page : {1, 2}) {
      nlohmann::json args = {{"streamId", 1},   {"chatId", "c1"},        {"content", page == 1 ? "first" : "second"},
                             {"images", nlohmann::json::array()}, {"files", nlohmann::json::array()},
                             {"pinned", big},   {"onEvent", "__CHANNEL__:101"}};
      ASSERT_EQ(call("send", args, page), "ok:null");
      ASSERT_TRUE(channel(page, 101)->wait_for(2));
    }
  }

  std::vector<store::StoredMessage> messages(const std::string& chat = "c1") {
    return engine_().with_store([&](store::Store& s) { return *s.list_messages(chat); });
  }

  plexa::testing::TempDir dir_;
  store::Agent tester_;
  // How long `connections` waits for a connection before answering it pending.
  std::chrono::milliseconds listing_wait_{500};
  std::shared_ptr<ScriptedModel> model_;
  std::shared_ptr<base::MemorySecretStore> secrets_;
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  std::shared_ptr<AppState> state_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  std::mutex channels_mu_;
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::shared_ptr<FakeChannel>> channels_;
};

// `connections` held for as long as its slowest connection takes, as a
// command that waits on a peer is.
class HeldCommandsTest : public CommandsTest {
 protected:
  HeldCommandsTest() { listing_wait_ = std::chrono::seconds(60); }
};

}  // namespace plexa::commands::test
