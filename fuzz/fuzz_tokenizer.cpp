// The tokenizer on any text, with the two real definitions the tests use: a
// WordPiece one (BERT, with its normaliser and pre-tokeniser) and a Unigram
// one (ALBERT, with its precompiled character map).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "router/tokenizer/tokenizer.hpp"

namespace {

using plexa::router::tokenizer::Tokenizer;

const Tokenizer& load(const char* name) {
  auto t = Tokenizer::from_file(std::string(PLEXA_SOURCE_DIR) + "/router-core/router/tokenizer/testdata/" + name);
  if (!t.ok()) std::abort();
  static std::vector<std::unique_ptr<Tokenizer>> kept;
  kept.push_back(std::make_unique<Tokenizer>(std::move(t).take_value()));
  return *kept.back();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Tokenizer& wordpiece = load("bert_wordpiece.json");
  static const Tokenizer& unigram = load("albert_unigram.json");
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Tokenizer& t = data[0] & 1 ? unigram : wordpiece;
  (void)t.encode(text, (data[0] & 2) != 0);
  return 0;
}
