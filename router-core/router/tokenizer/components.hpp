#pragma once
// Normalizers and pre-tokenizers of a tokenizer definition. Both are built
// once at load and then only read, so one definition serves many threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "router/tokenizer/definition.hpp"
#include "router/tokenizer/pieces.hpp"

namespace plexa::router::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(std::string& text) const = 0;
  // True when ASCII text normalizes one character at a time, each character
  // to what it alone becomes, whatever its neighbours.
  virtual bool maps_ascii_alone() const { return false; }
};

// What a pre-tokenizer that splits at single characters does with one
// character: keeps it in its word, removes it (ending the word), or makes it
// a piece of its own.
enum class CharRole : std::uint8_t { Word, Removed, Isolated };

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits (and may rewrite) every piece of in, appending the results to out.
  virtual void apply(const Pieces& in, Pieces& out) const = 0;
  // True when apply only splits, each character by its role alone whatever
  // its neighbours and wherever the piece starts: the words are then the
  // runs of Word characters and every Isolated one, in order.
  virtual bool splits_by_char() const { return false; }
  virtual CharRole role(char32_t c) const { return CharRole::Word; }
};

// The words apply would give for one piece of a pre-tokenizer that splits
// by character, handed to f in order as views into text, in one pass and
// without copies; the first error f returns ends the walk. ascii holds the
// roles of the characters below 0x80.
template <class F>
base::Status for_each_word(const PreTokenizer& p, const CharRole (&ascii)[0x80], std::string_view text, F&& f) {
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t next = i;
    CharRole r;
    if (b < 0x80) {
      r = ascii[b];
      ++next;
    } else {
      r = p.role(next_cp(text, next));
    }
    if (r == CharRole::Word) {
      if (!in_word) start = i;
      in_word = true;
    } else {
      if (in_word) PLEXA_TRY(f(text.substr(start, i - start)));
      in_word = false;
      if (r == CharRole::Isolated) PLEXA_TRY(f(text.substr(i, next - i)));
    }
    i = next;
  }
  if (in_word) PLEXA_TRY(f(text.substr(start)));
  return base::ok();
}

// Both throw DefinitionError on an unknown type or a malformed field.
std::unique_ptr<Normalizer> load_normalizer(const Json& j);
std::unique_ptr<PreTokenizer> load_pre_tokenizer(const Json& j);

// Post-processors and decoders are checked for known types and shape only:
// the encoder never adds special tokens through them unless asked.
void check_decoder(const Json& j);

}  // namespace plexa::router::tokenizer
