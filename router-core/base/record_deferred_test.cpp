/*
 * Follows a Deferred field through its states: text only, text with a value read from it, and
 * value alone. Const get() fills in the value and keeps the text; the other get() drops the text,
 * so looking without changing goes through std::as_const.
 */
#include "base/record_deferred.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plexa::base::record {
namespace {

using Names = std::vector<std::string>;

TEST(DeferredRecord, KeepsReadableTextAndReadsItWhenLookedAt) {
  Deferred<Names> d;
  ASSERT_TRUE(d.adopt(R"(["a","b\n","é"])"));
  EXPECT_TRUE(d.pending());
  // Copied before the first look, so only the text goes across.
  const Deferred<Names> copy = d;
  EXPECT_EQ(std::as_const(d).get(), (Names{"a", "b\n", "é"}));
  EXPECT_FALSE(d.pending());
  EXPECT_TRUE(copy.pending()) << "a copy reads its own text";
  EXPECT_TRUE(copy == d);
  // Written as the value is, pending or not.
  EXPECT_EQ(to_text(copy), to_text(Names{"a", "b\n", "é"}));
  EXPECT_EQ(to_text(d), to_text(copy));

  Deferred<Names> moved = std::move(d);
  EXPECT_EQ(moved.get(), (Names{"a", "b\n", "é"}));
  // Moving empties both text and value, and const get() then gives the shared empty list.
  EXPECT_TRUE(std::as_const(d).get().empty());
}

TEST(DeferredRecord, RefusesWhatTheCompactReaderWouldNotTake) {
  // The caller reads these itself, to report or accept them as the strict
  // reader does; the field is left as it was.
  for (const char* text : {"", "[1]", R"([ "a"])", R"(["a")", R"(["\ud800"])", "null"}) {
    SCOPED_TRACE(text);
    // Starting from a value shows whether a refusal disturbs it.
    Deferred<Names> d(Names{"kept"});
    EXPECT_FALSE(d.adopt(text));
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(std::as_const(d).get(), Names{"kept"});
  }
  Deferred<std::optional<Names>, Names> opt;
  EXPECT_FALSE(opt.adopt("null")) << "the stored form is never null";
  ASSERT_TRUE(opt.adopt(R"(["x"])"));
  EXPECT_EQ(std::as_const(opt).get(), std::optional<Names>(Names{"x"}));
}

TEST(DeferredRecord, ChangingTheValueLeavesTheTextBehind) {
  Deferred<Names> d;
  ASSERT_TRUE(d.adopt(R"(["a"])"));
  // The non-const get() clears the text; were it kept, append_stored could write the old list.
  d.get().push_back("b");
  EXPECT_FALSE(d.pending());
  EXPECT_EQ(to_text(d), R"(["a","b"])");
  const Deferred<Names> copy = d;
  EXPECT_EQ(to_text(copy), R"(["a","b"])");
  d = Names{};
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(to_text(d), "[]");
}

TEST(DeferredRecord, ThreadsLookingAtOnePendingValueSeeOneValue) {
  for (int round = 0; round < 50; ++round) {
    Deferred<Names> d;
    ASSERT_TRUE(d.adopt(R"(["a","b","c","d","e","f","g","h"])"));
    const Deferred<Names>& shared = d;
    std::vector<const Names*> seen(8);
    std::vector<std::thread> threads;
    // Several threads may each build a list, but one is published and the losers return it, so the
    // addresses must be equal and not just the contents.
    for (std::size_t t = 0; t < seen.size(); ++t)
      threads.emplace_back([&, t] { seen[t] = &shared.get(); });
    for (auto& t : threads) t.join();
    for (const Names* v : seen) {
      EXPECT_EQ(v, seen[0]);
      EXPECT_EQ(v->size(), 8u);
    }
  }
}

}  // namespace
}  // namespace plexa::base::record
