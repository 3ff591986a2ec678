// The export settings as the exporter takes them: their checks, in order,
// the page bounds, and the recorder they point at.
#include "exporter/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace exporter {
namespace {

using namespace std::chrono_literals;

// Before main, so before any thread.
const base::HttpGlobal curlGlobal;

// Causes without a setting's name: validate() puts "topic_prefix: " or "discovery_prefix: " in
// front and keeps the bare text reachable through cause().
constexpr const char* kNoWildcards = "must be a non-empty MQTT topic without wildcards";
constexpr const char* kEmptyLevel = "must not contain empty topic levels";

// Settings that pass validate(), so a test that spoils one field gets that field's error and no
// other.
Bridge validBridge() {
  return Bridge{
      .nvrBaseUrl = "http://127.0.0.1:1",
      .cameraId = "front-door",
      .minimumConfidence = 0.5,
      .topicPrefix = "brisqomvale/nvr",
      .discoveryPrefix = "homeassistant",
  };
}

// A URL of nothing but white space counts as missing, which is why " \t " yields "is required".
TEST(ValidateTest, ReportsOnlyTheFirstFailingCheckInOrder) {
  // Every setting wrong; each step repairs the one the previous step
  // reported, so the next check in order must come up.
  Bridge b{
      .nvrBaseUrl = " \t ",
      .cameraId = "front door",
      .minimumConfidence = 1.5,
      .topicPrefix = "a/+",
      .discoveryPrefix = "//",
  };
  // Each pair is a repair and the error expected after it. The first repair does nothing, since
  // all five settings are wrong from the start. The lambdas change `b` by reference and the
  // repairs add up, so the order of the list is part of the test.
  const std::pair<std::function<void()>, const char*> steps[] = {
      {[] {}, "nvr_base_url is required"},
      {[&] { b.nvrBaseUrl = "http://nvr"; }, "camera_id is invalid"},
      {[&] { b.cameraId = "front-door"; }, "minimum_confidence must be between 0 and 1"},
      {[&] { b.minimumConfidence = 1; }, "topic_prefix: must be a non-empty MQTT topic without wildcards"},
      {[&] { b.topicPrefix = "a/b"; }, "discovery_prefix: must be a non-empty MQTT topic without wildcards"},
  };
  for (const auto& [repair, want] : steps) {
    SCOPED_TRACE(want);
    repair();
    const auto err = b.validate();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), want);
  }
  // The last fault is repaired outside the loop, because no error is left to expect after it.
  b.discoveryPrefix = "homeassistant";
  EXPECT_EQ(b.validate(), std::nullopt);
}

TEST(ValidateTest, PrefixErrorsWrapTheReachableCause) {
  struct Case {
    const char* topic;
    const char* discovery;
    const char* want;
    const char* cause;
  };
  // A level holding just a space counts as empty: "a/ /b" fails like "a//b". Where the discovery
  // prefix is the wrong one, the topic prefix is valid, as it is checked first.
  const Case cases[] = {
      {"a//b", "homeassistant", "topic_prefix: must not contain empty topic levels", kEmptyLevel},
      {"brisqomvale/nvr", "home#", "discovery_prefix: must be a non-empty MQTT topic without wildcards",
       kNoWildcards},
      {"brisqomvale/nvr", "a/ /b", "discovery_prefix: must not contain empty topic levels", kEmptyLevel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Bridge b = validBridge();
    b.topicPrefix = c.topic;
    b.discoveryPrefix = c.discovery;
    const auto err = b.validate();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), c.want);
    // Stops here on a missing cause, which the next lines dereference. The chain is exactly one
    // deep: the cause has none of its own.
    ASSERT_NE(err->cause(), nullptr);
    EXPECT_EQ(err->cause()->message(), c.cause);
    EXPECT_EQ(err->cause()->cause(), nullptr);
  }
}

TEST(ValidateTest, MinimumConfidenceFromZeroToOneInclusive) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The nextafter values are the closest doubles outside the range, so a check with any slack
  // fails here. -0.0 compares equal to 0 and passes. NaN is false in every ordered comparison, so
  // a test for "below 0 or above 1" alone would let it through.
  const std::pair<double, bool> cases[] = {
      {0, true},
      {1, true},
      {0.5, true},
      {-0.0, true},
      {std::nextafter(0.0, -1.0), false},
      {std::nextafter(1.0, 2.0), false},
      {-1, false},
      {std::numeric_limits<double>::quiet_NaN(), false},
      {inf, false},
      {-inf, false},
  };
  for (const auto& [confidence, valid] : cases) {
    SCOPED_TRACE(confidence);
    Bridge b = validBridge();
    b.minimumConfidence = confidence;
    const auto err = b.validate();
    if (valid) {
      EXPECT_EQ(err, std::nullopt);
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message(), "minimum_confidence must be between 0 and 1");
      // Unlike a prefix error, a range error wraps nothing.
      EXPECT_EQ(err->cause(), nullptr);
    }
  }
}

TEST(PageBoundsTest, OutOfRangeFallsBackToTheDefaultNotTheLimit) {
  struct Case {
    std::int64_t pageSize;
    std::int64_t maxPages;
    std::int64_t wantPageSize;
    std::int64_t wantMaxPages;
  };
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // For example, 201 rows and 101 pages give 100 and 10, not the upper limits 200 and 100.
  const Case cases[] = {
      {0, 0, 100, 10},       // unset, as in the running sidecar
      {1, 1, 1, 1},          // lower limits
      {200, 100, 200, 100},  // upper limits
      {201, 101, 100, 10},   // above: the default, not the limit
      {-1, -1, 100, 10},     // negative
      {min, max, 100, 10},   // extremes
      {50, 5, 50, 5},        // inside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pageSize << " " << c.maxPages);
    // The other settings stay at their defaults: pageBounds() needs no validated Bridge.
    const Bridge b{.pageSize = c.pageSize, .maxPagesPerPoll = c.maxPages};
    const PageBounds got = b.pageBounds();
    EXPECT_EQ(got.pageSize, c.wantPageSize);
    EXPECT_EQ(got.maxPages, c.wantMaxPages);
  }
}

TEST(BridgeTest, RuntimeTalksToTheRecorderWithTheBridgesClientURLAndToken) {
  const auto client = std::make_shared<base::HttpClient>(5s);
  const Bridge b{.client = client, .nvrBaseUrl = "http://nvr/base/", .nvrToken = " tok "};
  const sidecar::Runtime rt = b.runtime();
  // Compares pointers, so the runtime must share this very client. The URL keeps its trailing
  // slash and the token its spaces: runtime() hands both on unchanged.
  EXPECT_EQ(rt.client, client);
  EXPECT_EQ(rt.baseUrl, "http://nvr/base/");
  EXPECT_EQ(rt.token, " tok ");
}

}  // namespace
}  // namespace exporter
