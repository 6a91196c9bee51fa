#pragma once
// The classifier's tuning, read from the model folder's "rl_agent_config.json".
// Every key is optional; a file holding "{}" gives the defaults below.

#include "base/error.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace plexa::router::tarsi {

struct TarsiConfig {
  // Longest sequence in tokens, special tokens included.
  std::uint64_t max_len = 512;
  // Token budget of the question part of a sequence: question text and options.
  std::uint64_t head_max_len = 192;
  // By question head: [0] "choice", [1] "score"; [2] is accepted and unused.
  std::array<float, 3> temperature{1.0f, 1.0f, 1.0f};
  // "<head>:<bucket>" -> temperature, for example "choice:3-5".
  std::map<std::string, float> temperature_by_options;

  bool operator==(const TarsiConfig&) const = default;
};

base::Result<TarsiConfig> parse_config(std::string_view text);

}  // namespace plexa::router::tarsi
