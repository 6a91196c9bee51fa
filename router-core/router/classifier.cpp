/*
 * Lists classifier names in the order they are held, and replaces NaN or infinite scores in a
 * verdict.
 */
#include "router/classifier.hpp"

#include <cmath>

namespace plexa::router {

std::vector<std::string> classifier_names(const Router& router) {
  std::vector<std::string> names;
  names.reserve(router.classifiers.size());
  for (const auto& c : router.classifiers) names.push_back(c->name());
  return names;
}

store::Classification with_finite_scores(store::Classification classification) {
  // The scores are checked separately, so a finite one survives beside a NaN.
  if (!std::isfinite(classification.confidence)) classification.confidence = 0.0f;
  if (!std::isfinite(classification.complexity)) classification.complexity = kDefaultComplexity;
  return classification;
}

}  // namespace plexa::router
