#pragma once
// The prompt-classifier interface and the engine's list of classifiers.
// Classifiers are shared: the engine's Router holds them, and a
// classification in flight keeps what it needs alive on its own.

#include "base/error.hpp"
#include "store/route.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::router {

class Classifier {
 public:
  virtual ~Classifier() = default;
  virtual std::string name() const = 0;
  // Blocks the calling thread until the verdict is ready; safe to call from
  // several threads at once.
  virtual base::Result<store::Classification> classify(std::string_view prompt) const = 0;
};

// Possibly empty: no classifier model installed.
struct Router {
  std::vector<std::shared_ptr<const Classifier>> classifiers;
};

std::vector<std::string> classifier_names(const Router& router);

// Difficulty assumed when there is no usable classification: the middle of
// the 0 to 4 scale.
inline constexpr float kDefaultComplexity = 2.0f;

// A verdict whose scores are not finite numbers has no stored form and would
// print as "nan" in the reason: confidence becomes 0 and complexity the
// default difficulty.
store::Classification with_finite_scores(store::Classification classification);

}  // namespace plexa::router
