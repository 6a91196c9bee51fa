#include "engine/engine.hpp"

#include <condition_variable>
#include <future>
#include <system_error>
#include <thread>

#include "base/trace.hpp"
#include "base/utf8.hpp"
#include "engine/agent_folders.hpp"
#include "providers/cli_agent.hpp"
#include "providers/factory.hpp"
#include "providers/ollama.hpp"
#include "router/tarsi/classifier.hpp"
#include "tools/office/read/office_reader.hpp"

namespace fs = std::filesystem;

namespace plexa::engine {

Engine::Engine(store::Store store, std::shared_ptr<base::SecretStore> secrets, Options options)
    : options_(std::move(options)), store_(std::move(store)), secrets_(std::move(secrets)) {
  // read_file sits below the office library and reaches its reader this way.
  tools::office::read::install_office_reader();
}

base::Result<std::shared_ptr<Engine>> Engine::open(const fs::path& data_dir, const std::optional<fs::path>& model_dir,
                                                   std::shared_ptr<base::SecretStore> secrets, Options options) {
  if (!options.detect_agents) options.detect_agents = [] { return providers::cli_agent::detect_installed(); };
  if (!options.build_provider) options.build_provider = [](const store::ProviderConfig& c) { return providers::build_provider(c); };
  if (!secrets) secrets = std::make_shared<base::MemorySecretStore>();

  store::Store store = PLEXA_TRY(store::Store::open(data_dir / "router.db"));
  auto stored_settings = PLEXA_TRY(store.get_json<store::Settings>("settings"));
  store::Settings settings = stored_settings.value_or(store::Settings{});

  auto stored = PLEXA_TRY(store.get_json<std::vector<store::ProviderConfig>>("providers"));
  std::vector<store::ProviderConfig> configs;
  if (stored) {
    configs = std::move(*stored);
  } else {
    // First run: the local Ollama server when it answers, then the agents found.
    providers::OllamaProvider probe("ollama-local", "Ollama (this machine)", options.local_ollama_url);
    if (probe.status().online) {
      store::ProviderConfig cfg;
      cfg.config = store::ProviderConfig::Ollama{"ollama-local", "Ollama (this machine)", options.local_ollama_url};
      configs.push_back(std::move(cfg));
    }
    for (auto& agent : options.detect_agents()) configs.push_back(std::move(agent));
    PLEXA_TRY(store.put_json("providers", configs));
  }

  std::shared_ptr<Engine> engine(new Engine(std::move(store), std::move(secrets), std::move(options)));
  engine->settings_ = std::move(settings);
  std::vector<store::ProviderConfig> keyed;
  keyed.reserve(configs.size());
  for (const auto& c : configs) keyed.push_back(c.with_secret(engine->secrets_->get(c.id())));
  engine->configs_ = std::move(configs);

  // The classifier model is loaded when the router is first asked for, not
  // here: start-up does not wait for it, and ONNX Runtime is only brought in
  // once a model folder exists and a classification or the classifier list
  // is wanted.
  if (engine->options_.classifiers) {
    auto router = std::make_shared<router::Router>();
    router->classifiers = *engine->options_.classifiers;
    engine->router_ = std::move(router);
  } else {
    engine->model_dir_ = model_dir;
  }
  engine->providers_ = engine->build_provider_map(keyed);
  engine->agents_dir_ = engine->options_.agents_dir ? *engine->options_.agents_dir : agents_root();
  return engine;
}

std::map<std::string, providers::SharedProvider> Engine::build_provider_map(
    const std::vector<store::ProviderConfig>& keyed) const {
  std::map<std::string, providers::SharedProvider> map;
  for (const auto& c : keyed) map[c.id()] = options_.build_provider(c);  // a later id wins
  return map;
}

store::Settings Engine::settings() const {
  std::shared_lock lock(settings_mu_);
  return settings_;
}

base::Status Engine::update_settings(store::Settings settings) {
  PLEXA_TRY(with_store([&](store::Store& s) { return s.put_json("settings", settings); }));
  std::unique_lock lock(settings_mu_);
  settings_ = std::move(settings);
  return base::ok();
}

std::vector<store::ProviderConfig> Engine::configs() const {
  std::shared_lock lock(configs_mu_);
  return configs_;
}

std::optional<providers::SharedProvider> Engine::lookup_provider(const std::string& id) const {
  std::shared_lock lock(providers_mu_);
  auto it = providers_.find(id);
  if (it == providers_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const router::Router> Engine::router() const {
  // Callers that come while the model loads wait for it, so every route
  // decision sees the classifiers the model folder gives, or, when it does
  // not load, the one warning and none.
  std::call_once(router_loaded_, [this] {
    if (router_) return;
    auto router = std::make_shared<router::Router>();
    router->classifiers = router::tarsi::load_classifiers(model_dir_);
    std::unique_lock lock(router_mu_);
    router_ = std::move(router);
  });
  std::shared_lock lock(router_mu_);
  return router_;
}

fs::path Engine::agent_workspace(const store::Agent& agent) const {
  return engine::agent_workspace(agents_dir_, agent);
}

base::Status Engine::add_provider(store::ProviderConfig config) {
  // A connection's key is stored under its id, so an id that names another
  // secret would let a connection read, send or delete that secret.
  const std::string& id = config.id();
  if (id == "tenvo-account" || id.rfind("search:", 0) == 0 || id.rfind("plugin:", 0) == 0)
    return base::Error("the connection id `" + id + "` is reserved; choose another id");
  auto [stripped, key] = config.split_secret();
  {
    // With a removal of the same id, either the key and the record both
    // stay or both go.
    std::lock_guard edits(connection_edits_mu_);
    if (key) PLEXA_TRY(secrets_->set(stripped.id(), *key));
    std::unique_lock lock(configs_mu_);
    std::erase_if(configs_, [&id](const store::ProviderConfig& c) { return c.id() == id; });
    configs_.push_back(std::move(stripped));
    ++configs_version_;
  }
  return save_providers();
}

base::Status Engine::remove_provider(const std::string& id) {
  {
    std::lock_guard edits(connection_edits_mu_);
    {
      std::unique_lock lock(configs_mu_);
      std::erase_if(configs_, [&](const store::ProviderConfig& c) { return c.id() == id; });
      ++configs_version_;
    }
    (void)secrets_->remove(id);  // a key that cannot be deleted does not keep the connection
  }
  return save_providers();
}

base::Status Engine::replace_configs(std::vector<store::ProviderConfig> configs) {
  {
    std::unique_lock lock(configs_mu_);
    configs_ = std::move(configs);
    ++configs_version_;
  }
  return save_providers();
}

bool Engine::update_configs(const std::function<bool(std::vector<store::ProviderConfig>&)>& fn) {
  std::unique_lock lock(configs_mu_);
  const bool changed = fn(configs_);
  ++configs_version_;  // also unchanged: the save that follows still writes
  return changed;
}

base::Status Engine::save_providers() {
  std::vector<store::ProviderConfig> list;
  std::uint64_t version = 0;
  {
    std::shared_lock lock(configs_mu_);
    list = configs_;
    version = configs_version_;
  }
  // Two saves may copy in one order and write in the other; the older copy
  // lacks the newer edit, so it must not be the one that stays.
  PLEXA_TRY(with_store([&](store::Store& s) -> base::Status {
    if (version < saved_version_) return base::ok();
    PLEXA_TRY(s.put_json("providers", list));
    saved_version_ = version;
    return base::ok();
  }));
  std::vector<store::ProviderConfig> keyed;
  keyed.reserve(list.size());
  for (const auto& c : list) keyed.push_back(c.with_secret(secrets_->get(c.id())));
  auto map = build_provider_map(keyed);
  {
    std::unique_lock lock(providers_mu_);
    if (version >= providers_version_) {
      providers_ = std::move(map);
      providers_version_ = version;
    }
  }
  std::unique_lock lock(models_mu_);
  models_fetched_at_.reset();
  models_.clear();
  ++models_generation_;
  return base::ok();
}

std::map<std::string, std::string> Engine::recent_failures() {
  std::unique_lock lock(failures_mu_);
  auto now = options_.now();
  std::erase_if(failures_, [&](const auto& entry) { return now - entry.second.second.at >= kFailureMemory; });
  std::map<std::string, std::string> out;
  for (const auto& [key, entry] : failures_) out[key] = entry.second.error;
  return out;
}

namespace {

// One listing of several connections at once. Each connection is listed on
// a thread of its own that owns what it needs, so a turn that is stopped
// leaves at once, and the listings it stopped end on their own.
struct ParallelListing {
  std::mutex mu;
  std::condition_variable_any cv;
  std::size_t left = 0;
  std::vector<std::optional<base::Result<std::vector<providers::ModelInfo>>>> results;
};

// Starts `fn` on a detached thread, or runs it here when no thread can be
// had.
template <class Fn>
void beside(Fn fn) {
  try {
    std::thread(fn).detach();
  } catch (const std::system_error&) {
    fn();
  }
}

// Puts `models` of connection `id` where that connection's models stand
// in a list grouped by connection id in id order.
void replace_connection_models(std::vector<providers::ModelInfo>& list, const std::string& id,
                               std::vector<providers::ModelInfo> models) {
  std::erase_if(list, [&](const providers::ModelInfo& m) { return m.provider_id == id; });
  auto at = std::find_if(list.begin(), list.end(), [&](const providers::ModelInfo& m) { return m.provider_id > id; });
  list.insert(at, std::make_move_iterator(models.begin()), std::make_move_iterator(models.end()));
}

}  // namespace

Engine::~Engine() { background_stop_.request_stop(); }

std::vector<providers::ModelInfo> Engine::candidates(const std::optional<store::ModelRef>& pinned,
                                                     std::stop_token stop) {
  auto failures = recent_failures();
  std::vector<providers::ModelInfo> list;
  bool fresh = false;
  std::optional<std::vector<providers::ModelInfo>> earlier;  // taken since the connections last changed
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(models_mu_);
    generation = models_generation_;
    if (models_fetched_at_) {
      if (options_.now() - *models_fetched_at_ < kCatalogueMaxAge) {
        list = models_;
        fresh = true;
      } else {
        earlier = models_;
      }
    }
  }
  if (!fresh) list = list_catalogue(generation, std::move(earlier), stop);
  std::erase_if(list, [&](const providers::ModelInfo& m) {
    if (pinned && m.provider_id == pinned->provider_id && m.model == pinned->model) return false;
    return failures.count(m.provider_id + "/" + m.model) > 0;
  });
  return list;
}

std::vector<providers::ModelInfo> Engine::list_catalogue(std::uint64_t generation,
                                                         std::optional<std::vector<providers::ModelInfo>> earlier,
                                                         std::stop_token stop) {
  // The providers lock is held only for the copy: a change of the
  // connections never waits for a listing, and the generation keeps a
  // listing that a change overtook out of the catalogue.
  std::vector<providers::SharedProvider> all;
  {
    std::shared_lock lock(providers_mu_);
    for (const auto& [_, p] : providers_) all.push_back(p);
  }
  // A command-line agent lists its models by running a program, which
  // takes seconds; with a list of its own already at hand, the turn takes
  // that and the agent is asked again beside it.
  std::vector<providers::SharedProvider> now, later;
  for (auto& p : all) (earlier && p->kind() == store::ProviderKind::CliAgent ? later : now).push_back(p);

  auto listing = std::make_shared<ParallelListing>();
  listing->left = now.size();
  listing->results.resize(now.size());
  for (std::size_t i = 0; i < now.size(); ++i)
    beside([listing, i, p = now[i], stop] {
      auto result = p->list_models(stop);
      std::lock_guard lock(listing->mu);
      listing->results[i].emplace(std::move(result));
      --listing->left;
      listing->cv.notify_all();
    });
  {
    std::unique_lock lock(listing->mu);
    if (!listing->cv.wait(lock, stop, [&] { return listing->left == 0; })) return {};
  }
  if (stop.stop_requested()) return {};  // what was cut short is not kept

  std::vector<providers::ModelInfo> list;
  std::lock_guard lock(listing->mu);
  for (std::size_t i = 0; i < now.size(); ++i) {
    auto& result = *listing->results[i];
    if (!result.ok()) {
      base::trace::warn("listing models failed: " + result.error().to_string(), {{"provider", now[i]->id()}});
      continue;
    }
    replace_connection_models(list, now[i]->id(), std::move(result).take_value());
  }
  for (const auto& p : later) {
    std::vector<providers::ModelInfo> kept;
    for (const auto& m : *earlier)
      if (m.provider_id == p->id()) kept.push_back(m);
    replace_connection_models(list, p->id(), std::move(kept));
  }
  cache_models(list, generation);
  for (const auto& p : later) refresh_agent_models(p, generation);
  return list;
}

void Engine::refresh_agent_models(providers::SharedProvider provider, std::uint64_t generation) {
  {
    std::unique_lock lock(models_mu_);
    if (!agent_refreshes_.insert(provider->id()).second) return;  // one is under way
  }
  beside([weak = weak_from_this(), provider, generation, stop = background_stop_.get_token()] {
    auto listed = provider->list_models(stop);
    auto self = weak.lock();
    if (!self) return;
    std::unique_lock lock(self->models_mu_);
    self->agent_refreshes_.erase(provider->id());
    if (!listed.ok()) {
      base::trace::warn("listing models failed: " + listed.error().to_string(), {{"provider", provider->id()}});
      return;  // the earlier list stays
    }
    // A change of the connections since this began emptied the catalogue.
    if (generation != self->models_generation_ || !self->models_fetched_at_) return;
    replace_connection_models(self->models_, provider->id(), std::move(listed).take_value());
  });
}

void Engine::cache_models(std::vector<providers::ModelInfo> models, std::uint64_t generation) {
  std::unique_lock lock(models_mu_);
  // A save reset the catalogue after this listing began: what it listed may
  // name a connection that is gone, so the next request lists afresh.
  if (generation != models_generation_) return;
  models_fetched_at_ = options_.now();
  models_ = std::move(models);
}

std::vector<ConnectionProbe> Engine::probe_connections() {
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(models_mu_);
    generation = models_generation_;
  }
  auto list = configs();
  std::map<std::string, providers::SharedProvider> map;
  {
    std::shared_lock lock(providers_mu_);
    map = providers_;
  }
  std::vector<std::future<std::optional<ConnectionProbe>>> steps;
  for (const auto& cfg : list) {
    auto it = map.find(cfg.id());
    if (it == map.end()) {
      steps.push_back(std::async(std::launch::deferred, [] { return std::optional<ConnectionProbe>(); }));
      continue;
    }
    providers::SharedProvider p = it->second;
    steps.push_back(std::async(std::launch::async, [cfg, p]() -> std::optional<ConnectionProbe> {
      ConnectionProbe probe{cfg, p->kind(), p->label(), p->status(), {}};
      if (probe.status.online) {
        auto models = p->list_models();
        if (models.ok()) probe.models = std::move(models).take_value();
      }
      return probe;
    }));
  }
  std::vector<ConnectionProbe> out;
  std::vector<providers::ModelInfo> all;
  for (auto& s : steps) {
    auto probe = s.get();
    if (!probe) continue;
    all.insert(all.end(), probe->models.begin(), probe->models.end());
    out.push_back(std::move(*probe));
  }
  cache_models(std::move(all), generation);
  return out;
}

base::Status Engine::approve(const std::string& call_id, store::Approval decision) {
  // The removal and the answer are one step under the lock: a gate that
  // wakes between them would find neither the entry nor an answer.
  std::lock_guard lock(approvals_mu_);
  auto it = approvals_.find(call_id);
  if (it == approvals_.end()) return base::Error("this approval is no longer pending");
  Pending entry = std::move(it->second);
  approvals_.erase(it);
  if (options_.between_approval_steps) options_.between_approval_steps();
  entry.answer.send(decision);  // a waiter that is gone makes this a no-op
  return base::ok();
}

std::size_t Engine::pending_approvals() const {
  std::lock_guard lock(approvals_mu_);
  return approvals_.size();
}

std::string Engine::claim_call_id(const std::string& id, std::uint64_t turn) {
  std::lock_guard lock(approvals_mu_);
  std::string candidate = id;
  for (int n = 2;; ++n) {
    auto it = call_owner_.find(candidate);
    if (it == call_owner_.end()) {
      call_owner_[candidate] = turn;
      return candidate;
    }
    if (it->second == turn) return candidate;  // the same turn reusing its own id
    candidate = id + "~" + std::to_string(n);
  }
}

void Engine::release_call_ids(std::uint64_t turn) {
  std::lock_guard lock(approvals_mu_);
  std::erase_if(call_owner_, [&](const auto& e) { return e.second == turn; });
}

std::optional<std::string> no_tool_model_notice(bool none_usable) {
  if (!none_usable) return std::nullopt;
  return "No enabled model supports tools, so this reply is chat only. Switch on a tool-capable model in "
         "Connections.";
}

std::optional<std::string> cannot_use_tools_notice(const providers::ModelInfo* pinned) {
  if (!pinned) return std::nullopt;
  return pinned->display_name + " can't use tools, so this reply is chat only.";
}

}  // namespace plexa::engine
