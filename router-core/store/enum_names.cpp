/*
 * Looks up a name's position in a table and builds the error text for a name that is not there.
 */
#include "store/enum_names.hpp"

namespace plexa::store {

std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(found) + "`, expected ";
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return out + tick(names[0]);
  if (names.size() == 2) return out + tick(names[0]) + " or " + tick(names[1]);
  // Three names give "one of `a`, `b`, `c`"; an empty table also lands here and lists nothing.
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + tick(names[i]);
  return out;
}

// The match is exact, and enum_from_name casts the index, so table order must follow the
// enumerators.
base::Result<std::size_t> name_index(std::string_view found, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == found) return i;
  return base::Error(unknown_variant_message(found, names));
}

}  // namespace plexa::store
