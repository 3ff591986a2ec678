#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, WrapPrefixesTextAndKeepsCauseReachable) {
  const Error root("connection refused", ErrorKind::eof);
  const Error outer = wrap(wrap(root, "dial"), "mqtt connect");
  EXPECT_EQ(outer.message(), "mqtt connect: dial: connection refused");
  EXPECT_EQ(outer.kind(), ErrorKind::generic);
  EXPECT_TRUE(outer.is(ErrorKind::eof));
  EXPECT_FALSE(outer.is(ErrorKind::canceled));
  ASSERT_NE(outer.cause(), nullptr);
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->message(), "connection refused");
  EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);
}

}  // namespace
}  // namespace base
