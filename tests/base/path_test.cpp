#include "base/path.h"

#include <gtest/gtest.h>

namespace base::path {
namespace {

TEST(Path, Clean) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

TEST(Path, JoinCleansAndIgnoresEmptyElements) {
  EXPECT_EQ(join("/var/lib/state", "cursor.json"), "/var/lib/state/cursor.json");
  EXPECT_EQ(join("/var/lib/state/", "cursor.json"), "/var/lib/state/cursor.json");
  EXPECT_EQ(join("/var//lib/./x/../state//", "cursor.json"), "/var/lib/state/cursor.json");
  EXPECT_EQ(join("state", "cursor.json"), "state/cursor.json");
  EXPECT_EQ(join("../state", "cursor.json"), "../state/cursor.json");
  EXPECT_EQ(join("", "cursor.json"), "cursor.json");
  EXPECT_EQ(join("", ""), "");
}

TEST(Path, Dir) {
  EXPECT_EQ(dir("/var/lib/state/cursor.json"), "/var/lib/state");
  EXPECT_EQ(dir("cursor.json"), ".");
  EXPECT_EQ(dir("/cursor.json"), "/");
  EXPECT_EQ(dir("a/b/"), "a/b");
}

}  // namespace
}  // namespace base::path
