#pragma once
// The engine's side of the "web" tool group: which search backends a turn
// tries, in which order, from the settings, the connections and the stored
// search keys.

#include <optional>

#include "engine/engine.hpp"
#include "store/roles.hpp"
#include "store/settings.hpp"
#include "tools/web/search.hpp"

namespace plexa::engine {

// The backend of one chosen provider when it is set up (a stored key, or a
// SearXNG address that is not blank); none for auto.
std::optional<tools::web::SearchBackend> backend_for(const Engine& engine, const store::Settings& settings,
                                                     store::SearchProvider provider);

bool has_search_key(const Engine& engine, store::SearchProvider provider);

}  // namespace plexa::engine
