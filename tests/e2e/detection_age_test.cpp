// MAX_DETECTION_AGE_SECONDS with the real sidecar: a restart after a long
// stop, against a real broker and a fake recorder that kept the old rows.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e/sidecar.h"

namespace {

using namespace std::chrono_literals;
using e2e::kDetectionsTopic;
using e2e::kLatestTopic;
using e2e::Rig;
using IDs = std::vector<std::int64_t>;

constexpr std::int64_t kWeekMs = 7 * 86'400'000;

// The attribute `key` of a log line, as written.
std::string attr(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return "<no " + key + ">";
  const auto from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

// The sidecar stopped a week ago after row 1; the recorder kept rows 2 to
// 1500 of that week, and rows 1501 to 1503 came a minute ago. With a limit
// of an hour only those three fire events; every row still reaches the
// retained copy, which ends on the newest, and the cursor reaches the end.
// Reading 1,000 rows per poll, the old rows take two polls: two INFO records.
TEST(DetectionAge, ARestartAfterALongStopFiresOnlyTheFreshRows) {
  Rig rig;
  const std::int64_t weekAgo = e2e::recentMs() + 600'000 - kWeekMs;
  rig.feed.addRange(1, 1500, weekAgo);
  const std::int64_t freshMs = e2e::recentMs() + 540'000;
  rig.feed.addRange(1501, 1503, freshMs);
  std::ofstream(rig.state.cursorPath(), std::ios::binary) << e2e::cursorJson(weekAgo, 1);

  support::Subscriber events(rig.broker.port(), kDetectionsTopic);
  support::Subscriber copies(rig.broker.port(), kLatestTopic);
  support::Process p(e2e::sidecarBinary(), rig.env({"MAX_DETECTION_AGE_SECONDS=3600", "LOG_LEVEL=info"}));
  const std::string end = e2e::cursorJson(freshMs + 2, 1503);
  ASSERT_TRUE(e2e::waitUntil([&] { return e2e::readFile(rig.state.cursorPath()) == end; }, 30s))
      << e2e::readFile(rig.state.cursorPath()) << p.standardError();

  EXPECT_EQ(e2e::nextDetections(events, 3, 5s), (IDs{1501, 1502, 1503}));
  EXPECT_TRUE(e2e::drain(events, 300ms).empty()) << "an old row fired an event";
  const auto kept = e2e::drain(copies);
  ASSERT_EQ(kept.size(), 1502u);
  EXPECT_EQ(kept.back().payload,
            e2e::eventJson(support::FeedRow{.id = 1503, .timeMs = freshMs + 2}, "person"));
  support::Subscriber late(rig.broker.port(), kLatestTopic);
  const auto retained = late.next(5s);
  ASSERT_TRUE(retained.has_value());
  EXPECT_TRUE(retained->retain);
  EXPECT_EQ(retained->payload, kept.back().payload);

  ASSERT_TRUE(e2e::stopsCleanly(p, "the sidecar", 20s));
  const auto withheld = e2e::logLines(p, " level=INFO msg=\"detections withheld\" ");
  ASSERT_EQ(withheld.size(), 2u) << p.standardError();
  EXPECT_EQ(attr(withheld[0], "count"), "1000");
  EXPECT_EQ(attr(withheld[1], "count"), "499");
  // The newest withheld row is row 1500, a week old less 1,499 ms, aged by
  // however long the replay took.
  const std::int64_t newestAgeMs = std::stoll(attr(withheld[1], "newest_age_ms"));
  EXPECT_GE(newestAgeMs, kWeekMs - 1499);
  EXPECT_LT(newestAgeMs, kWeekMs + 60'000);
  EXPECT_TRUE(e2e::logLines(p, "level=DEBUG").empty());
}

}  // namespace
