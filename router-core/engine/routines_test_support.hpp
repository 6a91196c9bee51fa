#pragma once
// An engine on a real database in a temp folder, with one connection "p"
// whose model "big" answers from a queue of scripted replies. A reply may hold
// back until the test lets it go, so a test can act while a turn is running.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "store/routine.hpp"
#include "testing/fake_provider.hpp"
#include "testing/temp_dir.hpp"

namespace plexa::engine::testing {

// A latch the test opens; the reply that waits on it tells when it started.
struct Hold {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

struct ScriptedReply {
  std::vector<store::StreamEvent> events;
  std::optional<std::string> error = std::nullopt;
  std::shared_ptr<Hold> hold = nullptr;
};

// The one model "big" (70B, with tools).
inline providers::ModelInfo big_model() {
  providers::ModelInfo m;
  m.provider_id = "p";
  m.model = "big";
  m.display_name = "big";
  m.caps.tools = true;
  m.params_b = 70.0f;
  return m;
}

class QueueProvider : public plexa::testing::FakeModelProvider {
 public:
  QueueProvider() : FakeModelProvider("p", "P", {big_model()}) {}

  void push(ScriptedReply reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  std::size_t requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  base::Status chat(const std::string&, providers::ChatRequest, providers::EventSender events,
                    std::stop_token stop) const override {
    ScriptedReply reply;
    {
      std::lock_guard lock(mu_);
      ++requests_;
      if (replies_.empty()) return base::Error("model offline");
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
    if (reply.hold) {
      reply.hold->entered.set_value();
      reply.hold->released.wait();
    }
    for (auto& ev : reply.events)
      if (!events.send(std::move(ev), stop)) return base::ok();
    if (reply.error) return base::Error(*reply.error);
    return base::ok();
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<ScriptedReply> replies_;
  mutable std::size_t requests_ = 0;
};

// Sets TZ for the test and puts the old value back.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

class RoutineEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<QueueProvider>();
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
    agent.name = "Scout";
    agent.tools = {"files", "routines"};
    agent.model = store::ModelRef{"p", "big"};
    ASSERT_TRUE(engine_->with_store([&](store::Store& s) { return s.save_agent(agent); }).ok());
    store::Settings st;
    st.approval_mode = store::ApprovalMode::AskChanges;
    ASSERT_TRUE(engine_->update_settings(st).ok());
  }

  // Writes the routine as given, bypassing the checks of save_routine.
  void put(const store::Routine& r) {
    ASSERT_TRUE(engine_->with_store([&](store::Store& s) { return s.save_routine(r); }).ok());
  }
  std::optional<store::Routine> stored(const std::string& id) {
    return engine_->with_store([&](store::Store& s) { return s.get_routine(id).value(); });
  }
  std::vector<store::StoredMessage> messages(const std::string& chat_id) {
    return engine_->with_store([&](store::Store& s) { return s.list_messages(chat_id).value(); });
  }

  static store::Routine routine(std::string id, store::Schedule schedule, std::int64_t created_at = 0) {
    store::Routine r;
    r.id = std::move(id);
    r.agent_id = "a1";
    r.name = "Morning briefing";
    r.prompt = "Summarise the news";
    r.schedule = std::move(schedule);
    r.created_at = created_at;
    return r;
  }

  plexa::testing::TempDir dir_;
  std::shared_ptr<QueueProvider> provider_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace plexa::engine::testing
