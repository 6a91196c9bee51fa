#pragma once
// The one place where a connection record becomes a provider object, and the
// OpenAI-compatible services offered when a connection is added by hand.

#include <string>
#include <string_view>
#include <vector>

#include "providers/provider.hpp"

namespace plexa::providers {

// Never fails and sends nothing; a wrong address, key or executable shows in
// the object's status, listing or chat. Each object gets its own HTTP client.
SharedProvider build_provider(const store::ProviderConfig& config);

struct Preset {
  std::string_view name;
  std::string_view base_url;
};

const std::vector<Preset>& presets();

}  // namespace plexa::providers
