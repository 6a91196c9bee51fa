#pragma once
// The on-device "tarsi" classifier: a tokenizer and an ONNX multiple-choice
// model asked two questions about each prompt (task kind, difficulty).
// Its three parts are shared so that a classification can hold them while it
// runs; only the session is locked.

#include "base/error.hpp"
#include "router/classifier.hpp"
#include "router/tarsi/encoding.hpp"
#include "router/tarsi/session.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plexa::router::tarsi {

class TarsiClassifier final : public Classifier {
 public:
  TarsiClassifier(std::shared_ptr<const EncoderState> encoder,
                  std::shared_ptr<InferenceSession> session,
                  std::shared_ptr<const std::vector<Question>> questions);

  std::string name() const override { return "tarsi"; }
  // Runs on the calling thread; the inference waits for the session lock, and
  // latency_ms includes that wait.
  base::Result<store::Classification> classify(std::string_view prompt) const override;

  const InferenceSession& session() const { return *session_; }

  // Everything a classification does before the inference: the sequences
  // and the batch for this prompt.
  struct Input {
    std::vector<EncodedSequence> sequences;
    ClassifierBatch batch;
  };
  base::Result<Input> prepare(std::string_view prompt) const;

 private:
  std::shared_ptr<const EncoderState> encoder_;
  std::shared_ptr<InferenceSession> session_;
  std::shared_ptr<const std::vector<Question>> questions_;
  // The questions' ids, encoded once for every prompt to come.
  std::shared_ptr<const PreparedQuestions> prepared_;
};

// One probability list per question, in question order. Encoding and batch
// building run without a lock; the inference runs under the session lock.
base::Result<std::vector<std::vector<float>>> run_classifier(const EncoderState& encoder,
                                                             InferenceSession& session,
                                                             const std::vector<Question>& questions,
                                                             std::string_view prompt);
base::Result<std::vector<std::vector<float>>> run_classifier(const EncoderState& encoder,
                                                             InferenceSession& session,
                                                             const PreparedQuestions& questions,
                                                             std::string_view prompt);

// The folder holds "router.onnx" (or "tarsi.onnx"), "tokenizer.json" and
// "rl_agent_config.json".
base::Result<std::shared_ptr<TarsiClassifier>> load_classifier(const std::filesystem::path& folder);

// No folder: no classifier. A folder that does not load: one warning, and
// routing goes on without classification. Never fails.
std::vector<std::shared_ptr<const Classifier>> load_classifiers(
    const std::optional<std::filesystem::path>& folder);

}  // namespace plexa::router::tarsi
