/*
 * Builds the token sequences and the padded batch that the model reads. A question is prepared
 * once as [CLS], question text, [SEP], options each led by [MASK], [SEP]; a classification then
 * appends the prompt and a last [SEP]. The positions of those [MASK] ids are recorded on the way,
 * since they tell the model where each option begins. Two budgets apply: head_max_len shapes the
 * question part, and max_len limits the full sequence. prepare_questions works out how much of the
 * prompt can be used, encode_prompt encodes about that much, and build_sequence makes the final
 * cut.
 */
#include "router/tarsi/encoding.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace plexa::router::tarsi {
namespace {

constexpr std::string_view kMask = "[MASK]";
// Limits the ids of an option's text; the [MASK] in front is extra, so an uncut option has at most
// 49 ids.
constexpr std::size_t kOptionIds = 48;
// The options are cut once the question part leaves fewer than this many
// ids of its budget; the question text never drops below kMinHeadIds.
constexpr std::int64_t kOptionSlack = 16;
// Counts the leading [MASK], so an option cut this far keeps three ids of its text.
constexpr std::size_t kMinOptionIds = 4;
constexpr std::size_t kMinHeadIds = 8;

struct CategoryOption {
  std::string_view key;
  std::string_view description;
};

// The position is the answer: index 2 winning means "creative". Reordering the entries changes the
// category that classify reports.
constexpr std::array<CategoryOption, 5> kTaskOptions = {{
    {"code", "programming, debugging, code review, writing scripts, shell commands, SQL, APIs"},
    {"math_reasoning", "math problems, proofs, logic puzzles, step-by-step quantitative reasoning"},
    {"creative", "stories, poems, song lyrics, roleplay, jokes, brainstorming names or ideas"},
    {"summarize_extract",
     "summarizing, extracting fields, rewriting, or translating text the user provides"},
    {"general", "factual questions, explanations, advice, recommendations, casual conversation"},
}};

// The index is the level's number in the option text and its weight in the complexity score, so
// the list must run from easy to hard.
constexpr std::array<std::string_view, 5> kLevels = {"trivial", "simple", "moderate", "hard",
                                                     "expert"};

std::size_t total_length(const std::vector<std::vector<std::uint32_t>>& lists) {
  std::size_t total = 0;
  for (const auto& l : lists) total += l.size();
  return total;
}

}  // namespace

std::string_view head_name(QuestionHead head) {
  return head == QuestionHead::Choice ? "choice" : "score";
}

// Task comes first and difficulty second because classify reads the probability lists by that
// position. The options become texts such as "level 0: trivial".
std::vector<Question> build_questions() {
  Question task{"What kind of task is the user asking an AI assistant to do?", {},
                QuestionHead::Choice};
  for (const auto& o : kTaskOptions) {
    std::string text(o.key);
    if (!o.description.empty()) text += ": " + std::string(o.description);
    task.options.push_back(std::move(text));
  }
  Question difficulty{"How difficult is this request for an AI assistant to answer well?", {},
                      QuestionHead::Score};
  for (std::size_t level = 0; level < kLevels.size(); ++level)
    difficulty.options.push_back("level " + std::to_string(level) + ": " +
                                 std::string(kLevels[level]));
  std::vector<Question> questions;
  questions.push_back(std::move(task));
  questions.push_back(std::move(difficulty));
  return questions;
}

base::Result<EncoderState> resolve_special_tokens(std::shared_ptr<const TextEncoder> tokenizer,
                                                  TarsiConfig config) {
  EncoderState state;
  // Each token is paired with the field that receives its id. The lookup runs in this order and
  // stops at the first token the tokenizer lacks, which is the one the error names.
  const std::array<std::pair<std::string_view, std::uint32_t*>, 4> wanted = {{
      {"[CLS]", &state.cls_id},
      {"[SEP]", &state.sep_id},
      {"[MASK]", &state.mask_id},
      {"[PAD]", &state.pad_id},
  }};
  for (const auto& [token, slot] : wanted) {
    auto id = tokenizer->token_to_id(token);
    if (!id) return base::Error("tokenizer has no " + std::string(token));
    *slot = *id;
  }
  // Moved only after the loop, which still needs the pointer for its lookups.
  state.tokenizer = std::move(tokenizer);
  state.config = std::move(config);
  return state;
}

// Keeps marker text in a prompt or option from being encoded as a further [MASK] among the real
// ones. Each marker becomes one space, so "a[MASK]b" gives "a b". The space also stops the pieces
// on either side from joining into a new marker: "[MA[MASK]SK]" becomes "[MA SK]".
std::string replace_mask_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    std::size_t found = text.find(kMask, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.push_back(' ');
    at = found + kMask.size();
  }
  out.append(text.substr(at));
  return out;
}

base::Result<std::vector<std::uint32_t>> encode(const EncoderState& state, std::string_view text) {
  return state.tokenizer->encode(text);
}

base::Result<std::vector<std::uint32_t>> encode_option(const EncoderState& state,
                                                       std::string_view option) {
  std::string spaced = " ";
  spaced += replace_mask_markers(option);
  auto ids = PLEXA_TRY(encode(state, spaced));
  std::vector<std::uint32_t> out;
  out.reserve(1 + std::min(ids.size(), kOptionIds));
  // The marker has to be the option's first id, because prepare_question records the option's
  // start as its marker position and shortens options from the end.
  out.push_back(state.mask_id);
  out.insert(out.end(), ids.begin(), ids.begin() + std::min(ids.size(), kOptionIds));
  return out;
}

// Fits question text and options into head_max_len, shortening the options first and then the
// text. The three special ids are not counted, and the minimum sizes win over the budget, so the
// result can be longer than head_max_len.
base::Result<PreparedQuestion> prepare_question(const EncoderState& state, const Question& question) {
  const std::uint64_t head_max_len = state.config.head_max_len;

  std::string head_text = std::string(head_name(question.head)) + " question: " +
                          replace_mask_markers(question.text);
  auto head = PLEXA_TRY(encode(state, head_text));

  std::vector<std::vector<std::uint32_t>> options;
  options.reserve(question.options.size());
  for (const auto& option : question.options) options.push_back(PLEXA_TRY(encode_option(state, option)));

  // Signed on purpose: options longer than the whole budget must still cut.
  const auto budget = static_cast<std::int64_t>(
      std::min<std::uint64_t>(head_max_len, std::numeric_limits<std::int64_t>::max()));
  std::size_t total = total_length(options);
  // With a budget of 192 and five options of 49 ids, 192 - 245 = -53 is below 16, so each share is
  // (192 - 16) / 5 = 35. The options then take 175 ids and leave 17 for the question text.
  if (budget - static_cast<std::int64_t>(total) < kOptionSlack) {
    // At least 1, so that a question without options does not divide by zero.
    const auto n = static_cast<std::int64_t>(std::max<std::size_t>(options.size(), 1));
    // Floor division: a budget below the slack gives a negative share.
    std::int64_t share = budget - kOptionSlack;
    // C++ division rounds toward zero, hence the separate negative branch: a budget of 3 with five
    // options gives -13, and -((13 + 4) / 5) = -3. The minimum below then lifts the cut to 4.
    share = share >= 0 ? share / n : -((-share + n - 1) / n);
    const std::size_t cut = static_cast<std::size_t>(
        std::max<std::int64_t>(static_cast<std::int64_t>(kMinOptionIds), share));
    // Trims from the end, so the leading [MASK] survives; options already short enough keep their
    // length.
    for (auto& o : options)
      if (o.size() > cut) o.resize(cut);
    total = total_length(options);
  }

  // May be negative when the minimum option sizes exceed the budget; the maximum below then still
  // keeps 8 ids of text, or all of a shorter one.
  const std::int64_t head_room = budget - static_cast<std::int64_t>(total);
  const std::size_t keep_head = std::min(
      head.size(),
      static_cast<std::size_t>(std::max<std::int64_t>(static_cast<std::int64_t>(kMinHeadIds),
                                                      head_room)));

  PreparedQuestion prepared;
  prepared.head = question.head;
  auto& ids = prepared.ids;
  ids.push_back(state.cls_id);
  ids.insert(ids.end(), head.begin(), head.begin() + keep_head);
  ids.push_back(state.sep_id);
  prepared.marker_positions.reserve(options.size());
  for (const auto& o : options) {
    // Taken before the option is appended, so it is the index of the option's [MASK].
    prepared.marker_positions.push_back(ids.size());
    ids.insert(ids.end(), o.begin(), o.end());
  }
  ids.push_back(state.sep_id);
  return prepared;
}

// Stops at the first question that fails and stores its error instead of returning it, so the
// caller can keep the result and report the error with each prompt.
PreparedQuestions prepare_questions(const EncoderState& state, const std::vector<Question>& questions) {
  PreparedQuestions out;
  for (const auto& q : questions) {
    auto prepared = prepare_question(state, q);
    if (!prepared.ok()) {
      out.error = prepared.error();
      break;
    }
    out.questions.push_back(std::move(prepared).take_value());
  }
  for (const auto& q : out.questions) {
    const std::uint64_t k = q.ids.size();
    // Room left for the prompt after the k question ids and the closing [SEP]: 512 - 195 - 1 =
    // 316. The comparison comes first because the unsigned subtraction would wrap for a long
    // question. The largest room is kept, since one encoded prompt serves all questions.
    const std::uint64_t room = state.config.max_len >= k + 1 ? state.config.max_len - k - 1 : 0;
    out.prompt_ids = std::max(out.prompt_ids, static_cast<std::size_t>(
                                                  std::min<std::uint64_t>(room, std::numeric_limits<std::size_t>::max())));
  }
  return out;
}

base::Result<std::vector<std::uint32_t>> encode_prompt(const EncoderState& state,
                                                       const PreparedQuestions& questions,
                                                       std::string_view prompt) {
  // Most prompts hold no marker, and need no cleaned copy.
  std::string cleaned;
  std::string_view text = prompt;
  // The view points into cleaned, which therefore has to live until the encoding below is done.
  if (prompt.find(kMask) != std::string_view::npos) text = cleaned = replace_mask_markers(prompt);
  // Without prepared questions every classification fails after encoding;
  // the whole prompt is encoded so its own error still comes first.
  if (questions.error) return encode(state, text);
  // Encoding stops early for long prompts, as ids beyond the largest room would be dropped anyway;
  // build_sequence cuts any surplus.
  return state.tokenizer->encode_prefix(text, questions.prompt_ids);
}

base::Result<EncodedSequence> build_sequence(const EncoderState& state, const Question& question,
                                             std::span<const std::uint32_t> prompt_ids) {
  // For a single use; a question asked repeatedly is better prepared once and passed to the other
  // overload.
  return build_sequence(state, PLEXA_TRY(prepare_question(state, question)), prompt_ids);
}

// Appends as much of the prompt's start as fits, then the closing [SEP]. Fails if the length limit
// cuts off an option marker.
base::Result<EncodedSequence> build_sequence(const EncoderState& state, const PreparedQuestion& question,
                                             std::span<const std::uint32_t> prompt_ids) {
  const std::uint64_t max_len = state.config.max_len;
  EncodedSequence seq;
  seq.head = question.head;
  auto& ids = seq.input_ids;
  ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_len, question.ids.size() + prompt_ids.size() + 1)));
  ids.assign(question.ids.begin(), question.ids.end());
  const auto& markers = question.marker_positions;
  const std::size_t option_count = markers.size();

  const std::uint64_t k = ids.size();
  // The same sum as in prepare_questions. The two must agree, or the prompt could be encoded too
  // short for the room used here.
  const std::uint64_t room = max_len >= k + 1 ? max_len - k - 1 : 0;
  const std::size_t keep_prompt =
      static_cast<std::size_t>(std::min<std::uint64_t>(room, prompt_ids.size()));
  ids.insert(ids.end(), prompt_ids.begin(), prompt_ids.begin() + keep_prompt);
  ids.push_back(state.sep_id);

  // Applies when the question part alone fills the limit: with max_len 24 and 60 question ids the
  // room is 0, and the 61 ids are cut to 24.
  if (ids.size() > max_len) ids.resize(static_cast<std::size_t>(max_len));

  seq.marker_positions.reserve(option_count);
  // Markers at or past the limit were cut off with their ids and must not point outside the
  // sequence.
  for (std::size_t pos : markers)
    if (pos < max_len) seq.marker_positions.push_back(pos);
  if (seq.marker_positions.size() < option_count)
    return base::Error("only " + std::to_string(seq.marker_positions.size()) + " of " +
                       std::to_string(option_count) + " option markers fit");
  return seq;
}

// Lays the sequences out as rows of equal length, padded to the longest one, with masks that tell
// real entries from padding.
ClassifierBatch build_batch(std::span<const EncodedSequence> sequences, std::uint32_t pad_id) {
  ClassifierBatch batch;
  batch.rows = sequences.size();
  // The marker columns never number fewer than two, even if the questions have fewer options.
  batch.markers = 2;
  for (const auto& s : sequences) {
    batch.columns = std::max(batch.columns, s.input_ids.size());
    batch.markers = std::max(batch.markers, s.marker_positions.size());
  }
  const std::size_t B = batch.rows, L = batch.columns, M = batch.markers;
  // Every element of the two large arrays is written once: a row's ids or
  // ones, then its padding.
  batch.input_ids.reserve(B * L);
  batch.attention_mask.reserve(B * L);
  for (const auto& s : sequences) {
    const std::size_t n = s.input_ids.size();
    batch.input_ids.insert(batch.input_ids.end(), s.input_ids.begin(), s.input_ids.end());
    batch.input_ids.insert(batch.input_ids.end(), L - n, static_cast<std::int64_t>(pad_id));
    batch.attention_mask.insert(batch.attention_mask.end(), n, 1);
    batch.attention_mask.insert(batch.attention_mask.end(), L - n, 0);
  }
  // Unused marker slots keep position 0, which is also a valid index, so marker_mask is what tells
  // them apart. Slot j of row r lies at r * M + j: with five columns, slot 2 of row 1 is element
  // 7.
  batch.marker_pos.assign(B * M, 0);
  batch.marker_mask.assign(B * M, 0);
  batch.qtype.assign(B, 0);
  for (std::size_t r = 0; r < B; ++r) {
    const auto& s = sequences[r];
    for (std::size_t j = 0; j < s.marker_positions.size(); ++j) {
      batch.marker_pos[r * M + j] = static_cast<std::int64_t>(s.marker_positions[j]);
      batch.marker_mask[r * M + j] = 1;
    }
    // The enum's numeric value goes into the batch, so renumbering QuestionHead would change what
    // the model is given.
    batch.qtype[r] = static_cast<std::int64_t>(s.head);
  }
  return batch;
}

}  // namespace plexa::router::tarsi
