// Loading failures, vocabulary look-up and the encoder's robustness; the
// ids themselves are checked against the reference in the parity tests.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "router/tokenizer/tokenizer.hpp"

namespace plexa::router::tokenizer {
namespace {

using nlohmann::json;

// A small working definition that each case below breaks in one place.
json base_definition() {
  // The expected ids in the tests below come from this vocabulary: ids 0 to 7 without a gap, and
  // one merge that turns a and b into ab, id 6. "[PAD]" is both an added token and a vocabulary
  // entry, while "[MASK]" is only an added token and is written with id 9, not the next free id 8.
  return json::parse(R"({
    "version": "1.0", "truncation": null, "padding": null,
    "added_tokens": [
      {"id": 0, "content": "[PAD]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
      {"id": 9, "content": "[MASK]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}
    ],
    "normalizer": {"type": "Lowercase"},
    "pre_tokenizer": {"type": "WhitespaceSplit"},
    "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
    "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
    "model": {"type": "BPE", "dropout": null, "unk_token": "[UNK]", "continuing_subword_prefix": null,
              "end_of_word_suffix": null, "fuse_unk": false, "byte_fallback": false,
              "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "a": 4, "b": 5, "ab": 6, "c": 7},
              "merges": ["a b"]}
  })");
}

TEST(TokenizerLoad, BrokenDefinitionsFailWithTheirReason) {
  // A value written as a brace list of string-keyed pairs becomes a JSON object, which is why real
  // lists in the table use json::array.
  struct Case {
    const char* name;
    const char* pointer;  // where the replacement goes
    json value;
    const char* message;  // part of the error text
  };
  // Sequences in sequences, past the nesting any JSON read here may have.
  json nested = {{"type", "WhitespaceSplit"}};
  // Each pass adds two levels, an object and an array, so 100 passes around the innermost object
  // give 201 levels before the definition's own object is counted.
  for (int i = 0; i < 100; ++i) nested = {{"type", "Sequence"}, {"pretokenizers", json::array({nested})}};
  // Each row replaces one value that the base definition already has. The three merge rows differ
  // in what is missing: "a z" has an unknown part, "b c" has known parts but no entry "bc", and
  // "abc" has no space to split at. The trie size row passes an explicit length of 4, since the
  // string would otherwise end at its first zero byte.
  const std::vector<Case> cases = {
      {"unknown normalizer", "/normalizer", {{"type", "Fancy"}}, "unknown normalizer type \"Fancy\""},
      {"unknown normalizer in a sequence", "/normalizer",
       {{"type", "Sequence"}, {"normalizers", json::array({{{"type", "NFC"}}, {{"type", "Fancy"}}})}},
       "unknown normalizer type \"Fancy\""},
      {"unknown pre-tokenizer", "/pre_tokenizer", {{"type", "Fancy"}}, "unknown pre-tokenizer type \"Fancy\""},
      {"unknown model", "/model/type", "Fancy", "unknown model type \"Fancy\""},
      {"unknown decoder", "/decoder", {{"type", "Fancy"}}, "unknown decoder type \"Fancy\""},
      {"unknown post-processor", "/post_processor", {{"type", "Fancy"}}, "unknown post-processor type \"Fancy\""},
      {"component without a type", "/pre_tokenizer", json::object(), "pre-tokenizer has no \"type\""},
      {"bad regular expression", "/pre_tokenizer",
       {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}, {"invert", false}},
       "invalid pattern (unclosed"},
      {"unknown split behaviour", "/pre_tokenizer",
       {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Sideways"}, {"invert", false}},
       "unknown split behavior \"Sideways\""},
      {"bad prepend scheme", "/pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "_"}, {"prepend_scheme", "often"}},
       "unknown prepend_scheme \"often\""},
      {"replacement of two characters", "/pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "__"}},
       "\"replacement\" is not one character"},
      {"merge of an unknown token", "/model/merges", json::array({"a z"}), "BPE merge token \"z\" is not in the vocabulary"},
      {"merge whose result is unknown", "/model/merges", json::array({"b c"}),
       "BPE merge result \"bc\" is not in the vocabulary"},
      {"merge of one token", "/model/merges", json::array({"abc"}), "BPE merge 1 is not two tokens"},
      {"vocabulary id not a number", "/model/vocab/a", "four", "vocab entry is not a token id"},
      {"truncation not an object", "/truncation", 5, "\"truncation\" is not an object"},
      {"added token without content", "/added_tokens/0/content", nullptr, "added token has no \"content\""},
      {"charsmap not base64", "/normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", "@@@@"}},
       "\"precompiled_charsmap\""},
      {"charsmap with a trie larger than itself", "/normalizer",
       {{"type", "Precompiled"}, {"precompiled_charsmap", base::base64_encode(std::string("\xff\x00\x00\x00", 4))}},
       "precompiled charsmap has a bad trie size"},
      {"nested too deep", "/pre_tokenizer", nested, "JSON nested more than 127 levels deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row keeps one row's damage out of the next.
    json def = base_definition();
    def[json::json_pointer(c.pointer)] = c.value;
    auto tok = Tokenizer::from_json(def.dump());
    // This must stop the test, because the error read below exists only when loading failed.
    ASSERT_FALSE(tok.ok());
    EXPECT_NE(tok.error().to_string().find(c.message), std::string::npos) << tok.error().to_string();
  }
}

TEST(TokenizerLoad, NotJsonAndMissingFilesFail) {
  // The text ends where the value of "model" should start, so it fails in the JSON parser, before
  // the definition is looked at.
  auto bad = Tokenizer::from_json("{\"model\": ");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().to_string().find("invalid JSON"), std::string::npos);

  // An empty object is valid JSON, so this one gets past the parser and fails on the missing
  // model.
  auto no_model = Tokenizer::from_json("{}");
  ASSERT_FALSE(no_model.ok());
  EXPECT_EQ(no_model.error().to_string(), "the definition has no \"model\"");

  auto missing = Tokenizer::from_file("/nonexistent/folder/tokenizer.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "cannot read tokenizer definition /nonexistent/folder/tokenizer.json: No such file or directory");
}

TEST(TokenizerEncode, LooksUpAddedTokensThenTheModel) {
  auto tok = Tokenizer::from_json(base_definition().dump());
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  // "[MASK]" is not in the model's vocabulary, so it is given the first id
  // after it, whatever the definition wrote.
  EXPECT_EQ(tok->token_to_id("[MASK]"), 8u);
  // The vocabulary already has "[PAD]", so it keeps id 0.
  EXPECT_EQ(tok->token_to_id("[PAD]"), 0u);
  EXPECT_EQ(tok->token_to_id("ab"), 6u);
  // A token in neither place gives no value, not the id of "[UNK]".
  EXPECT_EQ(tok->token_to_id("zz"), std::nullopt);

  // "AB" is lowercased and merged to 6. "[MASK]" is not a normalized token, so it is still found
  // in upper case and gives 8. No merge joins c and a, so "ca" stays as 7 and 4.
  auto ids = tok->encode("AB [MASK] ca");
  ASSERT_TRUE(ids.ok()) << ids.error().to_string();
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{6, 8, 7, 4}));
  // The post-processor puts the "[CLS]" id 2 in front and the "[SEP]" id 3 at the end, around the
  // same ids as before.
  auto with_special = tok->encode("AB [MASK] ca", true);
  ASSERT_TRUE(with_special.ok());
  EXPECT_EQ(*with_special, (std::vector<std::uint32_t>{2, 6, 8, 7, 4, 3}));
  // x is not in the vocabulary and becomes "[UNK]", id 1; the a after it is still encoded as 4.
  auto unknown = tok->encode("xa");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown, (std::vector<std::uint32_t>{1, 4}));
}

TEST(TokenizerEncode, NeverTruncatesOrPads) {
  json def = base_definition();
  // The limits lie on both sides of the five ids expected below: truncation would leave 2 and
  // padding would give 16, so applying either one changes the size.
  def["truncation"] = {{"direction", "Right"}, {"max_length", 2}, {"strategy", "LongestFirst"}, {"stride", 0}};
  def["padding"] = {{"strategy", {{"Fixed", 16}}}, {"direction", "Right"}, {"pad_to_multiple_of", nullptr},
                    {"pad_id", 0}, {"pad_type_id", 0}, {"pad_token", "[PAD]"}};
  auto tok = Tokenizer::from_json(def.dump());
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  EXPECT_TRUE(tok->has_truncation());
  EXPECT_TRUE(tok->has_padding());
  // White space separates the letters, so the merge of a and b does not apply and each letter
  // gives one id.
  auto ids = tok->encode("a b c a b");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 5u);
}

TEST(TokenizerEncode, InvalidUtf8IsReadAsReplacementCharacters) {
  json def = base_definition();
  // These three bytes are U+FFFD in UTF-8. With an id of its own, a replacement can be told apart
  // from "[UNK]".
  def["model"]["vocab"]["\xEF\xBF\xBD"] = 10;
  auto tok = Tokenizer::from_json(def.dump());
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  auto ids = tok->encode(std::string("a\xC3 b\xFF\xFE"));
  ASSERT_TRUE(ids.ok());
  // The lead byte C3 has no continuation byte before the space and gives one replacement, so the
  // first word is 4, 10. FF and FE can't occur in UTF-8 and give one each, so the second word is
  // 5, 10, 10.
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{4, 10, 5, 10, 10}));
}

TEST(TokenizerEncode, CharsMapWithOutOfRangeLinksChangesNothing) {
  // A two-unit trie whose root points far outside the array: a corrupt map
  // must neither crash nor rewrite text.
  std::string blob("\x08\x00\x00\x00", 4);
  // The length must be given: this literal starts with a zero byte and would otherwise add
  // nothing. The two units of four bytes make up the trie size of 8 written above.
  blob += std::string("\x00\xfc\xff\x7f", 4);  // root unit: a huge offset
  blob += std::string("\x61\x01\x00\x00", 4);
  blob += "x";
  json def = base_definition();
  // This takes the place of the Lowercase step, so the text below is in lower case from the start
  // and gives 6 for "ab" and 7 for "c".
  def["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", base::base64_encode(blob)}};
  auto tok = Tokenizer::from_json(def.dump());
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  auto ids = tok->encode("ab c");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{6, 7}));
}

TEST(TokenizerEncode, ConcurrentEncodingGivesTheSameIds) {
  auto tok = Tokenizer::from_json(base_definition().dump());
  ASSERT_TRUE(tok.ok());
  std::vector<std::string> texts;
  // The texts share some words and differ in others: the run of a's repeats every seven texts,
  // while the number makes the second word unique. For example, i = 9 gives "aaa b9ab c".
  for (int i = 0; i < 200; ++i) texts.push_back(std::string(static_cast<std::size_t>(i % 7 + 1), 'a') + " b" + std::to_string(i) + "ab c");
  std::vector<std::vector<std::uint32_t>> serial;
  // The expected ids are made on this thread, before any other thread uses the tokenizer.
  for (const auto& t : texts) serial.push_back(*tok->encode(t));
  // One counter for each thread, so no two threads write to the same element and no lock is
  // needed.
  std::vector<int> mismatches(8, 0);
  {
    // The jthread destructor joins, so the end of this block waits for all eight threads. The
    // counters are read only after that.
    std::vector<std::jthread> threads;
    for (int k = 0; k < 8; ++k) {
      // k is captured by value because the loop goes on changing it while threads run. The objects
      // captured by reference are declared outside the block and outlive the threads.
      threads.emplace_back([&, k] {
        for (int round = 0; round < 5; ++round)
          for (std::size_t i = 0; i < texts.size(); ++i) {
            auto ids = tok->encode(texts[i]);
            // A failed encode counts as a mismatch, and the test of ok() comes first so that the
            // ids are read only when there are some.
            if (!ids.ok() || *ids != serial[i]) ++mismatches[static_cast<std::size_t>(k)];
          }
      });
    }
  }
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace plexa::router::tokenizer
