/*
 * Checks the fixed questions, the special-token look-up, the layout of a sequence and the padding
 * of a batch against values worked out by hand. A fake tokenizer turns each byte into one id, so
 * cuts and marker positions follow from string lengths. Most tests get their state from
 * state_with, build sequences from build_questions and a byte-encoded prompt, and compare ids and
 * marker positions. The batch tests then pass finished sequences to build_batch.
 */
#include "router/tarsi/encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace plexa::router::tarsi {
namespace {

// All four lie below 100, the lowest id ByteEncoder gives to a byte, so a separator or marker
// found in a sequence can't be mistaken for text.
constexpr std::uint32_t kPad = 0, kCls = 1, kSep = 2, kMask = 3;

// One id per byte (100 + byte value), so every length below is a byte count.
class ByteEncoder : public TextEncoder {
 public:
  explicit ByteEncoder(std::map<std::string, std::uint32_t> specials) : specials_(std::move(specials)) {}
  base::Result<std::vector<std::uint32_t>> encode(std::string_view text) const override {
    std::vector<std::uint32_t> ids;
    // The unsigned loop variable matters: where char is signed, byte 0x9C would be -100 and its id
    // 0, the same as kPad.
    for (unsigned char c : text) ids.push_back(100 + c);
    return ids;
  }
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    // The map is keyed by std::string, so the view is copied for the look-up. A token left out of
    // the map gives nullopt, which is how the tests simulate an incomplete vocabulary.
    auto it = specials_.find(std::string(token));
    if (it == specials_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::uint32_t> specials_;
};

std::shared_ptr<const TextEncoder> byte_encoder() {
  return std::make_shared<ByteEncoder>(std::map<std::string, std::uint32_t>{
      {"[PAD]", kPad}, {"[CLS]", kCls}, {"[SEP]", kSep}, {"[MASK]", kMask}});
}

EncoderState state_with(TarsiConfig config = {}) {
  // The result is taken unchecked because byte_encoder knows all four special tokens.
  return resolve_special_tokens(byte_encoder(), config).take_value();
}

std::vector<std::uint32_t> bytes(std::string_view text) {
  // Text encoding ignores the special-token map, so an empty one will do. A "[MASK]" in the text
  // would become six byte ids here, not kMask.
  return ByteEncoder({}).encode(text).take_value();
}

TEST(TarsiQuestions, HaveTheFixedTextsInOrder) {
  auto q = build_questions();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].head, QuestionHead::Choice);
  EXPECT_EQ(q[0].text, "What kind of task is the user asking an AI assistant to do?");
  ASSERT_EQ(q[0].options.size(), 5u);
  // The order of the options matters as much as their wording: the index of a task-kind option is
  // the category.
  EXPECT_EQ(q[0].options[0],
            "code: programming, debugging, code review, writing scripts, shell commands, SQL, APIs");
  EXPECT_EQ(q[0].options[3],
            "summarize_extract: summarizing, extracting fields, rewriting, or translating text the "
            "user provides");
  EXPECT_EQ(q[1].head, QuestionHead::Score);
  EXPECT_EQ(q[1].text, "How difficult is this request for an AI assistant to answer well?");
  EXPECT_EQ(q[1].options, (std::vector<std::string>{"level 0: trivial", "level 1: simple",
                                                    "level 2: moderate", "level 3: hard",
                                                    "level 4: expert"}));
}

TEST(TarsiSpecialTokens, NamesTheFirstMissingToken) {
  struct Case {
    const char* name;
    std::map<std::string, std::uint32_t> specials;
    const char* error;
  };
  // The second case lacks two tokens and must name "[CLS]", which shows that the look-up order
  // decides the error and not the order of the map.
  const Case cases[] = {
      {"no pad", {{"[CLS]", 1}, {"[SEP]", 2}, {"[MASK]", 3}}, "tokenizer has no [PAD]"},
      {"no cls, no mask", {{"[SEP]", 2}, {"[PAD]", 0}}, "tokenizer has no [CLS]"},
      {"no sep", {{"[CLS]", 1}, {"[MASK]", 3}, {"[PAD]", 0}}, "tokenizer has no [SEP]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = resolve_special_tokens(std::make_shared<ByteEncoder>(c.specials), {});
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().to_string(), c.error);
  }
  auto ok = state_with();
  // The four ids differ, so two fields filled the wrong way round would show up here.
  EXPECT_EQ(std::vector<std::uint32_t>({ok.cls_id, ok.sep_id, ok.mask_id, ok.pad_id}),
            std::vector<std::uint32_t>({kCls, kSep, kMask, kPad}));
}

TEST(TarsiMaskMarkers, AreReplacedBySpaces) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Neighbouring markers give one space each and are not merged. In "[[MASK]]" only the inner
  // marker goes, leaving the outer brackets. The match is exact, so an unclosed or lower-case
  // marker stays, and multi-byte characters beside a marker keep their bytes.
  const Case cases[] = {
      {"", ""},
      {"[MASK]", " "},
      {"a[MASK]b[MASK]c", "a b c"},
      {"[MASK][MASK]", "  "},
      {"[[MASK]]", "[ ]"},
      {"[MASK", "[MASK"},
      {"[mask] stays", "[mask] stays"},
      {"é[MASK]日本", "é 日本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(replace_mask_markers(c.in), c.out);
  }
}

TEST(TarsiOption, IsMaskThenAtMost48IdsOfSpacePlusText) {
  auto state = state_with();
  auto short_option = encode_option(state, "ab").take_value();
  EXPECT_EQ(short_option, (std::vector<std::uint32_t>{kMask, 100 + ' ', 100 + 'a', 100 + 'b'}));

  auto long_option = encode_option(state, std::string(80, 'x')).take_value();
  // The space and 80 letters make 81 ids, cut to 48; "[MASK]" comes on top. The space counts
  // towards the 48, so 47 letters remain.
  ASSERT_EQ(long_option.size(), 49u);
  EXPECT_EQ(long_option[0], kMask);
  EXPECT_EQ(long_option[1], 100u + ' ');

  // A marker inside an option would give the model a sixth slot.
  auto masked = encode_option(state, "a[MASK]").take_value();
  // The marker in the text became a space before encoding, so the last id is that of a space and
  // kMask appears only at the front.
  EXPECT_EQ(masked, (std::vector<std::uint32_t>{kMask, 100 + ' ', 100 + 'a', 100 + ' '}));
}

// The ids from the closing separator of the options to the end.
std::vector<std::uint32_t> tail_after_options(const EncodedSequence& s, std::size_t last_option_len) {
  // A marker position is the index of the "[MASK]" itself, so last_option_len has to count that id
  // along with the option's text.
  std::size_t end_of_options = s.marker_positions.back() + last_option_len;
  return {s.input_ids.begin() + end_of_options, s.input_ids.end()};
}

TEST(TarsiSequence, LaysOutQuestionOptionsAndPrompt) {
  auto state = state_with();
  auto questions = build_questions();
  auto prompt = bytes("hi");

  // Difficulty options are short (" level 0: trivial" is 17 bytes), so nothing
  // of that question is cut.
  auto seq = build_sequence(state, questions[1], prompt).take_value();
  // The expected ids are put together piece by piece, independently of build_sequence. The
  // question's head takes 16 + 65 = 81 ids and the options 86 with their markers, 167 in all and
  // within the budget of 192.
  std::vector<std::uint32_t> expected = {kCls};
  auto head = bytes("score question: " + questions[1].text);
  expected.insert(expected.end(), head.begin(), head.end());
  expected.push_back(kSep);
  std::vector<std::size_t> markers;
  for (const auto& o : questions[1].options) {
    // Recorded before the push, so that the position is the index of the "[MASK]" and not of the
    // id after it.
    markers.push_back(expected.size());
    expected.push_back(kMask);
    auto ids = bytes(" " + o);
    expected.insert(expected.end(), ids.begin(), ids.end());
  }
  expected.push_back(kSep);
  expected.insert(expected.end(), prompt.begin(), prompt.end());
  expected.push_back(kSep);
  EXPECT_EQ(seq.input_ids, expected);
  EXPECT_EQ(seq.marker_positions, markers);
  EXPECT_EQ(seq.head, QuestionHead::Score);

  // Task-kind options exceed the budget: each is cut to (192 - 16) / 5 = 35
  // ids, and the question keeps 192 - 175 = 17 ids.
  auto task = build_sequence(state, questions[0], prompt).take_value();
  // The first marker follows "[CLS]", 17 question ids and "[SEP]": 1 + 17 + 1 = 19. The others are
  // 35 apart, the length of a cut option.
  EXPECT_EQ(task.marker_positions, (std::vector<std::size_t>{19, 54, 89, 124, 159}));
  auto task_head = bytes("choice question: ");
  // "choice question: " is exactly 17 bytes, so the lead-in uses up everything the question may
  // keep and none of its own text is left.
  EXPECT_TRUE(std::equal(task_head.begin(), task_head.end(), task.input_ids.begin() + 1));
  EXPECT_EQ(task.input_ids[18], kSep);
  EXPECT_EQ(task.input_ids.size(), 1 + 17 + 1 + 175 + 1 + prompt.size() + 1);
}

TEST(TarsiSequence, EmptyPromptEndsWithTwoSeparators) {
  auto state = state_with();
  auto q = build_questions();
  auto seq = build_sequence(state, q[1], {}).take_value();
  // The added 1 is the option's "[MASK]". The full text length can be used because the difficulty
  // options are not cut under the default budget.
  EXPECT_EQ(tail_after_options(seq, 1 + bytes(" " + q[1].options[4]).size()),
            (std::vector<std::uint32_t>{kSep, kSep}));
}

TEST(TarsiSequence, LongPromptFillsMaxLenKeepingItsStart) {
  auto state = state_with();
  std::string text;
  // Gives 1490 bytes, far more than fits beside either question. The running numbers make the
  // words differ, so a prompt kept from the wrong place would not compare equal.
  for (int i = 0; i < 200; ++i) text += "word" + std::to_string(i) + " ";
  auto prompt = bytes(text);
  for (const auto& q : build_questions()) {
    SCOPED_TRACE(q.text);
    auto seq = build_sequence(state, q, prompt).take_value();
    ASSERT_EQ(seq.input_ids.size(), 512u);
    EXPECT_EQ(seq.input_ids.back(), kSep);
    // Option ids are bytes (>= 100), so the first separator after the last
    // marker closes the options and the prompt follows it.
    auto sep = std::find(seq.input_ids.begin() + seq.marker_positions.back(),
                         seq.input_ids.end(), kSep);
    std::size_t start = (sep - seq.input_ids.begin()) + 1;
    // Index 511 holds the final separator, so the prompt fills start to 510. For the task question
    // the options close at 194, start is 195 and 316 ids are kept.
    std::size_t kept = 511 - start;
    EXPECT_TRUE(std::equal(prompt.begin(), prompt.begin() + kept, seq.input_ids.begin() + start));
  }
}

TEST(TarsiSequence, BudgetsCutOptionsAndQuestion) {
  struct Case {
    const char* name;
    std::uint64_t head_max_len;
    std::size_t option_len;  // ids per option after the cut, "[MASK]" included
    std::size_t head_len;    // ids of the question text kept
  };
  const Case cases[] = {
      {"defaults", 192, 35, 17},
      // (30 - 16) / 5 = 2 is raised to 4; the question gets 30 - 20 = 10.
      {"tight", 30, 4, 10},
      // Nothing is left for the question, which keeps 8 ids.
      {"exhausted", 20, 4, 8},
      // A budget below the slack still cuts options to 4.
      {"tiny", 3, 4, 8},
  };
  // The task-kind question is used because its options are longer than each limit in the table, so
  // the cut length shows in the marker spacing.
  auto q = build_questions()[0];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TarsiConfig config;
    config.head_max_len = c.head_max_len;
    auto seq = build_sequence(state_with(config), q, bytes("p")).take_value();
    const auto& m = seq.marker_positions;
    ASSERT_EQ(m.size(), 5u);
    // "[CLS]" and "[SEP]" enclose the question. In the "tight" case the first marker is at 1 + 10
    // + 1 = 12 and the next at 16.
    EXPECT_EQ(m[0], 1 + c.head_len + 1);
    for (std::size_t i = 1; i < m.size(); ++i) EXPECT_EQ(m[i] - m[i - 1], c.option_len);
    for (std::size_t pos : m) EXPECT_EQ(seq.input_ids[pos], kMask);
  }
}

TEST(TarsiSequence, FailsWhenMarkersDoNotFitMaxLen) {
  TarsiConfig config;
  config.max_len = 64;
  // Only the marker itself has to fit: the second option would run from 54 to 88, past the limit
  // of 64, and still counts. Too few markers is an error and not a shorter sequence, since each
  // option needs its slot.
  auto seq = build_sequence(state_with(config), build_questions()[0], bytes("hello"));
  ASSERT_FALSE(seq.ok());
  // Markers land at 19 and 54; the third starts at 89.
  EXPECT_EQ(seq.error().to_string(), "only 2 of 5 option markers fit");
}

TEST(TarsiBatch, PadsShorterRowsAndFlagsMarkers) {
  auto state = state_with();
  auto q = build_questions();
  auto prompt = bytes("sort this list");
  std::vector<EncodedSequence> seqs = {build_sequence(state, q[0], prompt).take_value(),
                                       build_sequence(state, q[1], prompt).take_value()};
  // Rows of equal length would leave the padding untested. Here they have 210 and 185 ids, so the
  // second row gets 25 padding columns.
  ASSERT_NE(seqs[0].input_ids.size(), seqs[1].input_ids.size());
  auto batch = build_batch(seqs, kPad);
  const std::size_t L = std::max(seqs[0].input_ids.size(), seqs[1].input_ids.size());
  ASSERT_EQ(batch.rows, 2u);
  ASSERT_EQ(batch.columns, L);
  ASSERT_EQ(batch.markers, 5u);
  EXPECT_EQ(batch.qtype, (std::vector<std::int64_t>{0, 1}));
  // Two rows of five options fill all ten slots, so no marker slot is masked out.
  EXPECT_EQ(batch.marker_mask, std::vector<std::uint8_t>(10, 1));
  for (std::size_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    const auto& ids = seqs[r].input_ids;
    for (std::size_t j = 0; j < L; ++j) {
      bool real = j < ids.size();
      // Rows lie one after another, so column j of row r is at r * L + j. Past the end of a
      // sequence the id is the padding id and the attention mask is 0.
      EXPECT_EQ(batch.input_ids[r * L + j], real ? std::int64_t(ids[j]) : std::int64_t(kPad));
      EXPECT_EQ(batch.attention_mask[r * L + j], real ? 1 : 0);
    }
    for (std::size_t j = 0; j < 5; ++j)
      EXPECT_EQ(batch.marker_pos[r * 5 + j], std::int64_t(seqs[r].marker_positions[j]));
  }
}

TEST(TarsiBatch, KeepsAtLeastTwoMarkerSlots) {
  EncodedSequence one{{kCls, kMask, kSep}, {1}, QuestionHead::Choice};
  // The padding id is 7 so that it can be told apart from the 0 expected in the unused marker
  // slot. That 0 is also a real column, so only marker_mask tells the slot is empty.
  auto batch = build_batch(std::span(&one, 1), 7);
  EXPECT_EQ(batch.markers, 2u);
  EXPECT_EQ(batch.marker_pos, (std::vector<std::int64_t>{1, 0}));
  EXPECT_EQ(batch.marker_mask, (std::vector<std::uint8_t>{1, 0}));
}

}  // namespace
}  // namespace plexa::router::tarsi
