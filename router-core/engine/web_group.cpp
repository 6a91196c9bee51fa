/*
 * Builds the ordered list of search backends for one turn. The provider chosen in the settings
 * leads, then come the Ollama connections that are not disabled, then the other providers that are
 * set up, then two backends that need no setup. backend_for turns a provider into a backend or
 * nullopt, and search_backends calls it once for the choice and again for a fixed list. The
 * repeats this creates are removed last.
 */
#include "engine/web_group.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "engine/connection_services.hpp"

namespace plexa::engine {

using tools::web::SearchBackend;

std::optional<SearchBackend> backend_for(const Engine& engine, const store::Settings& settings,
                                         store::SearchProvider provider) {
  using SP = store::SearchProvider;
  // Lazy, so Auto and Searxng never touch the secret store.
  auto key = [&]() { return engine.secrets()->get(search_secret_name(provider)); };
  switch (provider) {
    case SP::Auto:
      return std::nullopt;
    case SP::Ollama:
      if (auto k = key()) return SearchBackend{tools::web::OllamaCloud{*k}};
      return std::nullopt;
    case SP::Tavily:
      if (auto k = key()) return SearchBackend{tools::web::Tavily{*k}};
      return std::nullopt;
    case SP::Brave:
      if (auto k = key()) return SearchBackend{tools::web::Brave{*k}};
      return std::nullopt;
    case SP::Searxng:
      // Blank means unset, but a set address is used exactly as typed.
      if (!settings.searxng_url || base::utf8::trim(*settings.searxng_url).empty()) return std::nullopt;
      return SearchBackend{tools::web::Searxng{*settings.searxng_url}};
  }
  return std::nullopt;
}

bool has_search_key(const Engine& engine, store::SearchProvider provider) {
  return engine.secrets()->get(search_secret_name(provider)).has_value();
}

std::vector<SearchBackend> Engine::search_backends(const store::Settings& settings) const {
  using SP = store::SearchProvider;
  // configs() copies the list under its read lock, so the secret lookups
  // below run with no engine lock held.
  std::vector<SearchBackend> local;
  for (const auto& config : configs()) {
    // Null for a connection of another kind, which is then skipped.
    const auto* ollama = config.get<store::ProviderConfig::Ollama>();
    if (ollama && settings.disabled_providers.count(ollama->id) == 0)
      local.push_back({tools::web::OllamaLocal{ollama->base_url}});
  }
  std::vector<SearchBackend> chain;
  if (auto chosen = backend_for(*this, settings, settings.search_provider)) chain.push_back(std::move(*chosen));
  chain.insert(chain.end(), local.begin(), local.end());
  for (auto p : {SP::Ollama, SP::Tavily, SP::Brave, SP::Searxng})
    if (auto b = backend_for(*this, settings, p)) chain.push_back(std::move(*b));
  // Added unconditionally, so the result is never empty.
  chain.push_back({tools::web::DuckDuckGo{}});
  chain.push_back({tools::web::Wikipedia{}});

  // The first occurrence wins, which keeps the chosen provider in front: Tavily, local, Tavily,
  // DuckDuckGo, Wikipedia loses its third entry. The repeats need not be adjacent, hence the
  // search through everything kept so far.
  std::vector<SearchBackend> unique;
  for (auto& b : chain)
    if (std::find(unique.begin(), unique.end(), b) == unique.end()) unique.push_back(std::move(b));
  return unique;
}

}  // namespace plexa::engine
