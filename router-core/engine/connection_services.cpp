/*
 * These free functions hold no state of their own: each call reads or edits the Engine it is
 * given. The listing joins one probe of the connections with copies of the settings and recent
 * failures, and reduces each stored key to a yes or no. The rescan collects candidates first, then
 * edits the list under the engine's lock, then saves. Search keys share the secret store with
 * connection keys and are told apart by a name prefix.
 */
#include "engine/connection_services.hpp"

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"
#include "engine/web_group.hpp"
#include "providers/cli_agent.hpp"
#include "providers/ollama.hpp"
#include "router/classifier.hpp"

namespace plexa::engine {

std::optional<std::string> connection_note(const store::ProviderConfig& config) {
  // Every command-line agent returns inside this branch: Codex and OpenCode both fall through to
  // the sandbox text.
  if (const auto* cli = config.get<store::ProviderConfig::CliAgent>()) {
    if (cli->agent == store::CliAgentKind::ClaudeCode)
      return "Its own tools and MCP servers are off; it uses your agents' Plexa tools, with the usual approvals.";
    return "Runs in an empty sandbox folder. This CLI can't fully disable its own tools.";
  }
  if (config.kind() == store::ProviderKind::Tenvo) return "Tenvo deployment";
  return std::nullopt;
}

base::Result<std::vector<providers::ConnectionEntry>> connections(Engine& engine, std::stop_token stop) {
  // Settings and failures are copied before the probe, so a switch flipped while it runs shows up
  // in the next call.
  const store::Settings settings = engine.settings();
  const auto failures = engine.recent_failures();
  // Probes every connection at once and refreshes the catalogue with what
  // they listed; one that has not answered comes back pending.
  std::vector<ConnectionProbe> probes = PLEXA_TRY(engine.probe_connections(stop));
  std::vector<providers::ConnectionEntry> out;
  out.reserve(probes.size());
  for (auto& probe : probes) {
    providers::ConnectionEntry entry;
    const std::string& id = probe.config.id();
    entry.note = connection_note(probe.config);
    entry.has_secret = engine.secrets()->get(id).has_value();
    entry.enabled = settings.disabled_providers.count(id) == 0;
    // Only the half without the key goes into the entry.
    entry.config = probe.config.split_secret().first;
    entry.kind = probe.kind;
    entry.label = probe.label;
    entry.status = probe.status;
    entry.pending = probe.pending;
    for (const auto& m : probe.models) {
      store::ModelRef ref{m.provider_id, m.model};
      // A failure is attached while the engine still remembers it; recent_failures drops older
      // ones.
      auto failed = failures.find(ref.key());
      entry.models.push_back(providers::ModelEntry::from(
          m, settings.is_enabled(ref), failed == failures.end() ? std::nullopt : std::optional(failed->second)));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

base::Status remove_provider(Engine& engine, const std::string& id) { return engine.remove_provider(id); }

base::Result<std::size_t> rescan(Engine& engine, const LocalSources& sources) {
  std::vector<store::ProviderConfig> candidates;
  {
    providers::OllamaProvider probe("ollama-local", "Ollama (this machine)", sources.ollama_url);
    if (probe.status().online) {
      store::ProviderConfig cfg;
      cfg.config = store::ProviderConfig::Ollama{"ollama-local", "Ollama (this machine)", sources.ollama_url};
      candidates.push_back(std::move(cfg));
    }
  }
  // An empty function means the PATH search; a function that returns an empty list means no
  // agents.
  auto agents = sources.detect_agents ? sources.detect_agents() : providers::cli_agent::detect_installed();
  for (auto& a : agents) candidates.push_back(std::move(a));

  // The probe and the PATH search above hold no lock; the list is edited in
  // place so that a connection added or removed meanwhile stays so.
  std::size_t added = 0;
  engine.update_configs([&](std::vector<store::ProviderConfig>& list) {
    for (auto& c : candidates) {
      // The id alone decides. Candidates join the list being searched, so two with one new id add
      // a single entry and count as 1.
      bool known = std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.id() == c.id(); });
      if (known) continue;
      list.push_back(std::move(c));
      ++added;
    }
    return added > 0;
  });
  // The save takes the list's lock itself, so it must stay outside the callback, which runs with
  // that lock held.
  PLEXA_TRY(engine.save_providers());
  return added;
}

std::string search_secret_name(store::SearchProvider provider) {
  // Brave gives "search:brave". add_provider refuses ids that start with this prefix, so no
  // connection added there can share the name.
  return "search:" + std::string(store::name(provider));
}

base::Status set_search_key(Engine& engine, store::SearchProvider provider, const std::optional<std::string>& key) {
  const std::string name = search_secret_name(provider);
  // The view points into the caller's string. No key and a key of blanks both end up empty and go
  // to the removal.
  std::string_view trimmed = key ? base::utf8::trim(*key) : std::string_view();
  if (!trimmed.empty()) return engine.secrets()->set(name, trimmed);
  return engine.secrets()->remove(name);
}

std::vector<std::string> search_providers_with_key(Engine& engine) {
  std::vector<std::string> out;
  for (auto p : {store::SearchProvider::Ollama, store::SearchProvider::Tavily, store::SearchProvider::Brave})
    if (has_search_key(engine, p)) out.emplace_back(store::name(p));
  return out;
}

std::vector<std::string> search_chain(Engine& engine) {
  std::vector<std::string> labels;
  for (const auto& backend : engine.search_backends(engine.settings())) labels.emplace_back(backend.label());
  return labels;
}

std::vector<std::string> classifier_names(Engine& engine) {
  // The first request for the router may load the classifiers, so this call can take a while.
  auto router = engine.router();
  return router ? router::classifier_names(*router) : std::vector<std::string>{};
}

}  // namespace plexa::engine
