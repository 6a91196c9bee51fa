/*
 * Reads an unsigned 64-bit number digit by digit, giving nothing for malformed or oversized text.
 */
#include "base/decimal.hpp"

#include <limits>

namespace plexa::base {

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, which would wrap: after 1844674407370955161 a 5 still fits and a
    // 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace plexa::base
