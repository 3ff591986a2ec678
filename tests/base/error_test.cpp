#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, WrapPrefixesTextAndKeepsCauseReachable) {
  const Error root("connection refused", ErrorKind::kEof);
  const Error outer = wrap(wrap(root, "dial"), "mqtt connect");
  EXPECT_EQ(outer.message(), "mqtt connect: dial: connection refused");
  EXPECT_EQ(outer.kind(), ErrorKind::kGeneric);
  EXPECT_TRUE(outer.is(ErrorKind::kEof));
  EXPECT_FALSE(outer.is(ErrorKind::kCanceled));
  ASSERT_NE(outer.cause(), nullptr);
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->message(), "connection refused");
  EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);
}

// The steps of a small pipeline: each passes a failure of the one below on,
// with or without a context of its own.
Result<int> parse(bool ok) {
  if (!ok) return fail("bad digit", ErrorKind::kEof);
  return 7;
}

Status check(bool ok) {
  if (!ok) return fail("too large");
  return {};
}

Result<int> twiceWithContext(bool parseOk, bool checkOk) {
  HAM_ASSIGN_OR_RETURN(const int n, parse(parseOk), "parse count");
  HAM_RETURN_IF_ERROR(check(checkOk), "check count");
  return 2 * n;
}

Result<int> twiceBare(bool parseOk, bool checkOk) {
  HAM_ASSIGN_OR_RETURN(auto n, parse(parseOk));
  HAM_RETURN_IF_ERROR(check(checkOk));
  // Two in one scope: each hides its result under a name of its own.
  HAM_ASSIGN_OR_RETURN(auto m, parse(true));
  return n + m;
}

TEST(ErrorMacros, PassFailuresOnWithOrWithoutContext) {
  EXPECT_EQ(twiceWithContext(true, true), 14);
  EXPECT_EQ(twiceBare(true, true), 14);

  const auto parsed = twiceWithContext(false, true);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "parse count: bad digit");
  EXPECT_TRUE(parsed.error().is(ErrorKind::kEof));
  ASSERT_NE(parsed.error().cause(), nullptr);
  EXPECT_EQ(parsed.error().cause()->message(), "bad digit");

  const auto checked = twiceWithContext(true, false);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "check count: too large");

  // Without a context the error passes unchanged, kind included.
  const auto bare = twiceBare(false, true);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "bad digit");
  EXPECT_EQ(bare.error().kind(), ErrorKind::kEof);
  EXPECT_EQ(bare.error().cause(), nullptr);
  EXPECT_EQ(twiceBare(true, false).error().message(), "too large");
}

}  // namespace
}  // namespace base
