/*
 * Checks the path from logits to probabilities at its three stages, from the inside out. First
 * comes the temperature picked from a config by head and option count, then the softmax that
 * divides by a temperature, and last the scoring that cuts a flat run of logits into rows and
 * applies both to each question. No model or session is involved: logits, sequences and configs
 * are written out by hand, so a failure here points at the arithmetic or the row layout.
 */
#include "router/tarsi/scoring.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace plexa::router::tarsi {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A case fills the config's two sources, the array by head and the map keyed "head:bucket". Exact
// comparison works because an expected value is either an input passed through unchanged or a
// bound of the clamp.
TEST(TarsiTemperature, FollowsHeadBucketAndClamp) {
  struct Case {
    const char* name;
    std::array<float, 3> temperature;
    std::map<std::string, float> by_options;
    QuestionHead head;
    std::size_t options;
    float expected;
  };
  const Case cases[] = {
      {"defaults, choice", {1, 1, 1}, {}, QuestionHead::Choice, 5, 1.0f},
      {"defaults, score", {1, 1, 1}, {}, QuestionHead::Score, 5, 1.0f},
      {"bucket entry wins for its head", {1.5, 3, 1}, {{"choice:3-5", 2.0f}}, QuestionHead::Choice, 5, 2.0f},
      {"other head keeps its element", {1.5, 3, 1}, {{"choice:3-5", 2.0f}}, QuestionHead::Score, 5, 3.0f},
      {"element 2 is never read", {1, 1, 4}, {}, QuestionHead::Score, 5, 1.0f},
      {"bucket 2", {1, 1, 1}, {{"score:2", 4.0f}}, QuestionHead::Score, 2, 4.0f},
      {"no options is bucket 2", {1, 1, 1}, {{"score:2", 4.0f}}, QuestionHead::Score, 0, 4.0f},
      {"bucket 6-10", {1, 1, 1}, {{"choice:6-10", 3.0f}}, QuestionHead::Choice, 10, 3.0f},
      {"bucket 11+", {1, 1, 1}, {{"choice:11+", 3.0f}, {"choice:6-10", 2.0f}}, QuestionHead::Choice, 11, 3.0f},
      {"zero", {0, 1, 1}, {}, QuestionHead::Choice, 5, 0.5f},
      {"negative", {-2, 1, 1}, {}, QuestionHead::Choice, 5, 0.5f},
      {"too large", {10, 1, 1}, {}, QuestionHead::Choice, 5, 5.0f},
      {"infinite", {kInf, 1, 1}, {}, QuestionHead::Choice, 5, 1.0f},
      {"not a number", {1, 1, 1}, {{"score:3-5", kNaN}}, QuestionHead::Score, 4, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TarsiConfig config;
    config.temperature = c.temperature;
    config.temperature_by_options = c.by_options;
    EXPECT_EQ(temperature(config, c.head, c.options), c.expected);
  }
}

TEST(TarsiSoftmax, IsStableAndPropagatesNonFiniteScores) {
  EXPECT_TRUE(softmax_with_temperature({}, 1.0f).empty());

  // Taking the exponential of 1000 directly would overflow a float. Relative to the maximum the
  // scores are 0 and -1, which gives 1 / (1 + e^-1) = 0.7311 and 0.2689 for the other.
  std::vector<float> big = {1000, 999};
  auto p = softmax_with_temperature(big, 1.0f);
  EXPECT_NEAR(p[0], 0.7311f, 1e-4);
  EXPECT_NEAR(p[1], 0.2689f, 1e-4);

  std::vector<float> flat(5, 1.0f);
  for (float v : softmax_with_temperature(flat, 1.0f)) EXPECT_FLOAT_EQ(v, 0.2f);

  // Temperature divides the scores: 2 and 0 at T=2 are 1 and 0 at T=1.
  std::vector<float> two = {2, 0};
  std::vector<float> one = {1, 0};
  EXPECT_FLOAT_EQ(softmax_with_temperature(two, 2.0f)[0], softmax_with_temperature(one, 1.0f)[0]);

  // One infinite or NaN score spoils the sum that all entries are divided by, so the whole list
  // becomes NaN, including the entries whose own scores were finite.
  for (std::vector<float> bad : {std::vector<float>{1, kInf, 0}, std::vector<float>{kNaN, 0, 1}}) {
    for (float v : softmax_with_temperature(bad, 1.0f)) EXPECT_TRUE(std::isnan(v));
  }
}

// Sets the two counts only and leaves the tensors empty, so the tests using it show that scoring
// needs no input ids or masks. The two rows match the two sequences those tests pass.
ClassifierBatch batch_of(std::size_t markers) {
  ClassifierBatch b;
  b.rows = 2;
  b.markers = markers;
  return b;
}

TEST(TarsiScoreQuestions, ReadsFirstOptionsOfEachRowWithItsTemperature) {
  std::vector<EncodedSequence> seqs = {
      {{}, {1, 2, 3}, QuestionHead::Choice},
      {{}, {1, 2}, QuestionHead::Score},
  };
  TarsiConfig config;
  // Choice reads element 0 and Score element 1, so row 0 runs at T=1 and row 1 at T=2. Row 1
  // starts at index 4 with 2 and 0, which become 1 and 0.
  config.temperature = {1.0f, 2.0f, 1.0f};
  // Rows of M = 4; the slots beyond each row's option count are ignored.
  std::vector<float> logits = {0, 0, 0, 99, 2, 0, 99, 99};
  auto lists = score_questions(logits, batch_of(4), seqs, config).take_value();
  ASSERT_EQ(lists.size(), 2u);
  ASSERT_EQ(lists[0].size(), 3u);
  for (float v : lists[0]) EXPECT_FLOAT_EQ(v, 1.0f / 3);
  ASSERT_EQ(lists[1].size(), 2u);
  EXPECT_NEAR(lists[1][0], 1 / (1 + std::exp(-1.0f)), 1e-6);  // 2 / T=2
}

TEST(TarsiScoreQuestions, RefusesTooShortLogits) {
  std::vector<EncodedSequence> seqs = {
      {{}, {1, 2, 3, 4, 5}, QuestionHead::Choice},
      {{}, {1, 2, 3, 4, 5}, QuestionHead::Score},
  };
  // The second row needs 5 + 5 = 10 values.
  std::vector<float> logits(9, 0.0f);
  // Row 0 is covered by the first 5 values; row 1 starts at 5 and is one value short. The error
  // covers the whole call, with no partial list for row 0.
  auto r = score_questions(logits, batch_of(5), seqs, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "logits hold 9 values, row 1 needs 10");
  std::vector<float> none;
  EXPECT_FALSE(score_questions(none, batch_of(5), seqs, {}).ok());
}

}  // namespace
}  // namespace plexa::router::tarsi
