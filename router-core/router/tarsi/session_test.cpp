/*
 * Runs small fixture models through real runtime sessions to check scores, load errors, poisoning
 * and locking. Most tests open a model, build a padded batch from the same two hand-made questions
 * and run it, so a change to those questions shifts the expected numbers as well. The fixtures
 * differ in one trait each, such as a missing output or a wrong type, and that trait decides which
 * error a test expects.
 */
#include "router/tarsi/session.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace plexa::router::tarsi {
namespace {

namespace fs = std::filesystem;

// Ids of the fixture models: they score a slot only where it points at this.
constexpr std::uint32_t kMask = 4, kCls = 2, kSep = 3, kPad = 0;

fs::path model(const char* name) {
  return fs::path(PLEXA_SOURCE_DIR) / "router-core/router/tarsi/testdata" / (std::string(name) + ".onnx");
}

// The positions are the indices of the kMask ids: row one has 15 ids with slots at 3, 5, 7, 8 and
// 9, row two has 10 ids with slots 3 to 7.
std::vector<EncodedSequence> two_questions() {
  // Different lengths, so the second row is padded.
  return {
      {{kCls, 50, kSep, kMask, 51, kMask, 52, kMask, kMask, kMask, 53, kSep, 60, 61, kSep},
       {3, 5, 7, 8, 9}, QuestionHead::Choice},
      {{kCls, 50, kSep, kMask, kMask, kMask, kMask, kMask, kSep, kSep}, {3, 4, 5, 6, 7},
       QuestionHead::Score},
  };
}

// Returns null after recording the failure, so callers must assert on the pointer before using it.
std::shared_ptr<InferenceSession> open_ok(const char* name) {
  auto s = InferenceSession::open(model(name));
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return s.ok() ? std::move(s).take_value() : nullptr;
}

TEST(TarsiSession, ScoresKnownLogits) {
  auto session = open_ok("known_logits");
  ASSERT_TRUE(session);
  auto seqs = two_questions();
  auto lists = session->run(build_batch(seqs, kPad), seqs, {}).take_value();
  ASSERT_EQ(lists.size(), 2u);
  const float task[] = {0.139007f, 0.0931793f, 0.622987f, 0.0310167f, 0.113810f};
  const float difficulty[] = {0.0476440f, 0.129510f, 0.580423f, 0.213526f, 0.0288976f};
  for (int j = 0; j < 5; ++j) {
    EXPECT_NEAR(lists[0][j], task[j], 1e-5);
    EXPECT_NEAR(lists[1][j], difficulty[j], 1e-5);
  }
}

TEST(TarsiSession, WrongMarkerPositionsChangeTheScores) {
  // The fixture scores -100 where a marker misses its "[MASK]", which shows
  // the positions and the mask reach the model as laid out.
  auto session = open_ok("known_logits");
  ASSERT_TRUE(session);
  auto seqs = two_questions();
  // Index 4 holds id 51, not kMask, so this option scores -100. At a temperature of 1, e^-100 is
  // about 4e-44, far below the bound.
  seqs[0].marker_positions[0] = 4;
  auto lists = session->run(build_batch(seqs, kPad), seqs, {}).take_value();
  EXPECT_LT(lists[0][0], 1e-30);
}

TEST(TarsiSession, LoadFailuresNameTheModel) {
  testing::TempDir dir;
  auto garbage = dir.write("garbage.onnx", "not a model");
  for (const fs::path& path : {dir / "missing.onnx", garbage}) {
    SCOPED_TRACE(path.string());
    auto s = InferenceSession::open(path);
    ASSERT_FALSE(s.ok());
    // The front of the chain is the context added last. The runtime's own message follows it,
    // hence at least two entries.
    EXPECT_EQ(s.error().chain().front(), "loading " + path.string());
    EXPECT_GE(s.error().chain().size(), 2u);
  }
}

TEST(TarsiSession, FailuresAndWhichOnesPoison) {
  struct Case {
    const char* model;
    std::vector<std::string> error_has;
    bool poisons;
  };
  const Case cases[] = {
      // Refused by the runtime or by the type check: the next run tries again.
      {"double_logits", {"expected a tensor of float32, got a tensor of float64"}, false},
      {"float_qtype", {"Unexpected input data type"}, false},
      // An abnormal end inside the lock: poisoned for good.
      {"no_logits", {"the model has no output named logits"}, true},
      {"short_logits", {"logits hold 2 values, row 0 needs 5"}, true},
  };
  auto seqs = two_questions();
  auto batch = build_batch(seqs, kPad);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto session = open_ok(c.model);
    ASSERT_TRUE(session);
    auto first = session->run(batch, seqs, {});
    ASSERT_FALSE(first.ok());
    for (const auto& part : c.error_has)
      EXPECT_NE(first.error().to_string().find(part), std::string::npos) << first.error().to_string();
    EXPECT_EQ(session->poisoned(), c.poisons);
    // A poisoned session answers with the fixed message; one that is not poisoned fails with the
    // model's own error again. The second attempt shows that neither state wears off.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto later = session->run(batch, seqs, {});
      ASSERT_FALSE(later.ok());
      EXPECT_EQ(later.error().to_string() == "tarsi session poisoned", c.poisons)
          << later.error().to_string();
    }
  }
}

TEST(TarsiSession, ConcurrentRunsTakeTurns) {
  auto session = open_ok("slow");
  ASSERT_TRUE(session);
  auto seqs = two_questions();
  auto batch = build_batch(seqs, kPad);
  // Chars rather than bools: std::vector<bool> packs its elements into shared bytes, and threads
  // writing neighbouring ones would race.
  std::vector<char> ok(4, 0);
  {
    // The inner scope ends the jthreads, which join on destruction, so the results are read only
    // after the runs have finished.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < ok.size(); ++i)
      threads.emplace_back([&, i] { ok[i] = session->run(batch, seqs, {}).ok(); });
  }
  for (char b : ok) EXPECT_TRUE(b);
  EXPECT_EQ(session->max_concurrent_runs(), 1);
}

}  // namespace
}  // namespace plexa::router::tarsi
