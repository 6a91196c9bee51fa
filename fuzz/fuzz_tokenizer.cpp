// The tokenizer on any text, with the two real definitions the tests use: a
// WordPiece one (BERT, with its normaliser and pre-tokeniser) and a Unigram
// one (ALBERT, with its precompiled character map). The WordPiece one is
// also encoded on its staged path (an inert stage added keeps it off the
// one-pass shortcut), and both ways must give the same ids.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "router/tokenizer/tokenizer.hpp"

namespace {

using plexa::router::tokenizer::Tokenizer;

std::string read(const char* name) {
  std::ifstream in(std::string(PLEXA_SOURCE_DIR) + "/router-core/router/tokenizer/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const Tokenizer& keep(plexa::base::Result<Tokenizer> t) {
  if (!t.ok()) std::abort();
  static std::vector<std::unique_ptr<Tokenizer>> kept;
  kept.push_back(std::make_unique<Tokenizer>(std::move(t).take_value()));
  return *kept.back();
}

// A Split at a text no BERT-normalized input holds (control characters are
// dropped) leaves the words as they were, but is no split by character.
std::string staged(const std::string& definition) {
  auto j = nlohmann::json::parse(definition);
  nlohmann::json split = {{"type", "Split"}, {"pattern", {{"String", "\x01"}}}, {"behavior", "Isolated"}, {"invert", false}};
  j["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", {j["pre_tokenizer"], split}}};
  return j.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string bert = read("bert_wordpiece.json");
  static const Tokenizer& wordpiece = keep(Tokenizer::from_json(bert));
  static const Tokenizer& wordpiece_staged = keep(Tokenizer::from_json(staged(bert)));
  static const Tokenizer& unigram = keep(Tokenizer::from_json(read("albert_unigram.json")));
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)unigram.encode(text, (data[0] & 2) != 0);
    return 0;
  }
  auto ids = wordpiece.encode(text, (data[0] & 2) != 0);
  auto want = wordpiece_staged.encode(text, (data[0] & 2) != 0);
  if (ids.ok() != want.ok() || (ids.ok() && *ids != *want)) std::abort();
  return 0;
}
