#pragma once
// Byte tries for the prefix searches of the models and of added-token
// matching. ByteTrie, over a hash of (node, byte) edges, grows one key at a
// time; FrozenTrie is built once from a whole vocabulary and walks faster.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

// An immutable byte trie over a fixed set of keys, laid out for the walks of
// encoding: a node's edges sit side by side and are scanned, and a node with
// many edges (the root, a continuation prefix) has a table of 256 so that a
// step from it is one load.
class FrozenTrie {
 public:
  static constexpr std::uint32_t kRoot = 0;
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  FrozenTrie() : nodes_(1) {}
  // Keys must be distinct; each key's node holds its value.
  explicit FrozenTrie(std::vector<std::pair<std::string_view, std::uint32_t>> keys) {
    std::sort(keys.begin(), keys.end());
    nodes_.push_back(Node{});
    // Each key range shares the first `depth` bytes and belongs to one node;
    // sorted, the key equal to that prefix comes first, then one run per
    // next byte. Edges of a node are made together, so they stay adjacent.
    struct Range {
      std::uint32_t node;
      std::size_t lo, hi, depth;
    };
    std::vector<Range> stack{{kRoot, 0, keys.size(), 0}};
    while (!stack.empty()) {
      Range r = stack.back();
      stack.pop_back();
      std::size_t lo = r.lo;
      if (lo < r.hi && keys[lo].first.size() == r.depth) {
        nodes_[r.node].terminal = true;
        nodes_[r.node].value = keys[lo++].second;
      }
      nodes_[r.node].first_edge = static_cast<std::uint32_t>(labels_.size());
      while (lo < r.hi) {
        const auto c = static_cast<unsigned char>(keys[lo].first[r.depth]);
        std::size_t hi = lo + 1;
        while (hi < r.hi && static_cast<unsigned char>(keys[hi].first[r.depth]) == c) ++hi;
        const auto child = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(Node{});
        labels_.push_back(c);
        targets_.push_back(child);
        ++nodes_[r.node].edge_count;
        stack.push_back({child, lo, hi, r.depth + 1});
        lo = hi;
      }
    }
    for (Node& n : nodes_) {
      if (n.edge_count < kTableFrom) continue;
      n.table = static_cast<std::uint32_t>(tables_.size());
      tables_.emplace_back();
      tables_.back().fill(kNone);
      for (std::uint32_t e = n.first_edge; e < n.first_edge + n.edge_count; ++e) tables_.back()[labels_[e]] = targets_[e];
    }
  }

  // The node after byte c from node, or kNone.
  std::uint32_t child(std::uint32_t node, unsigned char c) const {
    const Node& n = nodes_[node];
    if (n.table != kNone) return tables_[n.table][c];
    const unsigned char* l = labels_.data() + n.first_edge;
    for (std::uint32_t k = 0; k < n.edge_count; ++k)
      if (l[k] == c) return targets_[n.first_edge + k];
    return kNone;
  }
  // The node key leads to from node, or kNone.
  std::uint32_t walk(std::uint32_t node, std::string_view key) const {
    for (unsigned char c : key) {
      if (node == kNone) break;
      node = child(node, c);
    }
    return node;
  }
  // Whether a key ends at node, and its value.
  bool terminal(std::uint32_t node) const { return nodes_[node].terminal; }
  std::uint32_t value(std::uint32_t node) const { return nodes_[node].value; }

 private:
  static constexpr std::uint32_t kTableFrom = 24;
  struct Node {
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
    std::uint32_t value = 0;
    std::uint32_t table = kNone;
    bool terminal = false;
  };
  std::vector<Node> nodes_;
  std::vector<unsigned char> labels_;
  std::vector<std::uint32_t> targets_;
  std::vector<std::array<std::uint32_t, 256>> tables_;
};

}  // namespace plexa::router::tokenizer
