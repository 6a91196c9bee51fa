// Races of the connection edits and the model catalogue through the real
// engine calls: every edit that answered success stays, in memory, in kv
// "providers" and in the live provider map; no key outlives its connection;
// no listing brings back a connection that a save removed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "engine/connection_services.hpp"
#include "testing/fake_provider.hpp"
#include "testing/temp_dir.hpp"

namespace plexa::engine {
namespace {

// The model name is the same everywhere, so only provider_id tells which connection a catalogue
// entry came from.
providers::ModelInfo model_of(const std::string& provider) {
  providers::ModelInfo m;
  m.provider_id = provider;
  m.model = "m";
  m.display_name = provider + " m";
  return m;
}

// Lists its models only when the test lets it, so a save can be made to land
// in the middle of a listing.
class GatedProvider final : public plexa::testing::FakeModelProvider {
 public:
  explicit GatedProvider(const std::string& id) : FakeModelProvider(id, id, {model_of(id)}) {}
  // Reports that a listing has begun, then holds it until open() is called. The stop token is not
  // watched while it waits, so a test that starts a listing must open the gate. The lock is
  // released before the base class builds the answer.
  base::Result<std::vector<providers::ModelInfo>> list_models(std::stop_token stop) const override {
    std::unique_lock lock(mu_);
    ++listing_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    lock.unlock();
    return FakeModelProvider::list_models(stop);
  }
  base::Status chat(const std::string&, providers::ChatRequest, providers::EventSender, std::stop_token) const override {
    return base::ok();
  }
  // The count never goes down, so this returns at once when the listing began before the call and
  // no wake-up can be missed.
  void wait_listing() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return listing_ > 0; });
  }
  void open() const {
    std::lock_guard lock(mu_);
    // The gate stays open from here on; later listings pass straight through.
    open_ = true;
    cv_.notify_all();
  }

 private:
  // The state is mutable because list_models is const, and so are the calls that steer it.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int listing_ = 0;
  mutable bool open_ = false;
};

// Lists its one model without waiting, for tests where the threads alone make the race.
class PlainProvider final : public plexa::testing::FakeModelProvider {
 public:
  explicit PlainProvider(const std::string& id) : FakeModelProvider(id, id, {model_of(id)}) {}
  base::Status chat(const std::string&, providers::ChatRequest, providers::EventSender, std::stop_token) const override {
    return base::ok();
  }
};

// The address is only stored: the fixture builds fake providers, so nothing connects to it.
// Without a key, add_provider writes no secret for the id.
store::ProviderConfig open_ai(const std::string& id, std::optional<std::string> key) {
  store::ProviderConfig cfg;
  cfg.config = store::ProviderConfig::OpenAiCompat{id, id, "http://127.0.0.1:9", std::move(key)};
  return cfg;
}

store::ProviderConfig agent_record(const std::string& id) {
  store::ProviderConfig cfg;
  cfg.config = store::ProviderConfig::CliAgent{id, id, store::CliAgentKind::Codex, "/bin/true"};
  return cfg;
}

class ConnectionStress : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets_ = std::make_shared<base::MemorySecretStore>();
    EngineOptions opts;
    // Runs for every connection at each save and reads gated_ at that moment, so a test must set
    // gated_ before it adds the connection with that id.
    opts.build_provider = [this](const store::ProviderConfig& c) -> providers::SharedProvider {
      if (gated_ && c.id() == gated_->id()) return gated_;
      return std::make_shared<PlainProvider>(c.id());
    };
    opts.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
    opts.local_ollama_url = "http://127.0.0.1:9";  // nothing listens there
    opts.agents_dir = dir_.path() / "Agents";
    opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
    auto engine = Engine::open(dir_.path() / "data", std::nullopt, secrets_, opts);
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    engine_ = std::move(engine).take_value();
  }

  std::set<std::string> listed() const {
    std::set<std::string> ids;
    for (const auto& c : engine_->configs()) ids.insert(c.id());
    return ids;
  }
  // Reads the stored record itself and not the engine's copy, so a save that wrote an older list
  // would show. A record that is absent gives an empty set.
  std::set<std::string> saved() {
    std::set<std::string> ids;
    auto got = engine_->with_store(
        [](store::Store& s) { return s.get_json<std::vector<store::ProviderConfig>>("providers"); });
    EXPECT_TRUE(got.ok());
    if (got.ok() && got.value())
      for (const auto& c : *got.value()) ids.insert(c.id());
    return ids;
  }
  // Asks without a pinned model, so the answer covers the providers in the live map and may start
  // a listing for them.
  std::set<std::string> catalogue_providers() {
    std::set<std::string> ids;
    for (const auto& m : engine_->candidates(std::nullopt)) ids.insert(m.provider_id);
    return ids;
  }

  // Members are destroyed in reverse order: the engine reference goes first, before the providers,
  // the secrets and the folder it works in.
  plexa::testing::TempDir dir_;
  std::shared_ptr<base::MemorySecretStore> secrets_;
  std::shared_ptr<GatedProvider> gated_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(ConnectionStress, AddRemoveAndRescanLoseNothingAndOrphanNoKey) {
  constexpr int kRounds = 40;
  // Each round: one add racing three removals of other connections and a
  // rescan that finds one new agent, all through the real calls.
  std::set<std::string> kept, gone;
  // All 120 connections exist before the first race, so every removal has a record and a key to
  // delete.
  for (int r = 0; r < kRounds; ++r)
    for (int i = 0; i < 3; ++i) {
      std::string id = "gone-" + std::to_string(r) + "-" + std::to_string(i);
      ASSERT_TRUE(engine_->add_provider(open_ai(id, "k-" + id)).ok());
      gone.insert(id);
    }
  for (int r = 0; r < kRounds; ++r) {
    const std::string add_id = "keep-" + std::to_string(r);
    const std::string agent_id = "cli-" + std::to_string(r);
    LocalSources sources;
    sources.ollama_url = "http://127.0.0.1:9";
    sources.detect_agents = [agent_id] { return std::vector<store::ProviderConfig>{agent_record(agent_id)}; };
    // The five tasks spin on this flag so that their edits start as close together as possible. It
    // is declared before the futures, whose destructors wait for their tasks, so it outlives every
    // task that reads it.
    std::atomic<bool> go{false};
    auto when_go = [&] {
      while (!go.load()) std::this_thread::yield();
    };
    std::vector<std::future<base::Status>> removals;
    // The index is captured by value because the loop moves on while the task runs.
    for (int i = 0; i < 3; ++i)
      removals.push_back(std::async(std::launch::async, [&, i] {
        when_go();
        return engine_->remove_provider("gone-" + std::to_string(r) + "-" + std::to_string(i));
      }));
    auto add = std::async(std::launch::async, [&] {
      when_go();
      return engine_->add_provider(open_ai(add_id, "k-" + add_id));
    });
    auto scan = std::async(std::launch::async, [&] {
      when_go();
      return rescan(*engine_, sources);
    });
    go = true;
    for (auto& f : removals) ASSERT_TRUE(f.get().ok());
    ASSERT_TRUE(add.get().ok());
    auto added = scan.get();
    ASSERT_TRUE(added.ok());
    // The agent's id is new in each round and no Ollama answers, so exactly one is added whatever
    // the other edits do.
    EXPECT_EQ(*added, 1u);
    kept.insert(add_id);
    kept.insert(agent_id);
  }

  // After 40 rounds this is 80 ids: one "keep-" and one "cli-" from each.
  const std::set<std::string> in_memory = listed(), in_store = saved();
  EXPECT_EQ(in_memory, kept);
  EXPECT_EQ(in_store, kept) << "the saved list is the one the last edit made";
  for (const auto& id : kept) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(engine_->lookup_provider(id).has_value()) << "the live map serves every connection";
    // Only the "keep-" connections were given a key; the agents have none to check.
    if (id.rfind("keep-", 0) == 0) {
      EXPECT_EQ(secrets_->get(id), "k-" + id);
    }
  }
  for (const auto& id : gone) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(secrets_->get(id).has_value()) << "a removed connection's key is gone";
    EXPECT_FALSE(engine_->lookup_provider(id).has_value());
  }
  // 160 keys were stored and 120 removed with their connections, which leaves 40. A count catches
  // a stray key under any name.
  EXPECT_EQ(secrets_->size(), static_cast<std::size_t>(kRounds)) << "no key without its connection";
}

TEST_F(ConnectionStress, AddAndRemoveOfOneIdKeepKeyAndRecordTogether) {
  // Whichever wins, the connection and its key are both there or both gone.
  for (int r = 0; r < 60; ++r) {
    SCOPED_TRACE(r);
    const std::string id = "same";
    // Odd rounds start with the connection in place, so the add replaces a record and key; even
    // rounds start from nothing.
    if (r % 2) {
      ASSERT_TRUE(engine_->add_provider(open_ai(id, "old")).ok());
    }
    std::atomic<bool> go{false};
    auto add = std::async(std::launch::async, [&] {
      while (!go.load()) std::this_thread::yield();
      return engine_->add_provider(open_ai(id, "new"));
    });
    auto remove = std::async(std::launch::async, [&] {
      while (!go.load()) std::this_thread::yield();
      return engine_->remove_provider(id);
    });
    go = true;
    ASSERT_TRUE(add.get().ok());
    ASSERT_TRUE(remove.get().ok());
    // Add then remove leaves nothing; remove then add leaves the connection. The list in memory
    // says which order happened, and the stored list, the live map and the key must agree with it.
    const bool present = listed().count(id) > 0;
    EXPECT_EQ(saved().count(id) > 0, present);
    EXPECT_EQ(engine_->lookup_provider(id).has_value(), present);
    if (present) {
      // "old" here would mean the record of one edit was paired with the key of another.
      EXPECT_EQ(secrets_->get(id), "new");
    } else {
      EXPECT_FALSE(secrets_->get(id).has_value());
    }
    // Clears the id for the next round; removing one that is already gone also succeeds.
    ASSERT_TRUE(engine_->remove_provider(id).ok());
  }
}

TEST_F(ConnectionStress, AProbeThatASaveOvertookDoesNotBringTheConnectionBack) {
  // Set before the add, whose save builds the provider map.
  gated_ = std::make_shared<GatedProvider>("old");
  ASSERT_TRUE(engine_->add_provider(open_ai("old", std::nullopt)).ok());
  ASSERT_TRUE(engine_->add_provider(open_ai("other", std::nullopt)).ok());

  // The `connections` listing is under way when the connection is removed.
  auto probe = std::async(std::launch::async, [&] { return connections(*engine_); });
  // Once the listing has begun, the probe has already copied the connection list with "old" in it.
  // Without this wait the removal could come first and nothing would be overtaken.
  gated_->wait_listing();
  ASSERT_TRUE(engine_->remove_provider("old").ok());
  gated_->open();
  auto entries = probe.get();
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), 2u) << "the answer itself shows what was listed when it began";

  // The removal's save reset the catalogue, so the late listing belongs to an earlier generation
  // and must not be kept.
  EXPECT_EQ(catalogue_providers(), (std::set<std::string>{"other"}))
      << "the catalogue offers no model of a removed connection";
}

TEST_F(ConnectionStress, ProbesAndCandidatesRacingSavesNeverOfferARemovedConnection) {
  for (int r = 0; r < 30; ++r) {
    SCOPED_TRACE(r);
    // A fresh id each round, so a model found at the end can only come from this round's race.
    const std::string id = "c" + std::to_string(r);
    ASSERT_TRUE(engine_->add_provider(open_ai(id, std::nullopt)).ok());
    std::atomic<bool> go{false};
    // The results of both readers are dropped: during the race they may rightly show the
    // connection or not. Only the state after all three have finished is checked.
    auto probe = std::async(std::launch::async, [&] {
      while (!go.load()) std::this_thread::yield();
      (void)connections(*engine_);
    });
    auto route = std::async(std::launch::async, [&] {
      while (!go.load()) std::this_thread::yield();
      (void)engine_->candidates(std::nullopt);
    });
    auto remove = std::async(std::launch::async, [&] {
      while (!go.load()) std::this_thread::yield();
      return engine_->remove_provider(id);
    });
    go = true;
    probe.get();
    route.get();
    ASSERT_TRUE(remove.get().ok());
    // The removal has answered by now, so neither reader may have left the connection's models in
    // the catalogue.
    EXPECT_EQ(catalogue_providers().count(id), 0u);
  }
}

}  // namespace
}  // namespace plexa::engine
