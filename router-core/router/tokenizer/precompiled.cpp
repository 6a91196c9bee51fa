/*
 * Rewrites text through a double-array trie read from a byte blob. Parsing splits the blob once
 * into trie units and replacement text, and lookups afterwards only read them. Text is cut into
 * grapheme clusters; a short cluster is looked up whole first, and failing that each of its
 * characters is looked up alone, with unmapped ones copied as they are.
 */
#include "router/tokenizer/precompiled.hpp"

#include "router/tokenizer/text.hpp"

namespace plexa::router::tokenizer {

namespace {

// Built byte by byte, so neither host byte order nor alignment matters. The caller makes sure that
// four bytes exist at the position.
std::uint32_t read_u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// darts-clone unit layout.
bool has_leaf(std::uint32_t u) { return ((u >> 8) & 1) == 1; }
std::uint32_t value(std::uint32_t u) { return u & ((1u << 31) - 1); }
// Bit 31 stays in the label, so a unit with that bit set never equals an input byte.
std::uint32_t label(std::uint32_t u) { return u & ((1u << 31) | 0xFF); }
// Bit 9 adds a shift of 8: a field of 3 gives offset 3 without it and 768 with it.
std::size_t offset(std::uint32_t u) { return static_cast<std::size_t>((u >> 10) << ((u & (1u << 9)) >> 6)); }

}  // namespace

base::Result<CharsMap> CharsMap::parse(std::string_view bytes) {
  if (bytes.size() < 4) return base::Error("precompiled charsmap is too short");
  std::uint32_t trie_size = read_u32(bytes, 0);
  // The size check above keeps this subtraction from wrapping.
  if (trie_size % 4 != 0 || trie_size > bytes.size() - 4)
    return base::Error("precompiled charsmap has a bad trie size");
  CharsMap map;
  map.units_.reserve(trie_size / 4);
  for (std::size_t at = 4; at < 4 + trie_size; at += 4) map.units_.push_back(read_u32(bytes, at));
  map.normalized_.assign(bytes.substr(4 + trie_size));
  // Lookups read unit 0 unconditionally, so an empty trie must be refused here.
  if (map.units_.empty()) return base::Error("precompiled charsmap has an empty trie");
  return map;
}

std::optional<std::string_view> CharsMap::transform(std::string_view chunk) const {
  // Walks the double array; any index out of range means no entry, since the
  // map comes from a file.
  std::size_t node = 0;
  std::uint32_t unit = units_[0];
  node ^= offset(unit);
  for (unsigned char c : chunk) {
    if (c == 0) break;
    node ^= c;
    if (node >= units_.size()) return std::nullopt;
    unit = units_[node];
    // XOR can land on a slot owned by another node; the label tells whether this byte really leads
    // here.
    if (label(unit) != c) return std::nullopt;
    node ^= offset(unit);
    if (node >= units_.size()) return std::nullopt;
    // The offset step has already moved to the value unit. Returning at the first leaf makes the
    // shortest entry win: with entries for "a" and "ab", the chunk "ab" yields that of "a".
    if (has_leaf(unit)) {
      std::size_t index = value(units_[node]);
      if (index > normalized_.size()) return std::nullopt;
      std::size_t end = normalized_.find('\0', index);
      if (end == std::string::npos) end = normalized_.size();
      return std::string_view(normalized_).substr(index, end - index);
    }
  }
  return std::nullopt;
}

std::string CharsMap::apply(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  thread_local std::vector<std::pair<std::uint32_t, std::uint32_t>> clusters;
  graphemes(text, clusters);
  for (auto [b, e] : clusters) {
    std::string_view g = text.substr(b, e - b);
    // The limit counts bytes, not characters: "e" plus U+0301 is 3 bytes and is tried whole, while
    // a cluster of two 4-byte emoji goes straight to the character loop.
    if (g.size() < 6) {
      if (auto norm = transform(g)) {
        out.append(*norm);
        continue;
      }
    }
    for (std::size_t i = 0; i < g.size();) {
      std::size_t start = i;
      next_cp(g, i);
      std::string_view part = g.substr(start, i - start);
      if (auto norm = transform(part))
        out.append(*norm);
      else
        out.append(part);
    }
  }
  return out;
}

}  // namespace plexa::router::tokenizer
