#pragma once
// The SentencePiece character map ("precompiled_charsmap"): a little-endian
// u32 byte size of a darts-clone double-array trie, the trie's units, then a
// blob of NUL-terminated replacement texts that the trie's values point into.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace plexa::router::tokenizer {

class CharsMap {
 public:
  static base::Result<CharsMap> parse(std::string_view bytes);

  // The replacement of the shortest prefix of chunk that the map holds.
  std::optional<std::string_view> transform(std::string_view chunk) const;
  // Applies the map to text the way SentencePiece-converted tokenizers do:
  // grapheme by grapheme, then character by character.
  std::string apply(std::string_view text) const;

 private:
  std::vector<std::uint32_t> units_;
  std::string normalized_;
};

}  // namespace plexa::router::tokenizer
