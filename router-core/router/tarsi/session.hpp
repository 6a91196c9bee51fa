#pragma once
// The classifier's ONNX Runtime session: built once at load, run by one
// inference at a time. Its lock carries a poisoned flag: an inference that
// ends abnormally while holding it (no "logits" output, an output too short
// for the batch, an unexpected exception) poisons it for the life of the
// session, and every later run fails at once.

#include "base/error.hpp"
#include "router/tarsi/config.hpp"
#include "router/tarsi/encoding.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace Ort {
struct Session;
}

namespace plexa::router::tarsi {

class InferenceSession {
 public:
  // The runtime's process-wide environment is created on the first open and
  // kept for the rest of the process. Fails with "loading <path>: <message>"
  // when the runtime cannot load the model.
  static base::Result<std::shared_ptr<InferenceSession>> open(const std::filesystem::path& model);

  ~InferenceSession();
  InferenceSession(const InferenceSession&) = delete;
  InferenceSession& operator=(const InferenceSession&) = delete;

  // Blocks while another inference holds the lock. Feeds the five inputs,
  // runs the model once and scores its "logits" per question.
  base::Result<std::vector<std::vector<float>>> run(const ClassifierBatch& batch,
                                                    std::span<const EncodedSequence> sequences,
                                                    const TarsiConfig& config);

  bool poisoned() const;
  // The most inferences ever seen inside the locked section at once; 1 once
  // any has run. Lets a test see that inferences never overlap.
  int max_concurrent_runs() const { return max_inside_.load(); }
  // Takes the lock as an inference does, for as long as the caller keeps
  // what it returns: lets a test make a run wait for as long as it chooses.
  std::unique_lock<std::mutex> hold() const { return std::unique_lock(mu_); }

 private:
  explicit InferenceSession(std::unique_ptr<Ort::Session> session);
  base::Result<std::vector<std::vector<float>>> run_locked(
      const ClassifierBatch& batch, std::span<const EncodedSequence> sequences,
      const TarsiConfig& config, bool& poison);

  std::unique_ptr<Ort::Session> session_;
  mutable std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
  std::atomic<int> inside_{0};
  std::atomic<int> max_inside_{0};
};

}  // namespace plexa::router::tarsi
