#pragma once
// A byte trie over a hash of (node, byte) edges: compact for the few
// hundred thousand pieces of a vocabulary, and walked one byte at a time by
// the prefix searches of Unigram and of added-token matching.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace plexa::router::tokenizer {

class ByteTrie {
 public:
  static constexpr std::uint32_t kRoot = 0;

  // The node that key leads to, created where missing.
  std::uint32_t insert(std::string_view key) {
    std::uint32_t node = kRoot;
    for (unsigned char c : key) {
      auto [it, added] = edges_.try_emplace(edge(node, c), nodes_);
      if (added) ++nodes_;
      node = it->second;
    }
    return node;
  }
  std::optional<std::uint32_t> child(std::uint32_t node, unsigned char c) const {
    auto it = edges_.find(edge(node, c));
    if (it == edges_.end()) return std::nullopt;
    return it->second;
  }
  std::uint32_t node_count() const { return nodes_; }

 private:
  static std::uint64_t edge(std::uint32_t node, unsigned char c) { return (static_cast<std::uint64_t>(node) << 8) | c; }
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;
  std::uint32_t nodes_ = 1;
};

}  // namespace plexa::router::tokenizer
