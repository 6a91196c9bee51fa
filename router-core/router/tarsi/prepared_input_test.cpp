// The classifier builds its questions' ids once and encodes a long prompt only
// as far as a sequence can keep it; the sequences must be exactly those of
// encoding everything again for every prompt.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "router/tarsi/config.hpp"
#include "router/tarsi/encoding.hpp"
#include "router/tokenizer/tokenizer.hpp"

namespace plexa::router::tarsi {
namespace {

namespace fs = std::filesystem;
const fs::path kFixtures = fs::path(PLEXA_SOURCE_DIR) / "router-core/router/tarsi/testdata";

// Lets the real tokenizer serve as a TextEncoder. The encode_prefix override is essential: the
// base class would encode the whole text, and the shortened path would go untested.
class Encoder final : public TextEncoder {
 public:
  explicit Encoder(tokenizer::Tokenizer t) : t_(std::move(t)) {}
  base::Result<std::vector<std::uint32_t>> encode(std::string_view text) const override { return t_.encode(text); }
  base::Result<std::vector<std::uint32_t>> encode_prefix(std::string_view text, std::size_t n) const override {
    return t_.encode_prefix(text, n);
  }
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return t_.token_to_id(token); }

 private:
  tokenizer::Tokenizer t_;
};

// Gives 44 prompts: three short ones, five lengths at eight shifts each, and one full of markers.
// The accented and Japanese characters take several bytes each, so a cut made by bytes can fall
// inside a character.
std::vector<std::string> prompts() {
  std::vector<std::string> out = {"", "write a python function that sorts a list", "[MASK] [MASK]x y[MASK]"};
  std::string sentence = "Please summarize this r\xC3\xA9sum\xC3\xA9 and translate it into \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E: ";
  for (int len : {400, 2100, 2300, 8000, 20000}) {
    // Grows by whole sentences, so a prompt ends up at or somewhat above len bytes. The current
    // size is written into the text to make the repetitions differ.
    std::string p;
    while (p.size() < static_cast<std::size_t>(len)) p += sentence + std::to_string(p.size()) + " ";
    // The same text shifted by a byte at a time: the cut lands everywhere.
    for (int shift = 0; shift < 8; ++shift) out.push_back(std::string(shift, 'x') + p);
  }
  // Replacing the marker shrinks each 41-byte repetition to 36, so offsets in the raw and the
  // replaced text drift apart. A prefix measured on the wrong one would show up.
  std::string words;
  while (words.size() < 9000) words += "supercalifragilistic[MASK]expialidocious ";
  out.push_back(words);
  return out;
}

TEST(TarsiPreparedInput, SequencesMatchEncodingEverythingAgain) {
  struct Case {
    const char* name;
    const char* config;
    bool cuts;  // long prompts are encoded only in part
  };
  const Case cases[] = {
      {"defaults", "{}", true},
      {"short sequences", R"({"max_len": 128, "head_max_len": 64})", true},
      {"markers that do not fit", R"({"max_len": 64})", true},
      {"no cut needed", R"({"max_len": 100000})", false},
  };
  auto tok = tokenizer::Tokenizer::from_file(kFixtures / "tokenizer.json");
  ASSERT_TRUE(tok.ok());
  auto encoder = std::make_shared<const Encoder>(std::move(tok).take_value());
  const auto questions = build_questions();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse_config(c.config);
    ASSERT_TRUE(config.ok());
    auto state = resolve_special_tokens(encoder, *config);
    ASSERT_TRUE(state.ok());
    const PreparedQuestions prepared = prepare_questions(*state, questions);
    // With no error there is one prepared question for each question, so the index q below is
    // valid in both lists.
    ASSERT_FALSE(prepared.error);
    bool cut_seen = false;
    for (const auto& prompt : prompts()) {
      SCOPED_TRACE("prompt of " + std::to_string(prompt.size()) + " bytes");
      // The reference replaces the markers and encodes everything; encode_prompt receives the raw
      // prompt and has to arrive at the same leading ids by itself.
      auto all_ids = encode(*state, replace_mask_markers(prompt));
      ASSERT_TRUE(all_ids.ok());
      auto some_ids = encode_prompt(*state, prepared, prompt);
      ASSERT_TRUE(some_ids.ok());
      // One shortened prompt is enough for a configuration, as the short prompts fit whole.
      cut_seen = cut_seen || some_ids->size() < all_ids->size();
      for (std::size_t q = 0; q < questions.size(); ++q) {
        auto before = build_sequence(*state, questions[q], *all_ids);
        auto now = build_sequence(*state, prepared.questions[q], *some_ids);
        // Both ways must succeed or fail together. With a max_len of 64 the markers may not fit;
        // then the error texts are compared and the rest is skipped, as there is no sequence to
        // read.
        ASSERT_EQ(before.ok(), now.ok());
        if (!before.ok()) {
          EXPECT_EQ(now.error().to_string(), before.error().to_string());
          continue;
        }
        EXPECT_EQ(now->input_ids, before->input_ids);
        EXPECT_EQ(now->marker_positions, before->marker_positions);
        EXPECT_EQ(now->head, before->head);
      }
    }
    // Guards the test itself: if no prompt were ever shortened, the comparisons above would hold
    // without proving anything. The last case checks the opposite, that a large max_len leaves
    // prompts whole.
    EXPECT_EQ(cut_seen, c.cuts);
  }
}

}  // namespace
}  // namespace plexa::router::tarsi
