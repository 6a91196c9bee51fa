/*
 * Reads what it can from the spelling of a model name alone: whether it is a chat model, which
 * capabilities it probably has and how many billion parameters it claims. The public functions
 * lower-case the name before any test, because their needles are written in lower case. Nothing is
 * kept between calls, so they can run in any order.
 */
#include "providers/model_names.hpp"

#include <charconv>
#include <initializer_list>
#include <string>

namespace plexa::providers {
namespace {

std::string ascii_lower(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

// A strict decimal: digits with at most one point and at least one digit.
std::optional<double> parse_decimal(std::string_view run) {
  int points = 0;
  bool digit = false;
  for (char c : run) {
    if (c == '.') ++points;
    else digit = true;
  }
  // Turns down runs such as "." or "1.2.3", which the caller then passes over.
  if (!digit || points > 1) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != run.data() + run.size()) return std::nullopt;
  return value;
}

}  // namespace

bool is_non_chat_model(std::string_view name) {
  return contains_any(ascii_lower(name),
                      {"embed", "rerank", "whisper", "tts", "dall-e", "image-", "-image", "moderation"});
}

Caps guess_caps(std::string_view name) {
  std::string lower = ascii_lower(name);
  Caps caps;
  caps.vision = contains_any(lower, {"vision", "gpt-4o", "gpt-4.1", "gpt-5", "grok-4", "grok-2-vision", "-vl",
                                     "llava", "gemma-3", "gemma4"});
  caps.tools = true;
  caps.thinking = contains_any(lower, {"o3", "o4", "reason"});
  return caps;
}

std::optional<float> guess_params_b(std::string_view name) {
  std::string lower = ascii_lower(name);
  std::optional<double> best;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] != 'b') continue;
    // Walks back over the digits and points before the "b": in "mixtral-8x7b" it stops at the "x"
    // and reads 7, not 56.
    std::size_t start = i;
    while (start > 0 && ((lower[start - 1] >= '0' && lower[start - 1] <= '9') || lower[start - 1] == '.')) --start;
    if (start == i) continue;
    if (start > 0 && lower[start - 1] == 'a') continue;
    auto value = parse_decimal(std::string_view(lower).substr(start, i - start));
    // A number replaces the best one so far only when it is larger, so their order in the name has
    // no effect.
    if (value && (!best || *value > *best)) best = value;
  }
  if (!best) return std::nullopt;
  return static_cast<float>(*best);
}

}  // namespace plexa::providers
