#pragma once
// The vocabulary models of a tokenizer definition: BPE, WordPiece, Unigram
// and WordLevel. A model turns one pre-tokenized word into ids.

#include <cstdint>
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
};

// Throws DefinitionError on an unknown type or a malformed field.
std::unique_ptr<Model> load_model(const Json& j);

}  // namespace plexa::router::tokenizer
