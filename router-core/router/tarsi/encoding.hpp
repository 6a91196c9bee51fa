#pragma once
// How a prompt becomes model input: two multiple-choice questions, each laid
// out as one token sequence with a "[MASK]" in front of every option, then
// batched into the five arrays the model takes. Everything here is
// deterministic and lock-free; workers share the encoder state read-only.

#include "base/error.hpp"
#include "router/tarsi/config.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::router::tarsi {

// The part of a tokenizer the classifier uses: encoding without special
// tokens (its own truncation and padding off) and vocabulary look-up.
class TextEncoder {
 public:
  virtual ~TextEncoder() = default;
  virtual base::Result<std::vector<std::uint32_t>> encode(std::string_view text) const = 0;
  // At least the first min_ids ids of encode(text) (all when there are
  // fewer), identical to them; more may follow.
  virtual base::Result<std::vector<std::uint32_t>> encode_prefix(std::string_view text,
                                                                 std::size_t min_ids) const {
    return encode(text);
  }
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
};

struct EncoderState {
  std::shared_ptr<const TextEncoder> tokenizer;
  TarsiConfig config;
  std::uint32_t cls_id = 0;
  std::uint32_t sep_id = 0;
  std::uint32_t mask_id = 0;
  std::uint32_t pad_id = 0;
};

// Which output head answers a question; its value is sent as "qtype".
enum class QuestionHead : std::int64_t { Choice = 0, Score = 1 };
std::string_view head_name(QuestionHead head);

struct Question {
  std::string text;
  std::vector<std::string> options;
  QuestionHead head;
};

// The part of a question's sequence that does not depend on the prompt:
// "[CLS]", the kept question ids, "[SEP]", the options, "[SEP]". Built once
// at load, as every prompt gets the same.
struct PreparedQuestion {
  std::vector<std::uint32_t> ids;
  std::vector<std::size_t> marker_positions;
  QuestionHead head = QuestionHead::Choice;
};

// The questions' own parts in question order, up to the first question
// whose encoding failed; that error then follows them (every classification
// reports it where building that question's sequence would have failed).
struct PreparedQuestions {
  std::vector<PreparedQuestion> questions;
  std::optional<base::Error> error;
  // The most prompt ids any sequence can keep: a prompt is encoded only
  // this far.
  std::size_t prompt_ids = 0;
};

struct EncodedSequence {
  std::vector<std::uint32_t> input_ids;
  std::vector<std::size_t> marker_positions;  // one per option, in option order
  QuestionHead head = QuestionHead::Choice;
};

// Row-major model inputs, one row per sequence.
struct ClassifierBatch {
  std::size_t rows = 0;     // B
  std::size_t columns = 0;  // L, the longest sequence
  std::size_t markers = 0;  // M, at least 2
  std::vector<std::int64_t> input_ids;       // [B, L]
  std::vector<std::int64_t> attention_mask;  // [B, L]
  std::vector<std::int64_t> marker_pos;      // [B, M]
  std::vector<std::uint8_t> marker_mask;     // [B, M], one byte per boolean
  std::vector<std::int64_t> qtype;           // [B]
};

// Task kind first (its option index is the category), difficulty second.
std::vector<Question> build_questions();

// Looks the four special tokens up in the order "[CLS]", "[SEP]", "[MASK]",
// "[PAD]"; the first missing one is named in the error.
base::Result<EncoderState> resolve_special_tokens(std::shared_ptr<const TextEncoder> tokenizer,
                                                  TarsiConfig config);

// Every "[MASK]" replaced by one space, so no marker appears outside the
// option slots.
std::string replace_mask_markers(std::string_view text);

base::Result<std::vector<std::uint32_t>> encode(const EncoderState& state, std::string_view text);
// "[MASK]" followed by at most 48 ids of " " + option text.
base::Result<std::vector<std::uint32_t>> encode_option(const EncoderState& state,
                                                       std::string_view option);
base::Result<PreparedQuestion> prepare_question(const EncoderState& state, const Question& question);
PreparedQuestions prepare_questions(const EncoderState& state, const std::vector<Question>& questions);
base::Result<EncodedSequence> build_sequence(const EncoderState& state, const PreparedQuestion& question,
                                             std::span<const std::uint32_t> prompt_ids);
base::Result<EncodedSequence> build_sequence(const EncoderState& state, const Question& question,
                                             std::span<const std::uint32_t> prompt_ids);
// The prompt's ids as far as any sequence keeps them (with `questions`
// prepared for this state).
base::Result<std::vector<std::uint32_t>> encode_prompt(const EncoderState& state,
                                                       const PreparedQuestions& questions,
                                                       std::string_view prompt);
ClassifierBatch build_batch(std::span<const EncodedSequence> sequences, std::uint32_t pad_id);

}  // namespace plexa::router::tarsi
