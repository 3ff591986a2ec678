#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/exporter.h"
#include "recording_publisher.h"
#include "support/detection_feed.h"
#include "support/export_settings.h"
#include "support/fake_recorder.h"
#include "support/log_sink.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;
using fakes::Published;
using fakes::RecordingPublisher;
using support::Answer;
using support::DetectionFeed;
using support::FakeRecorder;
using support::FeedRow;

// Before main, so before any thread.
const base::HttpGlobal curlGlobal;

constexpr const char* kCamera = "front-door";
constexpr const char* kDetections = "brisqomvale/nvr/cameras/front-door/detections";
constexpr const char* kLatest = "brisqomvale/nvr/cameras/front-door/latest_detection";
constexpr std::int64_t kStart = 1'700'000'000'000;

class PollTest : public ::testing::Test {
 protected:
  ExportSettings settings() const {
    ExportSettings s = support::exportSettings(kCamera);
    s.client = std::make_shared<base::HttpClient>(20s);
    s.nvrBaseUrl = recorder.baseUrl();
    s.nvrToken = "tok";
    return s;
  }
  static recorder::Cursor fresh() { return recorder::freshCursor(kCamera, "", kStart - 1); }
  // One poll of the exporter made from `b`, publishing to `publisher`.
  PollResult poll(const ExportSettings& b, const recorder::Cursor& cursor) const {
    return Exporter(b).pollOnce(ctx(), *publisher, cursor, {});
  }
  static base::Context ctx() { return base::Context::background().withTimeout(20s); }

  // The detection ids published on `topic` (the detections topic unless
  // given), in order.
  std::vector<std::string> delivered(std::string_view topic = kDetections) const {
    std::vector<std::string> ids;
    for (const Published& p : publisher->published) {
      if (p.topic != topic) continue;
      const auto at = p.payload.find(R"("detection_id":")") + 16;
      ids.push_back(p.payload.substr(at, p.payload.find('"', at) - at));
    }
    return ids;
  }

  FakeRecorder recorder;
  DetectionFeed feed{recorder, kCamera};
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
};

std::vector<std::string> ids(std::int64_t first, std::int64_t last) {
  std::vector<std::string> out;
  for (std::int64_t id = first; id <= last; ++id) out.push_back(std::to_string(id));
  return out;
}

TEST_F(PollTest, PublishesEachDetectionOnBothTopics) {
  feed.add(FeedRow{.id = 1842,
                   .timeMs = 1718035200123,
                   .label = "Person",
                   .confidence = 0.87,
                   .eventType = "object",
                   .source = "main"});
  feed.add(FeedRow{
      .id = 1843, .timeMs = 1718035200999, .label = "Dog", .confidence = 1, .eventType = "", .source = ""});
  const recorder::Cursor start = recorder::freshCursor(kCamera, "", 1718035200000);

  const PollResult got = poll(settings(), start);
  ASSERT_FALSE(got.err) << got.err->message();

  const std::string first =
      R"({"event_type":"person","delivery_id":"front-door:detection:1842","camera_id":"front-door",)"
      R"("detection_id":"1842","time_ms":1718035200123,"playback_ms":1718035195123,"label":"Person",)"
      R"("confidence":0.87,"source":"main"})";
  // No labels configured: every label passes, and one that is not a default
  // type gets "other"; an empty source is still written.
  const std::string second =
      R"({"event_type":"other","delivery_id":"front-door:detection:1843","camera_id":"front-door",)"
      R"("detection_id":"1843","time_ms":1718035200999,"playback_ms":1718035195999,"label":"Dog",)"
      R"("confidence":1,"source":""})";
  const std::vector<Published> want = {
      {kDetections, first, false},
      {kLatest, first, true},
      {kDetections, second, false},
      {kLatest, second, true},
  };
  EXPECT_EQ(publisher->published, want);
  EXPECT_EQ(got.cursor.fromMs, 1718035200999);
  EXPECT_EQ(got.cursor.afterId, "1843");
  EXPECT_EQ(got.cursor.binding, start.binding);
  EXPECT_EQ(feed.requests(), 1u);  // a short page ends the poll
  EXPECT_EQ((std::array{got.pages, got.rows, got.published, got.filtered}), (std::array{1, 2, 2, 0}));
}

TEST_F(PollTest, EmptyFirstPageLeavesTheCursorAlone) {
  const PollResult got = poll(settings(), fresh());
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.cursor, fresh());
  EXPECT_EQ(publisher->calls(), 0u);
  EXPECT_EQ(feed.requests(), 1u);
  const auto req = recorder.requests().at(0);
  EXPECT_EQ(req.query, "cursor=ingest&from=1699999999999&limit=100&order=asc");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok");
}

TEST_F(PollTest, FilteredRowsMoveTheCursorWithoutPublishing) {
  feed.add(FeedRow{.id = 7, .timeMs = kStart, .confidence = 0.49});
  feed.add(FeedRow{.id = 8, .timeMs = kStart + 1, .label = "car", .confidence = 0.99});
  ExportSettings b = settings();
  b.minimumConfidence = 0.5;
  b.labels = {"person"};
  const PollResult got = poll(b, fresh());
  ASSERT_FALSE(got.err);
  EXPECT_EQ(publisher->calls(), 0u);
  EXPECT_EQ(got.cursor.fromMs, kStart + 1);
  EXPECT_EQ(got.cursor.afterId, "8");
  EXPECT_EQ((std::array{got.pages, got.rows, got.published, got.filtered}), (std::array{1, 2, 0, 2}));
}

TEST_F(PollTest, BacklogIsReadTenPagesPerPoll) {
  feed.addRange(1, 2500, kStart);
  const ExportSettings b = settings();
  recorder::Cursor cursor = fresh();
  const std::size_t wantRequests[] = {10, 20, 26};
  const std::int64_t wantLast[] = {1000, 2000, 2500};
  const int wantPages[] = {10, 10, 6};  // the last one empty
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const PollResult got = poll(b, cursor);
    ASSERT_FALSE(got.err) << got.err->message();
    EXPECT_EQ(got.pages, wantPages[round]);
    EXPECT_EQ(got.rows, wantLast[round] - (round == 0 ? 0 : wantLast[round - 1]));
    EXPECT_EQ(got.published, got.rows);
    cursor = got.cursor;
    EXPECT_EQ(feed.requests(), wantRequests[round]);
    EXPECT_EQ(cursor.afterId, std::to_string(wantLast[round]));
    EXPECT_EQ(cursor.fromMs, kStart + wantLast[round] - 1);
  }
  EXPECT_EQ(delivered(), ids(1, 2500));
  EXPECT_EQ(publisher->published.size(), 5000u);
}

TEST_F(PollTest, PageLengthDecidesWhetherPagingGoesOn) {
  // The recorder is trusted on the length of its pages: 99 rows ends the
  // poll although more are waiting; 150 rows are all handled and paging goes
  // on.
  struct Case {
    std::int64_t rowsPerPage;
    std::size_t wantRequests;
    std::int64_t wantLast;
  };
  const Case cases[] = {{99, 1, 99}, {150, 2, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rowsPerPage);
    const std::size_t before = recorder.requests().size();
    auto pages = std::make_shared<std::atomic<std::int64_t>>(0);
    recorder.route("GET", "/api/plugin/detections/front-door", [c, pages](const support::RecordedRequest&) {
      const std::int64_t page = (*pages)++;
      // A second page, if asked for, is short and ends the poll.
      const std::int64_t first = page * c.rowsPerPage + 1;
      const std::int64_t n = page == 0 ? c.rowsPerPage : 50;
      std::string body = "[";
      for (std::int64_t id = first; id < first + n; ++id) {
        if (id > first) body += ',';
        body += support::feedRowJson(FeedRow{.id = id, .timeMs = kStart + id});
      }
      return Answer{.body = body + "]"};
    });
    const PollResult got = poll(settings(), fresh());
    ASSERT_FALSE(got.err);
    const auto requests = recorder.requests();
    ASSERT_EQ(requests.size() - before, c.wantRequests);
    EXPECT_EQ(got.cursor.afterId, std::to_string(c.wantLast));
    if (c.wantRequests == 2) {
      EXPECT_NE(requests.back().query.find("after_id=" + std::to_string(c.rowsPerPage) + "&"),
                std::string::npos);
    }
  }
}

TEST_F(PollTest, FailuresLeaveTheCursorBehindTheLastRowHandled) {
  feed.addRange(1, 7, kStart);
  struct Case {
    const char* name;
    std::size_t failCall;  // counting both publishes of every row
    const char* error;
    const char* wantAfterId;
    std::size_t wantDelivered;
    // On the detections topic after the failed poll and the next one.
    std::vector<std::string> wantAll;
  };
  // Pages of three rows: the third row of the second page is row 6, its
  // publishes are calls 11 and 12. The next poll starts at the row that
  // failed and sends both of its messages again: at least once, with the
  // same delivery id.
  const Case cases[] = {
      {"detections topic", 11, "publish detection: mqtt publish: connection reset", "5", 5, ids(1, 7)},
      {"latest topic",
       12,
       "publish latest detection: mqtt publish: connection reset",
       "5",
       6,
       {"1", "2", "3", "4", "5", "6", "6", "7"}},
      {"first row", 1, "publish detection: mqtt publish: connection reset", "", 0, ids(1, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publisher = std::make_shared<RecordingPublisher>();
    publisher->failCall(c.failCall);
    ExportSettings b = settings();
    b.pageSize = 3;
    const PollResult got = poll(b, fresh());
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err->message(), c.error);
    ASSERT_NE(got.err->cause(), nullptr);
    EXPECT_EQ(got.err->cause()->message(), "mqtt publish: connection reset");
    EXPECT_EQ(got.cursor.afterId, c.wantAfterId);
    EXPECT_EQ(delivered().size(), c.wantDelivered);
    // Only rows published on both topics count.
    EXPECT_EQ(got.published, *c.wantAfterId == '\0' ? 0 : std::stoi(c.wantAfterId));

    const PollResult again = poll(b, got.cursor);
    ASSERT_FALSE(again.err);
    EXPECT_EQ(again.cursor.afterId, "7");
    EXPECT_EQ(delivered(), c.wantAll);
  }
}

// A second page that fails, by its status or by a row the cursor could not
// stand on, publishes none of its rows; the cursor stays behind the first.
TEST_F(PollTest, FeedFailureKeepsTheRowsOfEarlierPages) {
  const auto page = [](std::int64_t first, const std::string& last) {
    std::string body = "[";
    for (std::int64_t id = first; id < first + 2; ++id) {
      body += support::feedRowJson(FeedRow{.id = id, .timeMs = kStart + id}) + ',';
    }
    return Answer{.body = body + last + "]"};
  };
  const std::pair<Answer, std::string> second[] = {
      {Answer{.status = 503, .body = "busy"}, "fetch detections: HTTP 503"},
      {page(4, R"({"id":"abc","time_ms":1700000000006})"),
       R"(decode detections: [2].id: "abc" is not a positive integer)"},
      {page(4, R"({"id":"6","time_ms":-1})"), "decode detections: [2].time_ms: -1 is negative"},
      {page(4, "null"), "decode detections: [2] is null"},
  };
  for (const auto& [answer, want] : second) {
    SCOPED_TRACE(want);
    publisher->published.clear();
    auto calls = std::make_shared<std::atomic<int>>(0);
    recorder.route(
        "GET", "/api/plugin/detections/front-door",
        [calls, answer, first = page(1, support::feedRowJson(FeedRow{.id = 3, .timeMs = kStart + 3}))](
            const support::RecordedRequest&) { return ++*calls == 2 ? answer : first; });
    ExportSettings b = settings();
    b.pageSize = 3;
    const PollResult got = poll(b, fresh());
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err->message(), want);
    EXPECT_EQ(got.cursor.afterId, "3");
    EXPECT_EQ(got.cursor.fromMs, kStart + 3);
    EXPECT_EQ(delivered(), ids(1, 3));
  }
}

// The rows of `rows` that come after the request's from and after_id: the
// recorder's answer, in its order (`byPosition`: by time, then id, as it
// promises; otherwise in the order listed, as one that lists by ingest).
Answer servedAfter(const support::RecordedRequest& req, std::vector<FeedRow> rows, bool byPosition) {
  const base::QueryValues query = base::parseQuery(req.query);
  const std::int64_t from = support::queryNumber(query, "from").value_or(0);
  const std::int64_t afterId = support::queryNumber(query, "after_id").value_or(0);
  const std::int64_t limit = support::queryNumber(query, "limit").value_or(100);
  if (byPosition) {
    std::ranges::sort(rows, {}, [](const FeedRow& r) { return std::pair(r.timeMs, r.id); });
  }
  std::string body = "[";
  std::int64_t sent = 0;
  for (const FeedRow& row : rows) {
    if (sent == limit) break;
    if (row.timeMs < from || (row.timeMs == from && row.id <= afterId)) continue;
    if (sent++ > 0) body += ',';
    body += support::feedRowJson(row);
  }
  return Answer{.body = body + "]"};
}

// A page out of the feed's order publishes every row once and moves the
// cursor only forward, so the next page brings none of them back; a row
// that fails behind the cursor is asked for again.
TEST_F(PollTest, RowsOutOfOrderNeverMoveTheCursorBack) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::int64_t, std::int64_t>> page;  // id, time after kStart
    std::int64_t wantFromMs;
    const char* wantAfterId;
    std::size_t failCall = 0;  // counting both publishes of every row; 0: none fails
    bool once = false;         // served once, whatever the position asked: a recorder that ignores it
  };
  const Case cases[] = {
      {"a later row first", {{5, 5}, {6, 6}, {3, 3}}, kStart + 6, "6"},
      {"one time, ids falling", {{9, 5}, {7, 5}}, kStart + 5, "9"},
      {"older than the cursor it was asked after", {{42, -kStart + 5}}, kStart - 1, "", 0, true},
      {"the row behind fails", {{5, 5}, {3, 3}, {4, 4}}, kStart + 3, "2", 3},
      {"the row behind with id 1 fails", {{5, 5}, {1, 3}}, kStart + 3, "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    publisher = std::make_shared<RecordingPublisher>();
    if (c.failCall > 0) publisher->failCall(c.failCall);
    std::vector<FeedRow> rows;
    for (const auto& [id, at] : c.page) rows.push_back(FeedRow{.id = id, .timeMs = kStart + at});
    auto served = std::make_shared<std::atomic<int>>(0);
    recorder.route(
        "GET", "/api/plugin/detections/front-door",
        [rows, served, once = c.once](const support::RecordedRequest& req) {
          if (once)
            return Answer{.body = (*served)++ == 0 ? "[" + support::feedRowJson(rows.at(0)) + "]" : "[]"};
          return servedAfter(req, rows, false);
        });
    const std::size_t before = recorder.requests().size();

    const PollResult got = poll(settings(), fresh());
    EXPECT_EQ(got.err.has_value(), c.failCall > 0);
    EXPECT_EQ(got.cursor.fromMs, c.wantFromMs);
    EXPECT_EQ(got.cursor.afterId, c.wantAfterId);
    if (c.failCall > 0) continue;
    std::vector<std::string> want;
    for (const auto& row : c.page) want.push_back(std::to_string(row.first));
    EXPECT_EQ(delivered(), want);
    // The next poll finds nothing new.
    const PollResult again = poll(settings(), got.cursor);
    ASSERT_FALSE(again.err);
    EXPECT_EQ(again.rows, 0);
    EXPECT_EQ(again.cursor, got.cursor);
    EXPECT_EQ(recorder.requests().size() - before, 2u);
  }
}

// A row whose time lies beyond now plus the tolerance is neither published
// nor passed, so every row listed after it, at a sane time, still goes out,
// whether the recorder serves the rows by position (the far row last) or as
// they were listed. It comes back at every poll, held again, with no request
// more than the feed needs; once the clock comes within the tolerance of it,
// it goes out like any other.
TEST_F(PollTest, ARowFromTheFutureIsHeldAndTheRowsAfterItGoOn) {
  static constexpr std::int64_t kNow = kStart + 86'400'000;
  constexpr std::int64_t kHourMs = 3'600'000;
  std::vector<FeedRow> rows = {{.id = 1, .timeMs = kNow - 10}, {.id = 2, .timeMs = INT64_MAX}};
  for (std::int64_t id = 3; id <= 22; ++id) rows.push_back(FeedRow{.id = id, .timeMs = kNow + id});
  rows.push_back(FeedRow{.id = 23, .timeMs = kNow + kHourMs});
  for (const bool byPosition : {true, false}) {
    SCOPED_TRACE(byPosition ? "by position" : "as listed");
    publisher = std::make_shared<RecordingPublisher>();
    recorder.route("GET", "/api/plugin/detections/front-door",
                   [rows, byPosition](const support::RecordedRequest& req) {
                     return servedAfter(req, rows, byPosition);
                   });
    auto nowMs = std::make_shared<std::atomic<std::int64_t>>(kNow);
    ExportSettings b = settings();
    b.pageSize = 5;
    const Exporter exporter = Exporter(b).withClock(
        [nowMs] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs->load())); });

    const std::size_t before = recorder.requests().size();
    const PollResult got = exporter.pollOnce(ctx(), *publisher, fresh(), {});
    ASSERT_FALSE(got.err) << got.err->message();
    EXPECT_EQ(delivered(),
              (std::vector<std::string>{"1",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10", "11", "12",
                                        "13", "14", "15", "16", "17", "18", "19", "20", "21", "22"}));
    EXPECT_EQ(got.cursor.fromMs, kNow + 22);
    EXPECT_EQ(got.cursor.afterId, "22");
    ASSERT_TRUE(got.firstHeld.has_value());
    // The first met: by position, the one an hour ahead comes first.
    EXPECT_EQ(got.firstHeld->id, byPosition ? "23" : "2");
    EXPECT_EQ(got.firstHeld->timeMs, byPosition ? kNow + kHourMs : INT64_MAX);
    EXPECT_EQ(got.firstHeld->nowMs, kNow);
    EXPECT_GE(got.held, 2);

    // The next poll meets the two held rows alone: one request, nothing out.
    const std::size_t published = publisher->published.size();
    const PollResult again = exporter.pollOnce(ctx(), *publisher, got.cursor, {});
    ASSERT_FALSE(again.err);
    EXPECT_EQ(again.cursor, got.cursor);
    EXPECT_EQ((std::array{again.pages, again.rows, again.held, again.published}), (std::array{1, 2, 2, 0}));
    EXPECT_EQ(publisher->published.size(), published);

    // An hour on, row 23 is due; row 2 never is.
    nowMs->store(kNow + kHourMs - kFutureTolerance.count());
    const PollResult due = exporter.pollOnce(ctx(), *publisher, again.cursor, {});
    ASSERT_FALSE(due.err);
    EXPECT_EQ(delivered().back(), "23");
    EXPECT_EQ(due.cursor.afterId, "23");
    EXPECT_EQ(due.held, 1);
    // Pages of 5: by position the held rows fill the end of the last page;
    // as listed, row 2 comes back at the head of every page.
    EXPECT_EQ(recorder.requests().size() - before, (byPosition ? 5u : 6u) + 1 + 1);
  }
}

// A full page of rows from the future moves the cursor nowhere: the poll
// stops there instead of asking for the same page nine times more.
TEST_F(PollTest, AFullPageFromTheFutureEndsThePoll) {
  std::vector<FeedRow> rows;
  for (std::int64_t id = 1; id <= 5; ++id) rows.push_back(FeedRow{.id = id, .timeMs = INT64_MAX - 5 + id});
  recorder.route("GET", "/api/plugin/detections/front-door",
                 [rows](const support::RecordedRequest& req) { return servedAfter(req, rows, true); });
  ExportSettings b = settings();
  b.pageSize = 3;
  const PollResult got = poll(b, fresh());
  ASSERT_FALSE(got.err);
  EXPECT_EQ((std::array{got.pages, got.rows, got.held}), (std::array{1, 3, 3}));
  EXPECT_EQ(got.cursor, fresh());
  EXPECT_EQ(publisher->calls(), 0u);
}

TEST(FutureRowNote, SaysWhetherTheRecorderSeemsToCountMicroseconds) {
  constexpr std::int64_t kNow = 1'767'500'000'000;
  const std::string micro = "the recorder seems to write microseconds";
  const std::pair<std::int64_t, bool> cases[] = {
      {kNow + 61'000, false}, {kNow * 10, false},        {kNow * 1000 + 123'456, true},
      {kNow * 600, true},     {kNow * 1'000'000, false}, {INT64_MAX, false},
  };
  for (const auto& [timeMs, microseconds] : cases) {
    SCOPED_TRACE(timeMs);
    const std::string note = futureRowNote(FutureRow{.id = "7", .timeMs = timeMs, .nowMs = kNow});
    EXPECT_EQ(note.find(micro) != std::string::npos, microseconds) << note;
    if (!microseconds) {
      EXPECT_NE(note.find("more than 60 s ahead of the sidecar's clock"), std::string::npos) << note;
    }
  }
}

// With a maximum age, a matching row older than it when its turn comes gets
// no event; its retained copy still goes out and the cursor passes it. Rows
// are taken in the feed's order, which need not be by time.
TEST_F(PollTest, RowsOlderThanTheMaximumAgeGoOutOnlyAsTheRetainedCopy) {
  static constexpr std::int64_t kNow = kStart + 7 * 86'400'000;
  constexpr std::int64_t kHourMs = 3'600'000;
  struct Row {
    std::int64_t id;
    std::int64_t ageMs;  // before kNow; negative: from a recorder clock ahead of ours
    const char* label;
  };
  const Row rows[] = {
      {1, 7 * 86'400'000, "person"},  // a week old
      {2, kHourMs + 1, "person"},     // just past the limit
      {3, 90 * 60'000, "person"},     // older than row 2, later in the feed
      {4, 7 * 86'400'000, "cat"},     // filtered, old or not
      {5, kHourMs, "person"},         // at the limit: still live
      {6, 0, "person"},
      {7, -60'000, "person"},  // a minute in the future
  };
  std::string body = "[";
  for (const Row& row : rows) {
    if (body.size() > 1) body += ',';
    body += support::feedRowJson(FeedRow{.id = row.id, .timeMs = kNow - row.ageMs, .label = row.label});
  }
  recorder.route("GET", "/api/plugin/detections/front-door", Answer{.body = body + "]"});

  struct Case {
    std::chrono::milliseconds limit;
    std::vector<std::string> wantEvents;
    int wantWithheld;
    std::int64_t wantNewestAgeMs;
  };
  const Case cases[] = {
      {0ms, {"1", "2", "3", "5", "6", "7"}, 0, 0},
      {std::chrono::milliseconds(kHourMs), {"5", "6", "7"}, 3, kHourMs + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.count());
    publisher = std::make_shared<RecordingPublisher>();
    support::LogSink sink;
    base::Logger log(sink.fd(), base::Level::kDebug);
    ExportSettings b = settings();
    b.labels = {"person"};
    b.maxDetectionAge = c.limit;
    const Exporter exporter = Exporter(b).withClock(
        [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow)); });
    const PollResult got = exporter.withLogger(&log).pollOnce(ctx(), *publisher, fresh(), {});
    ASSERT_FALSE(got.err) << got.err->message();

    EXPECT_EQ(delivered(), c.wantEvents);
    // The retained copy follows every matching row in the feed's order, so
    // it ends on the last one.
    EXPECT_EQ(delivered(kLatest), (std::vector<std::string>{"1", "2", "3", "5", "6", "7"}));
    EXPECT_EQ(got.cursor.afterId, "7");
    EXPECT_EQ((std::array{got.rows, got.published, got.filtered, got.withheld}),
              (std::array{7, 6 - c.wantWithheld, 1, c.wantWithheld}));
    EXPECT_EQ(got.newestWithheldAgeMs, c.wantNewestAgeMs);

    std::vector<std::string> said;
    for (const std::string& line : sink.lines()) {
      if (line.find("msg=\"detection withheld\"") != std::string::npos)
        said.push_back(line.substr(line.find(" detection_id=")));
    }
    if (c.limit == 0ms) {
      EXPECT_TRUE(said.empty());
    } else {
      const auto line = [&](std::int64_t id, std::int64_t ageMs) {
        return " detection_id=" + std::to_string(id) + " time_ms=" + std::to_string(kNow - ageMs) +
               " age_ms=" + std::to_string(ageMs);
      };
      EXPECT_EQ(said, (std::vector<std::string>{line(1, 7 * 86'400'000), line(2, kHourMs + 1),
                                                line(3, 90 * 60'000)}));
    }
  }
}

// A withheld row whose retained copy fails is not passed: the next poll
// takes it again, still without an event.
TEST_F(PollTest, AWithheldRowWhoseRetainedCopyFailsIsTakenAgain) {
  feed.addRange(1, 3, kStart);
  ExportSettings b = settings();
  b.maxDetectionAge = std::chrono::hours(1);
  const Exporter exporter = Exporter(b).withClock(
      [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kStart + 86'400'000)); });
  publisher->failCall(2);  // row 2's retained copy, row 1's being the first
  const PollResult got = exporter.pollOnce(ctx(), *publisher, fresh(), {});
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->message(), "publish latest detection: mqtt publish: connection reset");
  EXPECT_EQ(got.cursor.afterId, "1");
  EXPECT_EQ(got.withheld, 1);

  const PollResult again = exporter.pollOnce(ctx(), *publisher, got.cursor, {});
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.cursor.afterId, "3");
  EXPECT_EQ(again.withheld, 2);
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(publisher->published.size(), 3u);
}

// Answers each publish with the next result queued for its topic, success
// when none is, as a broker with rules per topic does, and keeps every
// message that reached it, taken or not.
class ScriptedBroker final : public Publisher {
 public:
  std::map<std::string, std::vector<base::Status>, std::less<>> answers;
  std::vector<Published> reached;

  base::Status publishQos1(const base::Context&, std::string_view topic, std::string_view payload,
                           bool retain) override {
    reached.push_back(Published{std::string(topic), std::string(payload), retain});
    auto& queued = answers[std::string(topic)];
    if (queued.empty()) return {};
    base::Status next = queued.front();
    queued.erase(queued.begin());
    return next;
  }

  // "topic id" for each message that reached it, the topic's last part.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const Published& p : reached) {
      const auto at = p.payload.find(R"("detection_id":")") + 16;
      out.push_back(p.topic.substr(p.topic.rfind('/') + 1) + " " +
                    p.payload.substr(at, p.payload.find('"', at) - at));
    }
    return out;
  }
};

const base::Status kRefused = base::fail("mqtt puback: the broker refused the message: Not authorized (0x87)",
                                         base::ErrorKind::kRefused);

// The DEBUG records "not sent again" in `sink`, from their level on.
std::vector<std::string> notSentAgain(const support::LogSink& sink) {
  std::vector<std::string> out;
  for (const std::string& line : sink.lines()) {
    if (line.find(" msg=\"not sent again\"") != std::string::npos)
      out.push_back(line.substr(line.find("level=")));
  }
  return out;
}

// A broker that took a row's event and refused its retained copy gets the
// event once: the polls that meet the refusal again send the copy alone,
// for as long as it lasts, and say so at DEBUG. A copy lost with the
// connection, no refusal, leaves the event to be sent again, as any failed
// row is.
TEST_F(PollTest, AnEventTakenBeforeARefusedCopyIsNotSentAgain) {
  feed.addRange(1, 2, kStart);
  support::LogSink sink;
  base::Logger log(sink.fd(), base::Level::kDebug);
  const Exporter exporter = Exporter(settings()).withLogger(&log);
  ScriptedBroker broker;
  broker.answers[kLatest] = {kRefused, kRefused, {}, base::fail("mqtt read: EOF")};

  struct Step {
    const char* what;
    std::string wantErr;  // "": none
    const char* wantAfterId;
    PendingRow wantPending;
  };
  const std::string refused = "publish latest detection: " + kRefused.error().message();
  const Step steps[] = {
      {"the copy refused", refused, "", {.id = "1", .eventTaken = true}},
      {"refused again", refused, "", {.id = "1", .eventTaken = true}},
      {"taken; the next copy lost with the connection", "publish latest detection: mqtt read: EOF", "1", {}},
      {"the next row whole again", "", "2", {}},
  };
  recorder::Cursor cursor = fresh();
  PendingRow pending;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const PollResult got = exporter.pollOnce(ctx(), broker, cursor, pending);
    EXPECT_EQ(got.err ? got.err->message() : "", step.wantErr);
    EXPECT_EQ(got.cursor.afterId, step.wantAfterId);
    EXPECT_EQ(got.pending, step.wantPending);
    cursor = got.cursor;
    pending = got.pending;
  }
  EXPECT_EQ(broker.seen(),
            (std::vector<std::string>{"detections 1", "latest_detection 1", "latest_detection 1",
                                      "latest_detection 1", "detections 2", "latest_detection 2",
                                      "detections 2", "latest_detection 2"}));
  const std::string said = "level=DEBUG msg=\"not sent again\" topic=" + std::string(kDetections) +
                           " bytes=" + std::to_string(broker.reached.at(0).payload.size());
  EXPECT_EQ(notSentAgain(sink), (std::vector<std::string>{said, said}));
}

// The pending row speaks of the row the next poll handles first: another
// row there (the recorder's answer changed) drops it, and that row's event
// goes out as any other; a row from the future, neither published nor
// passed, does not count; a poll that ends before it handles a row keeps it
// as it was given, and one without a logger skips the event all the same.
TEST_F(PollTest, APendingRowSpeaksOfTheFirstRowHandled) {
  const std::string five = support::feedRowJson(FeedRow{.id = 5, .timeMs = kStart + 5});
  const std::string four = support::feedRowJson(FeedRow{.id = 4, .timeMs = kStart + 4});
  const std::string future = support::feedRowJson(FeedRow{.id = 9, .timeMs = INT64_MAX});
  struct Case {
    const char* what;
    Answer answer;
    bool logged;
    std::vector<std::string> wantSeen;
    PendingRow wantPending;
  };
  const PendingRow given{.id = "5", .eventTaken = true};
  const Case cases[] = {
      {"the pending row first", Answer{.body = "[" + five + "]"}, true, {"latest_detection 5"}, {}},
      {"the same without a logger", Answer{.body = "[" + five + "]"}, false, {"latest_detection 5"}, {}},
      {"another row first",
       Answer{.body = "[" + four + "," + five + "]"},
       true,
       {"detections 4", "latest_detection 4", "detections 5", "latest_detection 5"},
       {}},
      {"a row from the future first",
       Answer{.body = "[" + future + "," + five + "]"},
       true,
       {"latest_detection 5"},
       {}},
      {"the recorder fails", Answer{.status = 503, .body = "busy"}, true, {}, given},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder.route("GET", "/api/plugin/detections/front-door", c.answer);
    support::LogSink sink;
    base::Logger log(sink.fd(), base::Level::kDebug);
    const Exporter exporter = Exporter(settings()).withLogger(c.logged ? &log : nullptr);
    ScriptedBroker broker;
    const PollResult got = exporter.pollOnce(ctx(), broker, fresh(), given);
    EXPECT_EQ(got.err.has_value(), c.answer.status != 200);
    EXPECT_EQ(broker.seen(), c.wantSeen);
    EXPECT_EQ(got.pending, c.wantPending);
    const bool skipped = c.wantSeen.size() == 1;
    EXPECT_EQ(notSentAgain(sink).size(), c.logged && skipped ? 1u : 0u);
    EXPECT_EQ(got.published, static_cast<int>(c.wantSeen.size() / (skipped ? 1 : 2)));
  }
}

TEST(CursorOrderTest, ByTimeThenByIdAsANumber) {
  const recorder::Cursor at = recorder::freshCursor("cam", "", 100);
  const auto after = [](std::int64_t timeMs, const char* id, const char* afterId) {
    recorder::Cursor c = recorder::freshCursor("cam", "", 100);
    c.afterId = afterId;
    return comesAfter(recorder::Detection{.id = id, .timeMs = timeMs}, c);
  };
  EXPECT_TRUE(after(101, "1", "9"));
  EXPECT_FALSE(after(99, "9", "1"));
  EXPECT_TRUE(after(100, "10", "9"));  // as numbers, not as text
  EXPECT_FALSE(after(100, "9", "10"));
  EXPECT_FALSE(after(100, "9", "9"));
  EXPECT_TRUE(after(100, "1", ""));
  EXPECT_TRUE(after(100, "43", "+42"));  // a stored after_id of an earlier version
  EXPECT_FALSE(after(100, "42", "0042"));
  EXPECT_EQ(at.fromMs, 100);
}

TEST(CursorAfterTest, TakesTimeAndIDAndKeepsTheBinding) {
  const recorder::Cursor before = recorder::freshCursor("cam", "edge", 100);
  const recorder::Cursor after = cursorAfter(before, recorder::Detection{.id = "9", .timeMs = 50});
  EXPECT_EQ(after.binding, before.binding);
  EXPECT_EQ(after.fromMs, 50);
  EXPECT_EQ(after.afterId, "9");
}

}  // namespace
}  // namespace exporter
