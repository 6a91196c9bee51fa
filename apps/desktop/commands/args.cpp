/*
 * Reads channel references strictly, so that "__CHANNEL__:7" gives 7 and near misses give none,
 * which Args::channel turns into an error quoting the text.
 */
#include "commands/args.hpp"

#include <charconv>

namespace plexa::commands {

std::optional<std::uint32_t> parse_channel_ref(std::string_view text) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view digits = text.substr(prefix.size());
  if (digits.empty()) return std::nullopt;
  // Refuses signs, spaces and tails such as "7x"; leading zeros pass, so "007" is 7.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Catches ids beyond 32 bits: 4294967295 is read, 4294967296 is out of range.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

base::Result<std::uint32_t> Args::channel(std::string_view key) const {
  std::string text = PLEXA_TRY(required<std::string>(key));
  auto id = parse_channel_ref(text);
  if (!id) return base::Error("invalid channel value `" + text + "`, expected a string in the `__CHANNEL__:ID` format");
  return *id;
}

}  // namespace plexa::commands
