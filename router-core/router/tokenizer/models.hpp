#pragma once
// The vocabulary models of a tokenizer definition: BPE, WordPiece, Unigram
// and WordLevel. A model turns one pre-tokenized word into ids.

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "router/tokenizer/definition.hpp"

namespace plexa::router::tokenizer {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

// Whole words with one id each, for the common case of a word a vocabulary
// holds as it is. An open-addressed table under a hash of at most two loads
// for a word of up to 16 bytes; such a word is kept as those loads, so it
// is compared without touching its text.
class WordTable {
 public:
  // Words must be distinct and not empty.
  void build(const std::vector<std::pair<std::string_view, std::uint32_t>>& words);
  const std::uint32_t* find(std::string_view word) const { return find(word, word.data() + word.size()); }
  // The same, where the bytes up to readable_end (at or past the word's
  // end) may be read: a short word is then read in one load.
  const std::uint32_t* find(std::string_view word, const char* readable_end) const {
    if (slots_.empty() || word.empty()) return nullptr;
    const Key k = key(word, readable_end);
    for (std::size_t i = k.hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.len == 0) return nullptr;
      if (s.len == word.size() && s.a == k.a && s.b == k.b &&
          (word.size() <= 16 || std::memcmp(pool_.data() + s.offset, word.data(), word.size()) == 0))
        return &s.id;
    }
  }
  // A word of 1 to 8 bytes given as those bytes (little-endian, zero above).
  const std::uint32_t* find_short(std::uint64_t bytes, std::size_t n) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = short_hash(bytes, n) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.len == 0) return nullptr;
      if (s.len == n && s.a == bytes && s.b == 0) return &s.id;
    }
  }

 private:
  struct Key {
    std::uint64_t a, b, hash;
  };
  struct Slot {
    std::uint64_t a = 0, b = 0;
    std::uint32_t id = 0;
    std::uint32_t len = 0;  // 0: empty
    std::uint32_t offset = 0;
  };
  static std::uint64_t load8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static std::uint64_t fold(std::uint64_t x, std::uint64_t y) {
    const unsigned __int128 m = static_cast<unsigned __int128>(x) * y;
    return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
  }
  // Up to 8 bytes a word is its bytes (little-endian, zero above); up to 16
  // its first and last 8, overlapping: with the length, exactly the word.
  // Longer words mix in the middle as well.
  static Key key(std::string_view w, const char* readable_end) {
    static_assert(std::endian::native == std::endian::little, "a short word's load and copy must agree");
    const char* p = w.data();
    const std::size_t n = w.size();
    std::uint64_t a = 0, b = 0;
    if (n <= 8) {
      if (readable_end - p >= 8)
        a = load8(p) & (~std::uint64_t{0} >> (64 - 8 * n));
      else
        std::memcpy(&a, p, n);
    } else {
      a = load8(p);
      b = load8(p + n - 8);
    }
    if (n <= 8) return {a, b, short_hash(a, n)};
    std::uint64_t h = fold(a ^ kSeedA ^ n, b ^ kSeedB);
    for (std::size_t i = 8; i + 8 < n; i += 8) h = fold(h ^ load8(p + i), 0x8ebc6af09c88c6e3ull);
    return {a, b, h};
  }
  static constexpr std::uint64_t kSeedA = 0xa0761d6478bd642full, kSeedB = 0xe7037ed1a0b428dbull;
  static std::uint64_t short_hash(std::uint64_t a, std::size_t n) { return fold(a ^ kSeedA ^ n, kSeedB); }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::string pool_;  // the text of words longer than 16 bytes
};

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of word to out.
  virtual base::Status tokenize(std::string_view word, std::vector<std::uint32_t>& out) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::size_t vocab_size() const = 0;
  // True when tokenize can never fail, whatever the word: a text's ids then
  // never depend on whether a later part of it could be encoded.
  virtual bool never_fails() const { return false; }
  // Words that tokenize to one id of their own, with that id, when the
  // model has such a table: a caller may look a word up there before
  // calling tokenize.
  virtual const WordTable* whole_words() const { return nullptr; }
};

// Throws DefinitionError on an unknown type or a malformed field.
std::unique_ptr<Model> load_model(const Json& j);

}  // namespace plexa::router::tokenizer
