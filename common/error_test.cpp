/*
 * Tests the error helpers: an ErrorKind is matched by identity rather than by its text, Wrap adds
 * prefix and suffix text while Is still finds the inner kind, and TRY hands a failure back from
 * the enclosing function.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

constexpr ErrorKind kTimeout{"rx timeout"};
constexpr ErrorKind kOther{"rx timeout"};  // same text, different identity

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Error::Format("odd: {}", v));
  return v / 2;
}

Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  // For Quarter(6) the first Half gives 3 and this Half fails with "odd: 3", which TRY returns as
  // Quarter's own error.
  return TRY(Half(h));
}

Status Check(bool ok) {
  if (!ok) return Fail(kTimeout);
  return Ok();
}

Status CheckTwice(bool ok) {
  TRY(Check(ok));
  TRY(Check(ok));
  return Ok();
}

TEST(Error, IdentityNotText) {
  Error e = kTimeout;
  EXPECT_TRUE(Is(e, kTimeout));
  EXPECT_FALSE(Is(e, kOther));
  EXPECT_EQ(e.Message(), "rx timeout");
}

TEST(Error, WrapKeepsCauseReachable) {
  Error inner = kTimeout;
  // Wraps nest outward, so the last prefix ends up first in the message.
  Error outer = Wrap(Wrap(inner, "rx error: "), ".Start: ");
  EXPECT_EQ(outer.Message(), ".Start: rx error: rx timeout");
  EXPECT_TRUE(Is(outer, kTimeout));
  EXPECT_FALSE(Is(outer, kOther));
  EXPECT_EQ(Wrap(inner, "a (", ")").Message(), "a (rx timeout)");
}

TEST(Error, KindWithOwnText) {
  Error e(kTimeout, "custom");
  EXPECT_EQ(e.Message(), "custom");
  EXPECT_TRUE(Is(e, kTimeout));
  EXPECT_EQ(fmt::format("{}", e), "custom");
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd: 3");
  EXPECT_TRUE(CheckTwice(true).has_value());
  EXPECT_TRUE(Is(CheckTwice(false).error(), kTimeout));
}

}  // namespace
}  // namespace tarn
