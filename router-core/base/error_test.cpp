/*
 * Checks that errors raised in small helpers travel up through the PLEXA_TRY macros with their
 * messages intact, and that added context reads outermost first.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace plexa::base {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> sum_two(const char* s) {
  // Returns early on failure, so a string shorter than two characters stops at its terminator and
  // is never read past it.
  int a = PLEXA_TRY_CTX(parse_digit(s[0]), "first");
  int b = PLEXA_TRY(parse_digit(s[1]));
  return a + b;
}

Status check(bool good) {
  if (!good) return Error("bad");
  return ok();
}

Status chained(bool good) {
  PLEXA_TRY(check(good));
  return ok();
}

TEST(Error, ChainJoinsOutermostFirst) {
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.to_string(), "outer: middle: inner");
  EXPECT_EQ(e.root(), "inner");
}

TEST(Result, TryPropagatesAndAddsContext) {
  EXPECT_EQ(*sum_two("34"), 7);
  auto first = sum_two("x4");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(), "first: not a digit: x");
  // '3' parses, so the failure comes from the plain PLEXA_TRY, which adds no prefix.
  auto second = sum_two("3y");
  EXPECT_EQ(second.error().to_string(), "not a digit: y");
  EXPECT_TRUE(chained(true).ok());
  EXPECT_EQ(chained(false).error().to_string(), "bad");
}

}  // namespace
}  // namespace plexa::base
