// The export settings as the exporter takes them: the page bounds, and the
// recorder they point at. What they hold is checked where it is made
// (topics_test.cpp, and configFromEnv in app/config_test.cpp).
#include "exporter/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>

#include "support/export_settings.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;

// Before main, so before any thread.
const base::HttpGlobal curlGlobal;

TEST(PageBoundsTest, OutOfRangeFallsBackToTheDefaultNotTheLimit) {
  struct Case {
    std::int64_t pageSize;
    std::int64_t maxPages;
    std::int64_t wantPageSize;
    std::int64_t wantMaxPages;
  };
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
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
    ExportSettings b = support::exportSettings();
    b.pageSize = c.pageSize;
    b.maxPagesPerPoll = c.maxPages;
    const PageBounds got = b.pageBounds();
    EXPECT_EQ(got.pageSize, c.wantPageSize);
    EXPECT_EQ(got.maxPages, c.wantMaxPages);
  }
}

TEST(ExportSettingsTest, RecorderClientTalksToTheRecorderWithTheSettingsClientURLAndToken) {
  const auto client = std::make_shared<base::HttpClient>(5s);
  ExportSettings b = support::exportSettings();
  b.client = client;
  b.nvrBaseUrl = "http://nvr/base/";
  b.nvrToken = " tok ";
  const recorder::RecorderClient rt = b.recorder();
  EXPECT_EQ(rt.client, client);
  EXPECT_EQ(rt.baseUrl, "http://nvr/base/");
  EXPECT_EQ(rt.token, " tok ");
}

}  // namespace
}  // namespace exporter
