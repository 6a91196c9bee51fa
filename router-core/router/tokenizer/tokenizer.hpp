#pragma once
// A tokenizer loaded from a "tokenizer.json" definition (the format of the
// open tokenizers library): added tokens, normalizer, pre-tokenizer and a
// BPE, WordPiece, Unigram or WordLevel model. Encoding gives the same ids as
// that library. Any component of an unknown type fails the load, so a
// caller never encodes with a half-understood definition.
//
// A loaded Tokenizer is immutable apart from its internal word caches, and
// encode may be called from many threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace plexa::router::tokenizer {

class Tokenizer {
 public:
  static base::Result<Tokenizer> from_file(const std::filesystem::path& path);
  static base::Result<Tokenizer> from_json(std::string_view json);

  // The ids of text. With add_special_tokens the definition's post-processor
  // adds its tokens for a single sequence; truncation and padding are never
  // applied.
  base::Result<std::vector<std::uint32_t>> encode(std::string_view text, bool add_special_tokens = false) const;

  // The first ids of text without special tokens: at least min_ids of them
  // (or all there are), and exactly the first ids that encode(text) gives.
  // Where the definition allows it, only a prefix of a long text is encoded:
  // one cut where white space meets a letter or digit, which no normalizer,
  // pre-tokenizer, added token or model of the definition can join across.
  // Otherwise the whole text is encoded.
  base::Result<std::vector<std::uint32_t>> encode_prefix(std::string_view text, std::size_t min_ids) const;

  // Added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  // The definition's own truncation and padding settings, as read.
  bool has_truncation() const;
  bool has_padding() const;

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace plexa::router::tokenizer
