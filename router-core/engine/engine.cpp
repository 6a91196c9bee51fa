#include "engine/engine.hpp"


#include "base/trace.hpp"
#include "base/utf8.hpp"
#include "engine/agent_folders.hpp"
#include "engine/routines.hpp"
#include "providers/cli_agent.hpp"
#include "providers/factory.hpp"
#include "providers/ollama.hpp"
#include "router/tarsi/classifier.hpp"
#include "tools/office/read/office_reader.hpp"

namespace fs = std::filesystem;

namespace plexa::engine {

Engine::Engine(store::Store store, std::shared_ptr<base::SecretStore> secrets, Options options)
    : options_(std::move(options)),
      store_(std::move(store)),
      catalogue_(options_.now, kCatalogueMaxAge, options_.listing_wait),
      routine_runs_(std::make_shared<RoutineRuns>()),
      secrets_(std::move(secrets)) {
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
  catalogue_.reset();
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

Engine::~Engine() { shutdown_.request_stop(); }

std::vector<providers::ModelInfo> Engine::candidates(const std::optional<store::ModelRef>& pinned,
                                                     std::stop_token stop) {
  auto failures = recent_failures();
  // The generation is read before the copy, so a listing of provider
  // objects that a save replaced meanwhile is never kept.
  const std::uint64_t generation = catalogue_.generation();
  std::map<std::string, providers::SharedProvider> map;
  {
    std::shared_lock lock(providers_mu_);
    map = providers_;
  }
  std::optional<std::string> pinned_provider;
  if (pinned) pinned_provider = pinned->provider_id;
  std::vector<providers::ModelInfo> list = catalogue_.models(generation, map, pinned_provider, stop);
  std::erase_if(list, [&](const providers::ModelInfo& m) {
    if (pinned && m.provider_id == pinned->provider_id && m.model == pinned->model) return false;
    return failures.count(m.provider_id + "/" + m.model) > 0;
  });
  return list;
}

Engine::ShutdownReport Engine::shutdown(Clock::time_point deadline) {
  shutdown_.request_stop();
  (void)catalogue_.close(Clock::now());  // stop first, wait below: a run may be listing
  ShutdownReport report;
  report.routine_runs = stop_routine_runs(*this, deadline);
  report.listings = catalogue_.close(deadline);
  return report;
}

base::Result<std::vector<ConnectionProbe>> Engine::probe_connections(std::stop_token stop) {
  const std::uint64_t generation = catalogue_.generation();
  auto list = configs();
  std::map<std::string, providers::SharedProvider> map;
  {
    std::shared_lock lock(providers_mu_);
    map = providers_;
  }
  std::vector<ConnectionProbe> out;
  std::vector<providers::SharedProvider> asked;
  for (const auto& cfg : list) {
    auto it = map.find(cfg.id());
    if (it == map.end()) continue;
    out.push_back(ConnectionProbe{cfg, it->second->kind(), it->second->label(), {}, {}});
    asked.push_back(it->second);
  }
  auto probes = PLEXA_TRY(catalogue_.probe(generation, asked, stop));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].status = std::move(probes[i].status);
    out[i].models = std::move(probes[i].models);
    out[i].pending = probes[i].pending;
  }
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
