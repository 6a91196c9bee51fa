#pragma once
// Normalizers and pre-tokenizers of a tokenizer definition. Both are built
// once at load and then only read, so one definition serves many threads.

#include <memory>
#include <string>

#include "router/tokenizer/definition.hpp"
#include "router/tokenizer/pieces.hpp"

namespace plexa::router::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(std::string& text) const = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits (and may rewrite) every piece of in, appending the results to out.
  virtual void apply(const Pieces& in, Pieces& out) const = 0;
};

// Both throw DefinitionError on an unknown type or a malformed field.
std::unique_ptr<Normalizer> load_normalizer(const Json& j);
std::unique_ptr<PreTokenizer> load_pre_tokenizer(const Json& j);

// Post-processors and decoders are checked for known types and shape only:
// the encoder never adds special tokens through them unless asked.
void check_decoder(const Json& j);

}  // namespace plexa::router::tokenizer
