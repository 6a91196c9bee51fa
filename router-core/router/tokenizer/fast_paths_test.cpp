// The encoder's shortcuts against the plain ways they replace, on generated
// input: WordPiece's trie walk and whole-word table against greedy look-ups
// of every candidate piece, and the one-pass encoding of text against the
// same definition with an inert stage added, which keeps it on the staged
// path (normalized copy, pieces, pre-tokenizer, model).

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "router/tokenizer/models.hpp"
#include "router/tokenizer/text.hpp"
#include "router/tokenizer/tokenizer.hpp"

namespace plexa::router::tokenizer {
namespace {

using nlohmann::json;

const std::string kSource = std::string(PLEXA_SOURCE_DIR) + "/router-core/router/";

json read_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// WordPiece as a loop over every candidate end, longest first, each looked
// up whole in the vocabulary.
std::vector<std::uint32_t> greedy_wordpiece(const Model& m, std::string_view word, const std::string& prefix,
                                            std::size_t max_chars, std::uint32_t unk) {
  std::size_t chars = 0;
  for (unsigned char b : word) chars += (b & 0xC0) != 0x80;
  if (chars > max_chars) return {unk};
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  while (start < word.size()) {
    std::size_t end = word.size();
    bool found = false;
    while (start < end) {
      std::string sub(word.substr(start, end - start));
      if (start > 0) sub = prefix + sub;
      if (auto id = m.token_to_id(sub)) {
        out.push_back(*id);
        found = true;
        break;
      }
      end = prev_cp_start(word, end);
    }
    if (!found) return {unk};
    start = end;
  }
  return out;
}

TEST(TokenizerFastPath, WordPieceMatchesGreedyLookups) {
  // Pieces over a few letters of one to four bytes and a stray continuation
  // byte, so candidate ends fall inside and between characters; some pieces
  // long enough for every width of the table.
  const std::vector<std::string> letters = {"a", "b", "c", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x8E\x89", "#", "\xA9"};
  struct Case {
    const char* prefix;
    std::size_t max_chars;
  };
  const Case cases[] = {{"##", 100}, {"", 100}, {"@@", 6}, {"##", 20}};
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("prefix \"") + c.prefix + "\", max " + std::to_string(c.max_chars));
    json vocab = json::object();
    vocab["[UNK]"] = 0u;
    for (std::uint32_t next = 1, k = 0; next < 400; ++k) {
      std::string piece = pick(2) ? c.prefix : "";
      const std::size_t len = 1 + pick(k % 10 == 0 ? 24 : 4);
      for (std::size_t i = 0; i < len; ++i) piece += letters[pick(letters.size())];
      if (!vocab.contains(piece)) vocab[piece] = next++;
    }
    json def = {{"type", "WordPiece"},
                {"unk_token", "[UNK]"},
                {"continuing_subword_prefix", c.prefix},
                {"max_input_chars_per_word", c.max_chars},
                {"vocab", vocab}};
    auto model = load_model(def);
    std::vector<std::string> words;
    for (const auto& [piece, id] : vocab.items()) words.push_back(piece);  // every piece whole, too
    for (int k = 0; k < 3000; ++k) {
      std::string w;
      const std::size_t len = 1 + pick(k % 7 == 0 ? 30 : 8);
      for (std::size_t i = 0; i < len; ++i) w += letters[pick(letters.size())];
      if (k % 11 == 0) w.insert(pick(w.size() + 1), 1, static_cast<char>(0x80 + pick(0x40)));  // a stray byte
      words.push_back(std::move(w));
    }
    for (const auto& w : words) {
      SCOPED_TRACE(json(w).dump(-1, ' ', false, json::error_handler_t::replace));
      std::vector<std::uint32_t> got;
      ASSERT_TRUE(model->tokenize(w, got).ok());
      ASSERT_EQ(got, greedy_wordpiece(*model, w, c.prefix, c.max_chars, 0));
    }
  }
}

// Texts of the kinds a prompt holds, mixed at random: words in both cases,
// digits, punctuation, white space of several kinds, characters the
// normalizers drop, accents and combining marks, other scripts, added
// tokens, broken UTF-8. Never a "%": the inert stages look for one.
std::string generated_text(std::mt19937& rng, std::size_t parts) {
  static const std::vector<std::string> kinds = {
      "please", "Write", "PYTHON", "function", "sorts", "a", "list", "of", "names", "ok", "unaffable",
      "12", "3.5", "x9", ",", ".", "!", "?", "-", "(", ")", "'", "\"", "~", "#", "##s",
      " ", " ", " ", "  ", "\t", "\n", "\r\n", "\xC2\xA0", "\xE3\x80\x80",
      "\x01", "\x7F", "\x1B", std::string(1, '\0'),
      "caf\xC3\xA9", "e\xCC\x81", "\xC3\x89T\xC3\x89", "na\xC3\xAFve", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x8E\x89",
      "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xE2\x80\x99", "[MASK]", "[CLS]", "[UNK]", "<x>", "\xC3", "\xFF",
      std::string(120, 'b'), "abcdefghijklmnopq", "abcdefghi",
  };
  std::string out;
  for (std::size_t i = 0; i < parts; ++i) {
    out += kinds[rng() % kinds.size()];
    if (rng() % 3 == 0) out += ' ';
  }
  return out;
}

// The definition with an inert stage that keeps encoding off the shortcut
// in question: a Replace of a character the texts never hold, after the
// normalizer; a Split at it, after the pre-tokenizer.
json with_inert_normalizer(json def) {
  json replace = {{"type", "Replace"}, {"pattern", {{"String", "%"}}}, {"content", "+"}};
  json parts = json::array();
  if (!def["normalizer"].is_null()) parts.push_back(def["normalizer"]);
  parts.push_back(replace);
  def["normalizer"] = {{"type", "Sequence"}, {"normalizers", parts}};
  return def;
}

json with_inert_pre_tokenizer(json def) {
  json split = {{"type", "Split"}, {"pattern", {{"String", "%"}}}, {"behavior", "Isolated"}, {"invert", false}};
  def["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", {def["pre_tokenizer"], split}}};
  return def;
}

TEST(TokenizerFastPath, OnePassEncodingMatchesTheStagedPath) {
  json sequences = read_json(kSource + "tarsi/testdata/tokenizer.json");
  sequences["normalizer"] = {{"type", "Sequence"},
                             {"normalizers", {{{"type", "NFKC"}}, {{"type", "Lowercase"}}}}};
  sequences["pre_tokenizer"] = {
      {"type", "Sequence"},
      {"pretokenizers",
       {{{"type", "Punctuation"}}, {{"type", "WhitespaceSplit"}}, {{"type", "Digits"}, {"individual_digits", true}}}}};
  json no_normalizer = read_json(kSource + "tarsi/testdata/tokenizer.json");
  no_normalizer["normalizer"] = nullptr;
  json bert_options = read_json(kSource + "tokenizer/testdata/bert_wordpiece.json");
  bert_options["normalizer"] = {{"type", "BertNormalizer"}, {"clean_text", false}, {"handle_chinese_chars", false},
                                {"strip_accents", true}, {"lowercase", false}};
  struct Case {
    const char* name;
    json def;
  };
  const Case cases[] = {
      {"tarsi wordpiece", read_json(kSource + "tarsi/testdata/tokenizer.json")},
      {"bert wordpiece", read_json(kSource + "tokenizer/testdata/bert_wordpiece.json")},
      {"bert, other normalizer options", bert_options},
      {"stage sequences", sequences},
      {"no normalizer", no_normalizer},
  };
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  for (int k = 0; k < 300; ++k) texts.push_back(generated_text(rng, 1 + rng() % (k % 10 == 0 ? 400 : 30)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fast = Tokenizer::from_json(c.def.dump());
    auto by_char = Tokenizer::from_json(with_inert_normalizer(c.def).dump());
    auto staged = Tokenizer::from_json(with_inert_pre_tokenizer(with_inert_normalizer(c.def)).dump());
    ASSERT_TRUE(fast.ok()) << fast.error().to_string();
    ASSERT_TRUE(by_char.ok()) << by_char.error().to_string();
    ASSERT_TRUE(staged.ok()) << staged.error().to_string();
    for (const auto& text : texts) {
      SCOPED_TRACE(json(text).dump(-1, ' ', false, json::error_handler_t::replace));
      auto want = staged->encode(text);
      auto got = fast->encode(text);
      auto half = by_char->encode(text);
      ASSERT_TRUE(want.ok() && got.ok() && half.ok());
      ASSERT_EQ(*got, *want);
      ASSERT_EQ(*half, *want);
    }
  }
}

}  // namespace
}  // namespace plexa::router::tokenizer
