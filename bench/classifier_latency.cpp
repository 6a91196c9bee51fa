// classifier_latency: how long one classification of the test model takes
// (tokenizer, batch building, inference and scoring), and how much of it is
// preparation: everything before the inference. Preparation is measured twice:
// as the classifier does it (question ids built at load, a long prompt encoded
// only as far as a sequence keeps it) and by encoding everything again for
// every prompt, the way it was done before. Medians of single runs.

#include "base/temp_folder.hpp"
#include "router/tarsi/classifier.hpp"
#include "router/tokenizer/tokenizer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace plexa::router;
using tarsi::TarsiClassifier;

const fs::path kFixtures = fs::path(PLEXA_SOURCE_DIR) / "router-core/router/tarsi/testdata";
constexpr int kRuns = 300;

// The model folder of the tests: the marker-scoring model, the WordPiece
// tokenizer, the default configuration.
struct ModelFolder {
  fs::path path;
  ModelFolder() {
    std::string tmpl = (plexa::base::temp_folder() / "plexa-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
    fs::copy_file(kFixtures / "known_logits.onnx", path / "router.onnx");
    fs::copy_file(kFixtures / "tokenizer.json", path / "tokenizer.json");
    std::FILE* f = std::fopen((path / "rl_agent_config.json").c_str(), "w");
    std::fputs("{}", f);
    std::fclose(f);
  }
  ~ModelFolder() { fs::remove_all(path); }
};

// Encodes whole texts only, as the classifier did.
class WholeTextEncoder final : public tarsi::TextEncoder {
 public:
  explicit WholeTextEncoder(tokenizer::Tokenizer t) : t_(std::move(t)) {}
  plexa::base::Result<std::vector<std::uint32_t>> encode(std::string_view text) const override {
    return t_.encode(text);
  }
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return t_.token_to_id(token); }

 private:
  tokenizer::Tokenizer t_;
};

template <class T>
T must(plexa::base::Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(r).take_value();
}

double median_us(const std::function<void()>& run) {
  run();  // warm the caches
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string long_prompt() {
  std::string text;
  while (text.size() < 8000) text += "please write a python function that sorts a list of names ";
  return text;
}

}  // namespace

int main() {
  ModelFolder folder;
  auto classifier = must(tarsi::load_classifier(folder.path), "loading the test model");

  auto whole = std::make_shared<const WholeTextEncoder>(
      must(tokenizer::Tokenizer::from_file(folder.path / "tokenizer.json"), "loading the tokenizer"));
  const auto state = must(tarsi::resolve_special_tokens(whole, must(tarsi::parse_config("{}"), "config")), "tokens");
  const auto questions = tarsi::build_questions();
  auto prepare_as_before = [&](const std::string& prompt) {
    auto ids = must(tarsi::encode(state, tarsi::replace_mask_markers(prompt)), "encoding");
    std::vector<tarsi::EncodedSequence> sequences;
    for (const auto& q : questions) sequences.push_back(must(tarsi::build_sequence(state, q, ids), "sequence"));
    auto batch = tarsi::build_batch(sequences, state.pad_id);
    if (batch.rows != 2) std::abort();
  };

  struct Prompt {
    const char* name;
    std::string text;
    double goal;  // the most preparation may take of a classification
  };
  const Prompt prompts[] = {{"short", "write a python function that sorts a list", 0.25},
                            {"long (8,000 characters)", long_prompt(), 1.0 / 3}};
  std::printf("classifier_latency: medians of %d single runs with the test model\n", kRuns);
  for (const auto& p : prompts) {
    // The same input both ways, or the figures compare different work.
    auto now = must(classifier->prepare(p.text), "preparing");
    auto ids = must(tarsi::encode(state, tarsi::replace_mask_markers(p.text)), "encoding");
    for (std::size_t q = 0; q < questions.size(); ++q)
      if (must(tarsi::build_sequence(state, questions[q], ids), "sequence").input_ids != now.sequences[q].input_ids)
        std::abort();

    double classify = median_us([&] { must(classifier->classify(p.text), "classifying"); });
    double prepare = median_us([&] { must(classifier->prepare(p.text), "preparing"); });
    double before = median_us([&] { prepare_as_before(p.text); });
    std::printf("%s prompt:\n", p.name);
    std::printf("  classification:                 %8.1f us\n", classify);
    std::printf("  preparation:                    %8.1f us  (%.2f of a classification, goal <= %.2f)\n", prepare,
                prepare / classify, p.goal);
    std::printf("  preparation encoding all again: %8.1f us  (%.2f of a classification without it)\n", before,
                before / (classify - prepare + before));
  }
  return 0;
}
