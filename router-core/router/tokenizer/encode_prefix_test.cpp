// encode_prefix gives exactly the first ids of the whole text, wherever its
// byte budget falls: inside a word, inside a multi-byte character, beside an
// added token, in white space of any kind.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "router/tokenizer/tokenizer.hpp"

namespace plexa::router::tokenizer {
namespace {

namespace fs = std::filesystem;
const fs::path kSource = fs::path(PLEXA_SOURCE_DIR) / "router-core/router";

// A definition of stages the prefix may be cut under, in sequences.
constexpr const char* kSequences = R"({
  "version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [{"id": 0, "content": "[UNK]", "single_word": false, "lstrip": false, "rstrip": false,
                    "normalized": false, "special": true},
                   {"id": 1, "content": "<x>", "single_word": false, "lstrip": true, "rstrip": true,
                    "normalized": true, "special": false}],
  "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"}]},
  "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Punctuation"}, {"type": "WhitespaceSplit"},
                                                          {"type": "Digits", "individual_digits": true}]},
  "post_processor": null, "decoder": null,
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 12,
            "vocab": {"[UNK]": 0, "<x>": 1, "a": 2, "b": 3, "c": 4, "##a": 5, "##b": 6, "##c": 7, "ab": 8,
                      "1": 9, "2": 10, ".": 11, "ς": 12, "σ": 13, "ο": 14, "##ο": 15, "##ς": 16, "##σ": 17}}
})";

std::vector<std::string> prompts() {
  const std::string words =
      "Please write a Python function that sorts a list of names, then explain why it works. ";
  std::vector<std::string> out;
  std::string mixed;
  for (int i = 0; i < 6; ++i) {
    mixed += words;
    mixed += "caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x8E\x89 e\xCC\x81t\xC3\xA9 ";
    mixed += "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\xB1 [MASK] [CLS]x <x>ab 12.5 ab\tc\nabc\r\n  ";
    mixed += std::string(130, 'b') + " ";  // longer than a word may be
  }
  // Every offset modulo the budget's step, so cuts fall at each place.
  for (int shift = 0; shift < 9; ++shift) out.push_back(std::string(shift, 'a') + " " + mixed);
  out.push_back(std::string(1500, 'a'));  // one word, no cut anywhere
  out.push_back(std::string(3000, ' ') + "abc");          // white space, then one word
  std::string invalid = mixed;
  invalid.insert(300, "\xC3 \xFF\xE6\x97");  // broken sequences right before white space
  out.push_back(invalid);
  return out;
}

TEST(TokenizerPrefix, GivesTheFirstIdsOfTheWholeText) {
  struct Case {
    const char* name;
    fs::path file;
    const char* json;
    bool cuts;  // whether a long text should ever be encoded short
  };
  const Case cases[] = {
      {"tarsi wordpiece", kSource / "tarsi/testdata/tokenizer.json", nullptr, true},
      {"bert wordpiece", kSource / "tokenizer/testdata/bert_wordpiece.json", nullptr, true},
      {"stage sequences", {}, kSequences, true},
      {"unigram (never cut)", kSource / "tokenizer/testdata/albert_unigram.json", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = c.json ? Tokenizer::from_json(c.json) : Tokenizer::from_file(c.file);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    const Tokenizer& t = *loaded;
    bool cut_seen = false;
    for (const auto& prompt : prompts()) {
      auto full = t.encode(prompt);
      ASSERT_TRUE(full.ok());
      // Up to 32 ids the budget is one fixed length; beyond, it moves 8 bytes
      // an id, so with the shifted texts every cut position comes up.
      for (std::size_t want = 1; want <= full->size() + 3; want += want < 8 ? 1 : want < 32 ? 8 : 7) {
        SCOPED_TRACE("prompt of " + std::to_string(prompt.size()) + " bytes, " + std::to_string(want) + " ids");
        auto ids = t.encode_prefix(prompt, want);
        ASSERT_TRUE(ids.ok());
        ASSERT_GE(ids->size(), std::min(want, full->size()));
        ASSERT_LE(ids->size(), full->size());
        ASSERT_TRUE(std::equal(ids->begin(), ids->end(), full->begin()));
        cut_seen = cut_seen || ids->size() < full->size();
      }
    }
    EXPECT_EQ(cut_seen, c.cuts);
  }
}

// A model that can fail on a word, or an added token that could join across
// white space, keeps the whole text encoded.
TEST(TokenizerPrefix, EncodesWholeWhereACutCouldChangeIds) {
  struct Case {
    const char* name;
    std::string from, to;
  };
  const Case cases[] = {
      {"unk token missing from the vocabulary", R"("unk_token": "[UNK]", "cont)", R"("unk_token": "[NONE]", "cont)"},
      {"added token holding a space", R"("content": "<x>")", R"("content": "a b")"},
      {"added token starting with a letter", R"("content": "<x>")", R"("content": "xy")"},
      {"Replace normalizer", R"({"type": "NFKC"})", R"({"type": "Replace", "pattern": {"String": "b a"}, "content": "c"})"},
      {"Metaspace pre-tokenizer", R"({"type": "WhitespaceSplit"})", R"({"type": "Metaspace"})"},
  };
  std::string prompt;
  for (int i = 0; i < 300; ++i) prompt += "ab c ";
  prompt += "zzz";  // unknown: fails only without an unk token
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json = kSequences;
    auto at = json.find(c.from);
    ASSERT_NE(at, std::string::npos);
    json.replace(at, c.from.size(), c.to);
    auto t = Tokenizer::from_json(json);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    auto full = t->encode(prompt);
    auto ids = t->encode_prefix(prompt, 10);
    ASSERT_EQ(full.ok(), ids.ok());
    if (full.ok()) {
      EXPECT_EQ(*ids, *full);
    } else {
      EXPECT_EQ(ids.error().to_string(), full.error().to_string());
    }
  }
}

}  // namespace
}  // namespace plexa::router::tokenizer
