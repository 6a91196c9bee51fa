/*
 * Turns the model's raw logits into one list of probabilities per question. score_questions first
 * checks that the logits reach far enough for each row, then cuts out the row's used marker slots
 * and passes them through a softmax. The temperature for it depends on the question's head and its
 * number of options.
 */
#include "router/tarsi/scoring.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plexa::router::tarsi {

std::string_view option_bucket(std::size_t n) {
  if (n <= 2) return "2";
  if (n <= 5) return "3-5";
  if (n <= 10) return "6-10";
  return "11+";
}

float temperature(const TarsiConfig& config, QuestionHead head, std::size_t option_count) {
  // Five options give a key ending in ":3-5"; without such an entry the head's general temperature
  // applies.
  const std::string key = std::string(head_name(head)) + ":" + std::string(option_bucket(option_count));
  float t;
  if (auto it = config.temperature_by_options.find(key); it != config.temperature_by_options.end())
    t = it->second;
  else
    t = config.temperature[head == QuestionHead::Choice ? 0 : 1];
  // Tested before the clamp, which would let NaN through and turn infinity into 5. The clamp keeps
  // the later divisor above zero.
  if (!std::isfinite(t)) return 1.0f;
  return std::clamp(t, 0.5f, 5.0f);
}

std::vector<float> softmax_with_temperature(std::span<const float> values, float temperature) {
  std::vector<float> out(values.size());
  if (values.empty()) return out;
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < values.size(); ++j) {
    out[j] = values[j] / temperature;
    if (!std::isnan(out[j])) m = std::max(m, out[j]);
  }
  float z = 0.0f;
  for (auto& v : out) {
    // Subtracting the maximum makes the largest exponent 0, so exp can't overflow for finite
    // values.
    v = std::exp(v - m);
    z += v;
  }
  for (auto& v : out) v /= z;
  return out;
}

base::Result<std::vector<std::vector<float>>> score_questions(
    std::span<const float> logits, const ClassifierBatch& batch,
    std::span<const EncodedSequence> sequences, const TarsiConfig& config) {
  const std::size_t M = batch.markers;
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    // Rows are M apart, but a row needs only its own markers: with M = 5, a second row of three
    // needs 8 values.
    const std::size_t needed = i * M + sequences[i].marker_positions.size();
    if (logits.size() < needed)
      return base::Error("logits hold " + std::to_string(logits.size()) + " values, row " +
                         std::to_string(i) + " needs " + std::to_string(needed));
  }
  std::vector<std::vector<float>> lists;
  lists.reserve(sequences.size());
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    const std::size_t n = sequences[i].marker_positions.size();
    lists.push_back(softmax_with_temperature(logits.subspan(i * M, n),
                                             temperature(config, sequences[i].head, n)));
  }
  return lists;
}

}  // namespace plexa::router::tarsi
