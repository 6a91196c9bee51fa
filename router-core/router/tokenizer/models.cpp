/*
 * Turns a JSON model definition into one of four vocabulary models and encodes single words into
 * ids with it. load_model picks the class, whose constructor checks the fields and builds the
 * lookup tables; malformed input stops the load there. Encoding is const and returns problems as a
 * base::Status. BPE and Unigram look in a WordCache before doing the full work and store the
 * result afterwards, while WordPiece and WordLevel compute each word directly. What encoding
 * changes besides the output vector is the locked cache and some thread_local buffers, so threads
 * can share one model.
 */
#include "router/tokenizer/models.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <mutex>

#include "router/tokenizer/byte_trie.hpp"
#include "router/tokenizer/text.hpp"

namespace plexa::router::tokenizer {

namespace {

// Words repeat a lot in real text, so each model remembers the ids of the
// words it has seen. Several threads encode with one model at once, hence
// the shards, each behind its own lock. Like the reference, a full cache
// simply stops learning.
class WordCache {
 public:
  // Appends to out on a hit and leaves it untouched on a miss, so the caller can go on to compute
  // the word into the same vector.
  bool get(std::string_view word, std::vector<std::uint32_t>& out) const {
    if (word.size() >= kMaxWord) return false;
    const Shard& s = shard(word);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(word);
    if (it == s.map.end()) return false;
    out.insert(out.end(), it->second.begin(), it->second.end());
    return true;
  }
  void put(std::string_view word, const std::uint32_t* ids, std::size_t n) const {
    if (word.size() >= kMaxWord) return;
    Shard& s = shard(word);
    std::lock_guard lock(s.mu);
    // A full shard refuses new words but still answers for those it holds. With 16 shards of 1024
    // words, a model keeps at most 16384.
    if (s.map.size() >= kPerShard) return;
    // Two threads may miss on the same word and both arrive here; emplace keeps the first entry,
    // and the second holds the same ids.
    s.map.emplace(std::string(word), std::vector<std::uint32_t>(ids, ids + n));
  }

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kPerShard = 1024;
  static constexpr std::size_t kMaxWord = 256;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::vector<std::uint32_t>, TextHash, std::equal_to<>> map;
  };
  // Both get and put choose the shard from the word's hash alone, so a word is only ever stored
  // and sought under one lock.
  Shard& shard(std::string_view word) const { return shards_[TextHash{}(word) % kShards]; }
  mutable std::array<Shard, kShards> shards_;
};

Vocab load_vocab_object(const Json& v, std::string_view what) {
  if (!v.is_object()) fail(std::string(what) + " vocab is not an object");
  Vocab vocab;
  vocab.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) vocab.emplace(it.key(), as_id(it.value(), "vocab entry"));
  return vocab;
}

}  // namespace

// The capacity is a power of two, so mask_ can replace a modulo, and at least twice the word
// count: 9 words need 18, which gives 32 slots. At least half the slots stay empty, which is what
// ends the probe loops here and in find.
void WordTable::build(const std::vector<std::pair<std::string_view, std::uint32_t>>& words) {
  std::size_t cap = 16;
  while (cap < words.size() * 2) cap <<= 1;
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
  pool_.clear();
  for (const auto& [word, id] : words) {
    // A length of 0 marks an empty slot, so an empty word cannot be stored, and the length has to
    // fit the 32-bit field.
    if (word.empty() || word.size() > 0xFFFFFFFFu) continue;
    // Passing the word's own end as the readable limit keeps the load inside the word. A lookup
    // with a farther limit masks off the extra bytes and arrives at the same key.
    const Key k = key(word, word.data() + word.size());
    std::size_t i = k.hash & mask_;
    while (slots_[i].len != 0) i = (i + 1) & mask_;
    Slot& s = slots_[i];
    s.a = k.a;
    s.b = k.b;
    s.id = id;
    s.len = static_cast<std::uint32_t>(word.size());
    // Up to 16 bytes, a, b and the length already determine the word. Only longer words need their
    // text for the final comparison in find.
    if (word.size() > 16) {
      s.offset = static_cast<std::uint32_t>(pool_.size());
      pool_.append(word);
    }
  }
}

namespace {

// Vocab has a transparent hash and equality, so a string_view is looked up without building a
// std::string.
std::optional<std::uint32_t> lookup(const Vocab& vocab, std::string_view token) {
  auto it = vocab.find(token);
  if (it == vocab.end()) return std::nullopt;
  return it->second;
}

// ---- BPE ------------------------------------------------------------------

// Pair -> merge, looked up several times per merge step, so an open-addressed
// table instead of a node-based map.
class MergeTable {
 public:
  struct Merge {
    std::uint32_t rank;
    std::uint32_t new_id;
  };

  // Must run before the first insert, with n at least the number of pairs: inserting never grows
  // the table, and the probe loops stop only at an empty slot or a matching key.
  void reserve(std::size_t n) {
    std::size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }
  // A later duplicate pair replaces the earlier one, as in the reference.
  void insert_or_assign(std::uint32_t a, std::uint32_t b, Merge m) {
    std::uint64_t k = key(a, b);
    for (std::size_t i = mix(k) & mask_;; i = (i + 1) & mask_) {
      // Emptiness is judged by rank, not by key, because key 0 is the legitimate pair (0, 0).
      if (slots_[i].merge.rank == kEmpty || slots_[i].key == k) {
        slots_[i] = {k, m};
        return;
      }
    }
  }
  const Merge* find(std::uint32_t a, std::uint32_t b) const {
    std::uint64_t k = key(a, b);
    for (std::size_t i = mix(k) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.merge.rank == kEmpty) return nullptr;
      if (s.key == k) return &s.merge;
    }
  }

 private:
  // No real merge has this rank: ranks are list positions, and the BPE constructor rejects lists
  // of 0x7FFFFFFF entries or more.
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    std::uint64_t key = 0;
    Merge merge{kEmpty, 0};
  };
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }
  // The mask keeps only low bits, which in the raw key come from b alone. The shifts and the
  // multiplication spread a into them, so pairs that share a right side do not pile up in one
  // place.
  static std::uint64_t mix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return k;
  }
  // One empty slot with mask 0 lets find return nullptr on a table that was never reserved.
  std::vector<Slot> slots_{Slot{}};
  std::size_t mask_ = 0;
};

// Splits a word into characters, then keeps applying the best-ranked merge between neighbours
// until none is left. The constructor resolves every merge to ids, so the merge loop compares
// integers and touches no text.
class BpeModel final : public Model {
 public:
  explicit BpeModel(const Json& j) {
    vocab_ = load_vocab_object(require(j, "vocab", "BPE model"), "BPE");
    unk_token_ = get_opt_string(j, "unk_token");
    prefix_ = get_opt_string(j, "continuing_subword_prefix").value_or("");
    suffix_ = get_opt_string(j, "end_of_word_suffix").value_or("");
    fuse_unk_ = get_bool(j, "fuse_unk", false);
    byte_fallback_ = get_bool(j, "byte_fallback", false);
    ignore_merges_ = get_bool(j, "ignore_merges", false);
    if (const Json* d = field(j, "dropout"); d && !d->is_number()) fail("\"dropout\" is not a number");
    // Resolves the 256 byte tokens once, such as "<0x0A>" for byte 10. A byte without a token
    // stays nullopt, which the fallback in merge_word checks for.
    for (int b = 0; b < 256; ++b) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      byte_ids_[b] = lookup(vocab_, name);
    }
    const Json& merges = require(j, "merges", "BPE model");
    if (!merges.is_array()) fail("BPE merges is not an array");
    if (merges.size() >= 0x7FFFFFFF) fail("BPE has too many merges");
    merges_.reserve(merges.size());
    // A merge's rank is its position in the list; a lower rank is applied first.
    std::uint32_t rank = 0;
    for (const auto& m : merges) {
      std::string a, b;
      if (m.is_string()) {
        const std::string& line = m.get_ref<const std::string&>();
        auto sp = line.find(' ');
        // The string form must hold exactly one space, since a second would make the split
        // ambiguous. Tokens that contain a space can be given in the two-element array form.
        if (sp == std::string::npos || line.find(' ', sp + 1) != std::string::npos)
          fail("BPE merge " + std::to_string(rank + 1) + " is not two tokens");
        a = line.substr(0, sp);
        b = line.substr(sp + 1);
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        a = m[0].get<std::string>();
        b = m[1].get<std::string>();
      } else {
        fail("BPE merge " + std::to_string(rank + 1) + " is not two tokens");
      }
      auto ia = lookup(vocab_, a), ib = lookup(vocab_, b);
      if (!ia) fail("BPE merge token \"" + a + "\" is not in the vocabulary");
      if (!ib) fail("BPE merge token \"" + b + "\" is not in the vocabulary");
      // The right token loses its continuation prefix when joined: with prefix "##", "un" and
      // "##able" give "unable". A right token shorter than the prefix is appended whole.
      std::string merged = a + (b.size() >= prefix_.size() ? b.substr(prefix_.size()) : b);
      auto im = lookup(vocab_, merged);
      if (!im) fail("BPE merge result \"" + merged + "\" is not in the vocabulary");
      merges_.insert_or_assign(*ia, *ib, {rank, *im});
      ++rank;
    }
  }

  base::Status tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    if (word.empty()) return base::ok();
    // A word the vocabulary holds whole skips both merging and the cache; any other word still
    // goes through the merges below.
    if (ignore_merges_) {
      if (auto id = lookup(vocab_, word)) {
        out.push_back(*id);
        return base::ok();
      }
    }
    if (cache_.get(word, out)) return base::ok();
    // out may already hold the ids of earlier words, so only what is appended from here on belongs
    // to this word and goes into the cache.
    std::size_t before = out.size();
    PLEXA_TRY(merge_word(word, out));
    cache_.put(word, out.data() + before, out.size() - before);
    return base::ok();
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return lookup(vocab_, token); }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  using Merge = MergeTable::Merge;
  // A doubly linked list laid over a vector, with -1 at either end. A merge reuses the left
  // symbol's slot and marks the right one dead, so nothing moves and a queued position stays
  // valid.
  struct Symbol {
    std::uint32_t id;
    std::int32_t prev, next;
    bool alive;
  };
  // A possible merge of the symbol at pos with its right neighbour, as seen when it was queued.
  // Later merges can make it stale, and new_id helps to detect that.
  struct Candidate {
    std::uint32_t rank;
    std::uint32_t pos;
    std::uint32_t new_id;
  };

  const Merge* find_merge(std::uint32_t a, std::uint32_t b) const { return merges_.find(a, b); }

  // Maps the characters to symbols, queues the mergeable neighbour pairs, merges in rank order and
  // finally emits the surviving symbols. out is written only at the end, so an error leaves it
  // unchanged.
  base::Status merge_word(std::string_view w, std::vector<std::uint32_t>& out) const {
    // The buffers are thread_local to keep their capacity between words, hence the clearing at the
    // start of each call.
    thread_local std::vector<Symbol> symbols;
    thread_local std::vector<Candidate> queue;
    thread_local std::string scratch;
    symbols.clear();
    queue.clear();
    auto add = [&](std::uint32_t id) {
      auto n = static_cast<std::int32_t>(symbols.size());
      symbols.push_back({id, n - 1, -1, true});
      if (n > 0) symbols[n - 1].next = n;
    };
    // A pending unknown run, as a flag and an id rather than an optional:
    // GCC 12 cannot see that the optional's value is set whenever it is read.
    bool unk_pending = false;
    std::uint32_t unk = 0;
    for (std::size_t i = 0; i < w.size();) {
      std::size_t start = i;
      next_cp(w, i);
      bool is_first = start == 0, is_last = i >= w.size();
      std::string_view s = w.substr(start, i - start);
      // Characters are looked up in decorated form: with suffix "</w>" and no prefix, "ab" is
      // sought as "a" and "b</w>". A one-character word is both first and last, so it takes the
      // suffix but not the prefix.
      if ((!is_first && !prefix_.empty()) || (is_last && !suffix_.empty())) {
        scratch.clear();
        if (!is_first) scratch.append(prefix_);
        scratch.append(s);
        if (is_last) scratch.append(suffix_);
        // s now views scratch, which stays unchanged until the next character is prepared.
        s = scratch;
      }
      if (auto id = lookup(vocab_, s)) {
        if (unk_pending) {
          add(unk);
          unk_pending = false;
        }
        add(*id);
        continue;
      }
      if (byte_fallback_) {
        // The fallback is all or nothing: one byte without a token sends the whole character on to
        // the unknown handling. The bytes are those of s, including any prefix or suffix added
        // above.
        bool all = true;
        for (unsigned char b : s) all = all && byte_ids_[b].has_value();
        if (all) {
          for (unsigned char b : s) add(*byte_ids_[b]);
          continue;
        }
      }
      // Without an unk token, an unknown character adds no symbol at all.
      if (unk_token_) {
        auto unk_id = lookup(vocab_, *unk_token_);
        if (!unk_id) return base::Error("unk token \"" + *unk_token_ + "\" is not in the vocabulary");
        // Three unknown characters in a row give three unk symbols without fuse_unk_, as each one
        // flushes its predecessor. With it the first stays pending for the whole run and gives
        // one.
        if (unk_pending && !fuse_unk_) add(unk);
        if (!unk_pending || !fuse_unk_) {
          unk = *unk_id;
          unk_pending = true;
        }
      }
    }
    if (unk_pending) add(unk);

    // The heap functions keep the largest element on top, so the order is inverted: the lowest
    // rank comes out first, and among equal ranks the leftmost position.
    auto worse = [](const Candidate& x, const Candidate& y) {
      return x.rank != y.rank ? x.rank > y.rank : x.pos > y.pos;
    };
    for (std::size_t p = 0; p + 1 < symbols.size(); ++p)
      if (const Merge* m = find_merge(symbols[p].id, symbols[p + 1].id))
        queue.push_back({m->rank, static_cast<std::uint32_t>(p), m->new_id});
    std::make_heap(queue.begin(), queue.end(), worse);
    while (!queue.empty()) {
      std::pop_heap(queue.begin(), queue.end(), worse);
      Candidate top = queue.back();
      queue.pop_back();
      Symbol& cur = symbols[top.pos];
      // Entries are not removed from the heap when a merge outdates them; they are recognised here
      // instead. The left symbol may have been absorbed, or may have become the last one.
      if (!cur.alive || cur.next < 0) continue;
      auto next_pos = static_cast<std::size_t>(cur.next);
      Symbol right = symbols[next_pos];
      const Merge* m = find_merge(cur.id, right.id);
      // The right or left symbol may have changed since queueing. With "b c" ranked before "a b",
      // the word "abc" first becomes a, bc; the old entry for a and b then finds the pair (a, bc),
      // which has no merge, and is dropped.
      if (!m || m->new_id != top.new_id) continue;
      cur.id = top.new_id;
      cur.next = right.next;
      symbols[next_pos].alive = false;
      if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].prev = static_cast<std::int32_t>(top.pos);
      // The merged symbol has a new id, so its pairs with both neighbours are new as well and have
      // to be queued.
      if (cur.prev >= 0) {
        if (const Merge* pm = find_merge(symbols[static_cast<std::size_t>(cur.prev)].id, cur.id)) {
          queue.push_back({pm->rank, static_cast<std::uint32_t>(cur.prev), pm->new_id});
          std::push_heap(queue.begin(), queue.end(), worse);
        }
      }
      if (cur.next >= 0) {
        if (const Merge* nm = find_merge(cur.id, symbols[static_cast<std::size_t>(cur.next)].id)) {
          queue.push_back({nm->rank, top.pos, nm->new_id});
          std::push_heap(queue.begin(), queue.end(), worse);
        }
      }
    }
    for (const auto& s : symbols)
      if (s.alive) out.push_back(s.id);
    return base::ok();
  }

  Vocab vocab_;
  MergeTable merges_;
  std::optional<std::string> unk_token_;
  std::string prefix_, suffix_;
  bool fuse_unk_ = false, byte_fallback_ = false, ignore_merges_ = false;
  std::array<std::optional<std::uint32_t>, 256> byte_ids_{};
  WordCache cache_;
};

// ---- WordPiece ------------------------------------------------------------

class WordPieceModel final : public Model {
 public:
  explicit WordPieceModel(const Json& j) {
    vocab_ = load_vocab_object(require(j, "vocab", "WordPiece model"), "WordPiece");
    unk_token_ = get_string(j, "unk_token", "[UNK]");
    prefix_ = get_string(j, "continuing_subword_prefix", "##");
    max_chars_ = get_uint(j, "max_input_chars_per_word", 100);
    // The views point into the keys of vocab_, whose nodes stay put as long as the map is not
    // modified. Both tables below are built from them.
    std::vector<std::pair<std::string_view, std::uint32_t>> keys(vocab_.begin(), vocab_.end());
    // A word of the vocabulary is its own id, unless it has more characters
    // than a word may.
    std::vector<std::pair<std::string_view, std::uint32_t>> whole;
    for (const auto& [k, id] : keys)
      if (char_count(k) <= max_chars_) whole.emplace_back(k, id);
    whole_.build(whole);
    trie_ = FrozenTrie(std::move(keys));
    // Walking the prefix once here lets each later piece start directly below it, instead of
    // rereading the prefix at each step.
    continuation_ = trie_.walk(FrozenTrie::kRoot, prefix_);
  }

  // Greedy longest match from the left: from each start, the longest piece
  // of the vocabulary that ends on a character boundary (after the start,
  // with the continuation prefix in front). One walk down the trie finds it.
  base::Status tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    // A word has no more characters than bytes, so the count is needed only past the limit in
    // bytes. At a limit of 100, a word of 40 three-byte characters has 120 bytes and still passes.
    if (word.size() > max_chars_ && char_count(word) > max_chars_) return push_unk(out);
    // Equals what the greedy search would find, since the longest possible first piece is the word
    // itself.
    if (const std::uint32_t* id = whole_.find(word)) {
      out.push_back(*id);
      return base::ok();
    }
    std::size_t before = out.size();
    std::size_t start = 0;
    while (start < word.size()) {
      std::uint32_t node = start == 0 ? FrozenTrie::kRoot : continuation_;
      std::size_t end = start;
      std::uint32_t id = 0;
      for (std::size_t k = start; k < word.size() && node != FrozenTrie::kNone; ++k) {
        node = trie_.child(node, static_cast<unsigned char>(word[k]));
        if (node == FrozenTrie::kNone || !trie_.terminal(node)) continue;
        // A next byte of the form 10xxxxxx belongs to the current character, so a piece ending
        // here would cut it in two.
        if (k + 1 < word.size() && (static_cast<unsigned char>(word[k + 1]) & 0xC0) == 0x80) continue;
        // Remembers this piece but keeps walking, so a longer one replaces it. With "u", "un" and
        // "##able", the word "unable" first notes end 1, then 2, and the next round starts at
        // "able".
        end = k + 1;
        id = trie_.value(node);
      }
      // One stretch without a piece makes the whole word unknown: the pieces already appended are
      // taken back, the ids of earlier words stay, and a single unk is added.
      if (end == start) {
        out.resize(before);
        return push_unk(out);
      }
      out.push_back(id);
      start = end;
    }
    return base::ok();
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return lookup(vocab_, token); }
  std::size_t vocab_size() const override { return vocab_.size(); }
  // A missing unk token is the only error tokenize can return, so its presence settles the
  // question for all words.
  bool never_fails() const override { return lookup(vocab_, unk_token_).has_value(); }
  const WordTable* whole_words() const override { return &whole_; }

 private:
  base::Status push_unk(std::vector<std::uint32_t>& out) const {
    auto id = lookup(vocab_, unk_token_);
    if (!id) return base::Error("WordPiece unk token \"" + unk_token_ + "\" is not in the vocabulary");
    out.push_back(*id);
    return base::ok();
  }

  // Counts the bytes that start a character by leaving out UTF-8 continuation bytes: "é" is 0xC3
  // 0xA9 and counts as 1.
  static std::size_t char_count(std::string_view s) {
    std::size_t chars = 0;
    for (unsigned char b : s) chars += (b & 0xC0) != 0x80;
    return chars;
  }

  Vocab vocab_;
  WordTable whole_;
  FrozenTrie trie_;
  std::uint32_t continuation_ = FrozenTrie::kNone;  // the node of the continuation prefix
  std::string unk_token_, prefix_;
  std::uint64_t max_chars_ = 100;
};

// ---- WordLevel ------------------------------------------------------------

class WordLevelModel final : public Model {
 public:
  explicit WordLevelModel(const Json& j) {
    vocab_ = load_vocab_object(require(j, "vocab", "WordLevel model"), "WordLevel");
    unk_token_ = get_string(j, "unk_token", "<unk>");
  }

  // The word is never split: it has an id of its own or becomes unk. An empty word is looked up
  // like any other.
  base::Status tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    if (auto id = lookup(vocab_, word)) {
      out.push_back(*id);
      return base::ok();
    }
    auto unk = lookup(vocab_, unk_token_);
    if (!unk) return base::Error("WordLevel unk token \"" + unk_token_ + "\" is not in the vocabulary");
    out.push_back(*unk);
    return base::ok();
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return lookup(vocab_, token); }
  std::size_t vocab_size() const override { return vocab_.size(); }
  bool never_fails() const override { return lookup(vocab_, unk_token_).has_value(); }

 private:
  Vocab vocab_;
  std::string unk_token_;
};

// ---- Unigram --------------------------------------------------------------

class UnigramModel final : public Model {
 public:
  explicit UnigramModel(const Json& j) {
    const Json& v = require(j, "vocab", "Unigram model");
    if (!v.is_array()) fail("Unigram vocab is not an array");
    pieces_.reserve(v.size());
    // Starts at infinity so that the first score read becomes the minimum.
    min_score_ = std::numeric_limits<double>::infinity();
    for (const auto& e : v) {
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
        fail("Unigram vocab entry is not [piece, score]");
      // A piece's id is its position in the list, which is why encode can index pieces_ by id.
      auto id = static_cast<std::uint32_t>(pieces_.size());
      pieces_.push_back({e[0].get<std::string>(), e[1].get<double>()});
      const std::string& piece = pieces_.back().first;
      ids_.emplace(piece, id);  // the first of duplicate pieces keeps its id
      min_score_ = std::min(min_score_, pieces_.back().second);
      insert(piece, id);
    }
    if (const Json* u = field(j, "unk_id")) {
      std::uint32_t unk = as_id(*u, "\"unk_id\"");
      if (unk >= pieces_.size()) fail("Unigram unk_id is out of the vocabulary");
      unk_id_ = unk;
    }
    byte_fallback_ = get_bool(j, "byte_fallback", false);
    for (int b = 0; b < 256; ++b) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      byte_ids_[b] = lookup(ids_, name);
    }
  }

  base::Status tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    if (word.empty()) return base::ok();
    if (cache_.get(word, out)) return base::ok();
    std::size_t before = out.size();
    PLEXA_TRY(encode(word, out));
    cache_.put(word, out.data() + before, out.size() - before);
    return base::ok();
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return lookup(ids_, token); }
  std::size_t vocab_size() const override { return pieces_.size(); }

 private:
  // An unknown character scores this much below the worst piece: with a minimum of -12 it gets
  // -22.
  static constexpr double kUnkPenalty = 10.0;

  void insert(const std::string& piece, std::uint32_t id) {
    std::uint32_t node = trie_.insert(piece);
    if (node >= nodes_.size()) nodes_.resize(node + 1, -1);
    // Duplicate pieces end at the same node; the first keeps it, in agreement with ids_.
    if (nodes_[node] < 0) nodes_[node] = static_cast<std::int64_t>(id);
  }

  // A Viterbi search. The forward pass finds the best-scoring way to reach each byte offset, the
  // backward pass follows the recorded starts, and the ids are then emitted in text order. The
  // only error comes before anything is appended.
  base::Status encode(std::string_view s, std::vector<std::uint32_t>& out) const {
    struct Best {
      std::uint32_t id = 0;
      double score = 0;
      std::int64_t starts_at = -1;
    };
    thread_local std::vector<Best> best;
    // best[e] describes the last token of the best split ending at byte e, and starts_at -1 means
    // that e has not been reached. Offset 0 keeps score 0 as the starting point.
    best.assign(s.size() + 1, Best{});
    double unk_score = min_score_ - kUnkPenalty;
    for (std::size_t start = 0; start < s.size();) {
      double base_score = best[start].score;
      // The length comes from the lead byte alone, so it is cut to what is left when the text ends
      // inside a character.
      std::size_t mblen = std::min(utf8_len(static_cast<unsigned char>(s[start])), s.size() - start);
      bool single = false;
      std::uint32_t node = ByteTrie::kRoot;
      for (std::size_t k = start; k < s.size(); ++k) {
        auto next = trie_.child(node, static_cast<unsigned char>(s[k]));
        if (!next) break;
        node = *next;
        if (node >= nodes_.size() || nodes_[node] < 0) continue;
        auto id = static_cast<std::uint32_t>(nodes_[node]);
        std::size_t end = k + 1;
        double cand = base_score + pieces_[id].second;
        Best& t = best[end];
        // On a tie the earlier start stays. With a = -1, b = -2 and ab = -2.5, offset 2 first gets
        // -2.5 from "ab"; the route over "a" reaches -3 and does not replace it.
        if (t.starts_at < 0 || cand > t.score) t = {id, cand, static_cast<std::int64_t>(start)};
        if (end - start == mblen) single = true;
      }
      // Only a character that is no piece by itself gets an unknown edge. Either way the offset
      // after it is reached, so the next start has a valid score and the walk back finds no gap.
      if (!single) {
        if (!unk_id_) return base::Error("Unigram model has no unk_id for an unknown character");
        Best& t = best[start + mblen];
        double cand = base_score + unk_score;
        if (t.starts_at < 0 || cand > t.score) t = {*unk_id_, cand, static_cast<std::int64_t>(start)};
      }
      start += mblen;
    }
    // Walk back; runs of unknown pieces fuse into one.
    thread_local std::vector<std::pair<std::size_t, std::size_t>> parts;  // (begin, end) of each token
    thread_local std::vector<bool> is_unk;
    parts.clear();
    is_unk.clear();
    for (std::size_t end = s.size(); end > 0;) {
      const Best& n = best[end];
      auto start = static_cast<std::size_t>(n.starts_at);
      bool unk = unk_id_ && n.id == *unk_id_;
      // The walk goes right to left, so an unknown run grows by moving the start of the latest
      // part to the left.
      if (unk && !is_unk.empty() && is_unk.back())
        parts.back().first = start;
      else {
        parts.emplace_back(start, end);
        is_unk.push_back(unk);
      }
      end = start;
    }
    // parts was filled from the end of the text, so it is read backwards to restore the order.
    for (std::size_t k = parts.size(); k-- > 0;) {
      std::string_view piece = s.substr(parts[k].first, parts[k].second - parts[k].first);
      if (!is_unk[k]) {
        // This text was matched through the trie, and each piece in the trie is also in ids_, so
        // the lookup finds it.
        out.push_back(*lookup(ids_, piece));
        continue;
      }
      // A fused run can spell out a piece even though its characters were unknown one by one; that
      // piece's own id is then preferred.
      if (auto id = lookup(ids_, piece)) {
        out.push_back(*id);
        continue;
      }
      if (byte_fallback_) {
        bool all = true;
        for (unsigned char b : piece) all = all && byte_ids_[b].has_value();
        if (all) {
          for (unsigned char b : piece) out.push_back(*byte_ids_[b]);
          continue;
        }
      }
      // A part is marked unknown only when unk_id_ is set, so it has a value here.
      out.push_back(*unk_id_);
    }
    return base::ok();
  }

  // Duplicates keep their place here, so vocab_size can exceed the number of entries in ids_.
  std::vector<std::pair<std::string, double>> pieces_;
  Vocab ids_;
  ByteTrie trie_;
  std::vector<std::int64_t> nodes_;  // piece id by trie node, -1 where none ends
  double min_score_ = 0;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_ = false;
  std::array<std::optional<std::uint32_t>, 256> byte_ids_{};
  WordCache cache_;
};

}  // namespace

// An explicit "type" decides. Without one the type is inferred from the fields, and the order
// matters: a BPE definition has a vocab too, so "merges" is checked first, and an object with
// nothing but a vocab object ends up as WordLevel.
std::unique_ptr<Model> load_model(const Json& j) {
  if (!j.is_object()) fail("model is not an object");
  std::string type;
  if (const Json* t = field(j, "type")) {
    if (!t->is_string()) fail("model \"type\" is not a string");
    type = t->get<std::string>();
  } else if (j.contains("merges")) {
    type = "BPE";
  } else if (j.contains("vocab") && j["vocab"].is_array()) {
    type = "Unigram";
  } else if (j.contains("continuing_subword_prefix") || j.contains("max_input_chars_per_word")) {
    type = "WordPiece";
  } else {
    type = "WordLevel";
  }
  if (type == "BPE") return std::make_unique<BpeModel>(j);
  if (type == "WordPiece") return std::make_unique<WordPieceModel>(j);
  if (type == "WordLevel") return std::make_unique<WordLevelModel>(j);
  if (type == "Unigram") return std::make_unique<UnigramModel>(j);
  fail("unknown model type \"" + type + "\"");
}

}  // namespace plexa::router::tokenizer
