#pragma once
// Unsigned decimal numbers in text, the way the standard integer reader takes
// them: digits with an optional leading "+", nothing else, within 64 bits.

#include <cstdint>
#include <optional>
#include <string_view>

namespace plexa::base {

std::optional<std::uint64_t> parse_unsigned(std::string_view text);

}  // namespace plexa::base
