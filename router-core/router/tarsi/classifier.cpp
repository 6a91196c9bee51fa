/*
 * Turns a model folder into a working classifier, and a prompt into a category, a confidence, a
 * complexity and a latency. Loading reads the tokenizer and the config, opens the model, looks up
 * the special token ids and hands all of it to the constructor, which encodes the fixed questions
 * once. A classification then encodes the prompt, joins it to each prepared question, pads the
 * sequences into one batch and runs the session on it. The first probability list that comes back
 * decides category and confidence, the second the complexity, so the question order from
 * build_questions must hold through the whole path.
 */
#include "router/tarsi/classifier.hpp"

#include "base/trace.hpp"
#include "base/utf8.hpp"
#include "router/tokenizer/tokenizer.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>

namespace plexa::router::tarsi {
namespace {

namespace fs = std::filesystem;

// Lets the encoding functions work against the TextEncoder interface while the real tokenizer does
// the work.
class TokenizerEncoder final : public TextEncoder {
 public:
  explicit TokenizerEncoder(tokenizer::Tokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}
  base::Result<std::vector<std::uint32_t>> encode(std::string_view text) const override {
    // Special tokens stay off because prepare_question and build_sequence place [CLS] and [SEP]
    // themselves; adding them here would put extra ones inside the sequence and shift the option
    // markers.
    return tokenizer_.encode(text, /*add_special_tokens=*/false);
  }
  base::Result<std::vector<std::uint32_t>> encode_prefix(std::string_view text, std::size_t min_ids) const override {
    return tokenizer_.encode_prefix(text, min_ids);
  }
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    return tokenizer_.token_to_id(token);
  }

 private:
  // Applies neither truncation nor padding, so sequence lengths are ruled by
  // the encoding budgets alone.
  tokenizer::Tokenizer tokenizer_;
};

bool path_exists(const fs::path& path) {
  // With an error code the check does not throw on a file system error; such a path counts as
  // absent.
  std::error_code ec;
  return fs::exists(path, ec);
}

// The operating system's message, without the path: the caller's chain
// already says what was being loaded.
base::Result<std::string> read_text(const fs::path& path) {
  // Cleared so that a stale value from an earlier call is not reported as the reason; if the
  // stream leaves it at 0, a fallback code is used.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error(std::strerror(errno ? errno : ENOENT));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Error(std::strerror(errno ? errno : EIO));
  if (!base::utf8::is_valid(text)) return base::Error("stream did not contain valid UTF-8");
  return text;
}

// Maps the winning option's position to a category, so the task options in encoding.cpp must stand
// in the order of store::kCategories. An index past the end gives Code.
store::Category category_at(std::size_t index) {
  return index < store::kCategories.size() ? store::kCategories[index] : store::Category::Code;
}

}  // namespace

// Members are initialised in declaration order, and prepared_ is declared last, so encoder_ and
// questions_ are already set when it reads them. A question that cannot be encoded does not fail
// here: the error is kept in prepared_ and returned by each later classification.
TarsiClassifier::TarsiClassifier(std::shared_ptr<const EncoderState> encoder,
                                 std::shared_ptr<InferenceSession> session,
                                 std::shared_ptr<const std::vector<Question>> questions)
    : encoder_(std::move(encoder)),
      session_(std::move(session)),
      questions_(std::move(questions)),
      prepared_(std::make_shared<const PreparedQuestions>(prepare_questions(*encoder_, *questions_))) {}

namespace {

base::Result<TarsiClassifier::Input> prepare_input(const EncoderState& encoder, const PreparedQuestions& questions,
                                                   std::string_view prompt) {
  // The prompt is encoded once and the same ids are used for both questions; build_sequence cuts
  // them to the room each question leaves.
  auto prompt_ids = PLEXA_TRY(encode_prompt(encoder, questions, prompt));
  TarsiClassifier::Input input;
  input.sequences.reserve(questions.questions.size());
  for (const auto& q : questions.questions)
    input.sequences.push_back(PLEXA_TRY(build_sequence(encoder, q, prompt_ids)));
  // Checked after the prompt has been encoded, so an error from the prompt itself is the one
  // reported first.
  if (questions.error) return *questions.error;
  input.batch = build_batch(input.sequences, encoder.pad_id);
  return input;
}

}  // namespace

base::Result<std::vector<std::vector<float>>> run_classifier(const EncoderState& encoder,
                                                             InferenceSession& session,
                                                             const PreparedQuestions& questions,
                                                             std::string_view prompt) {
  auto input = PLEXA_TRY(prepare_input(encoder, questions, prompt));
  return session.run(input.batch, input.sequences, encoder.config);
}

base::Result<std::vector<std::vector<float>>> run_classifier(const EncoderState& encoder,
                                                             InferenceSession& session,
                                                             const std::vector<Question>& questions,
                                                             std::string_view prompt) {
  // Encodes the questions again on each call, whereas classify passes the set prepared in the
  // constructor.
  return run_classifier(encoder, session, prepare_questions(encoder, questions), prompt);
}

base::Result<TarsiClassifier::Input> TarsiClassifier::prepare(std::string_view prompt) const {
  return prepare_input(*encoder_, *prepared_, prompt);
}

base::Result<store::Classification> TarsiClassifier::classify(std::string_view prompt) const {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::vector<float>> lists;
  try {
    lists = PLEXA_TRY(run_classifier(*encoder_, *session_, *prepared_, prompt));
  } catch (const std::exception& e) {
    // Outside the session lock: this call fails, the lock stays as it was.
    return base::Error(std::string("classification ended abnormally: ") + e.what());
  }
  // Lists 0 and 1 are indexed below, so a shorter answer has to stop here.
  if (lists.size() < 2) return base::Error("classifier answered fewer than two questions");

  // The earliest of equal maxima wins; nothing above 0 (or scores that are
  // not numbers) leaves index 0 with confidence 0.
  float best = 0.0f;
  std::size_t best_index = 0;
  for (std::size_t i = 0; i < lists[0].size(); ++i)
    if (lists[0][i] > best) {
      best = lists[0][i];
      best_index = i;
    }
  // The probability-weighted mean of the level numbers: 0.1, 0.2, 0.4, 0.2, 0.1 gives 0 + 0.2 +
  // 0.8 + 0.6 + 0.4 = 2.0. With five levels whose probabilities sum to 1 it lies between 0 and 4.
  float complexity = 0.0f;
  for (std::size_t level = 0; level < lists[1].size(); ++level)
    complexity += static_cast<float>(level) * lists[1][level];

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // A NaN in the second list makes the weighted sum NaN, so the scores pass through this step
  // before they leave.
  return with_finite_scores(store::Classification{
      category_at(best_index), best, complexity, name(),
      static_cast<std::uint64_t>(elapsed.count())});
}

base::Result<std::shared_ptr<TarsiClassifier>> load_classifier(const fs::path& folder) {
  fs::path model = folder / "router.onnx";
  // The second name is tried when router.onnx does not exist, not when it fails to open: a damaged
  // router.onnx is an error even with a good tarsi.onnx beside it.
  if (!path_exists(model)) model = folder / "tarsi.onnx";
  if (!path_exists(model)) return base::Error("no router.onnx in " + folder.string());

  auto tokenizer = PLEXA_TRY(tokenizer::Tokenizer::from_file(folder / "tokenizer.json"));
  auto config_text = PLEXA_TRY(read_text(folder / "rl_agent_config.json"));
  auto config = PLEXA_TRY(parse_config(config_text));
  auto session = PLEXA_TRY(InferenceSession::open(model));
  auto encoder = PLEXA_TRY(resolve_special_tokens(
      std::make_shared<TokenizerEncoder>(std::move(tokenizer)), std::move(config)));
  return std::make_shared<TarsiClassifier>(
      std::make_shared<const EncoderState>(std::move(encoder)), std::move(session),
      std::make_shared<const std::vector<Question>>(build_questions()));
}

std::vector<std::shared_ptr<const Classifier>> load_classifiers(
    const std::optional<fs::path>& folder) {
  if (!folder) return {};
  auto loaded = load_classifier(*folder);
  if (!loaded.ok()) {
    base::trace::warn("router model unavailable, routing without classification: " +
                      loaded.error().to_string());
    return {};
  }
  return {std::move(loaded).take_value()};
}

}  // namespace plexa::router::tarsi
