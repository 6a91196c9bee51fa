#pragma once
// Engine operations behind the page's connection, search-key and catalogue
// commands. None holds two engine locks at once, and the secret store is
// always called with no engine lock held.

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "providers/model_info.hpp"
#include "store/provider_config.hpp"
#include "store/roles.hpp"

namespace plexa::engine {

// Every connection with its live status and models, in list order (those
// without a provider object left out); the models just listed fill the
// catalogue. A connection that has not answered within the listing wait
// comes back pending (its status none while that is still checked), and
// asking again joins its check. Fails only when stopped or shut down.
base::Result<std::vector<providers::ConnectionEntry>> connections(Engine& engine, std::stop_token stop = {});

// The fixed note the page shows under some kinds of connection.
std::optional<std::string> connection_note(const store::ProviderConfig& config);

// Removes every connection with that id and its stored key, then saves.
base::Status remove_provider(Engine& engine, const std::string& id);

// Where rescan looks for connections on this machine.
struct LocalSources {
  std::string ollama_url = "http://127.0.0.1:11434";
  std::function<std::vector<store::ProviderConfig>()> detect_agents;  // default: the PATH search
};

// Adds the local connections not yet listed; the number added. Never changes
// or removes one that is there.
base::Result<std::size_t> rescan(Engine& engine, const LocalSources& sources = {});

// "search:" and the provider's name.
std::string search_secret_name(store::SearchProvider provider);
// Stores the trimmed key, or deletes it when it is blank or none.
base::Status set_search_key(Engine& engine, store::SearchProvider provider, const std::optional<std::string>& key);
// Those of "ollama", "tavily", "brave" that have a stored key, in that order.
std::vector<std::string> search_providers_with_key(Engine& engine);
// The labels of the web search backends in the order a turn tries them.
std::vector<std::string> search_chain(Engine& engine);

std::vector<std::string> classifier_names(Engine& engine);

}  // namespace plexa::engine
