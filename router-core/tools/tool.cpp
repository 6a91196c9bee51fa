#include "tools/tool.hpp"

#include "base/utf8.hpp"

#include <ostream>

namespace plexa::tools {

std::ostream& operator<<(std::ostream& os, const ToolOutput& out) {
  return os << (out.is_error ? "error: " : "ok: ") << out.text;
}

base::Result<std::string> str_arg(const nlohmann::json& input, std::string_view key) {
  if (input.is_object()) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return base::Error("missing string argument `" + std::string(key) + "`");
}

std::string truncate_middle(std::string_view text, std::size_t limit) {
  const std::size_t n = text.size();
  if (n <= limit) return std::string(text);
  return truncate_middle_of(text, text.substr(n - limit / 3), n, limit);
}

std::string truncate_middle_of(std::string_view prefix, std::string_view suffix,
                               std::size_t total, std::size_t limit) {
  if (total <= limit) return std::string(prefix.substr(0, total));
  // The head end may sit on a continuation byte, so the prefix reaches one
  // byte past it to tell; the tail start only ever moves up, into the suffix.
  const std::size_t head = base::utf8::floor_char_boundary(prefix, (2 * limit) / 3);
  // (A slice's first byte may be a continuation byte, which the boundary
  // helpers count as a boundary at offset 0.)
  std::size_t tail_in_suffix = 0;
  while (tail_in_suffix < suffix.size() &&
         (static_cast<unsigned char>(suffix[tail_in_suffix]) & 0xC0) == 0x80)
    ++tail_in_suffix;
  const std::size_t tail = total - suffix.size() + tail_in_suffix;
  std::string out;
  out.reserve(head + (suffix.size() - tail_in_suffix) + 40);
  out.append(prefix.substr(0, head));
  out.append("\n\u2026 [");
  out.append(std::to_string(tail - head));
  out.append(" bytes omitted] \u2026\n");
  out.append(suffix.substr(tail_in_suffix));
  return out;
}

}  // namespace plexa::tools
