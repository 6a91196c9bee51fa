#pragma once
// From the model's scores to probabilities: a softmax per question whose
// temperature is configured by head and option count.

#include "base/error.hpp"
#include "router/tarsi/config.hpp"
#include "router/tarsi/encoding.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace plexa::router::tarsi {

// "2", "3-5", "6-10" or "11+".
std::string_view option_bucket(std::size_t option_count);

// Always between 0.5 and 5.0; a value that is not finite counts as 1.0.
float temperature(const TarsiConfig& config, QuestionHead head, std::size_t option_count);

// The maximum is subtracted before the exponential, so large scores do not
// overflow; scores that are not numbers are left out of that maximum.
std::vector<float> softmax_with_temperature(std::span<const float> values, float temperature);

// One probability list per question, from the first n values of its row of
// M. The logits must hold every value a row needs; a shorter output is an
// error and nothing is read.
base::Result<std::vector<std::vector<float>>> score_questions(
    std::span<const float> logits, const ClassifierBatch& batch,
    std::span<const EncodedSequence> sequences, const TarsiConfig& config);

}  // namespace plexa::router::tarsi
