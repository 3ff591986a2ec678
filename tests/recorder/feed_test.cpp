#include "recorder/feed.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fake_recorder.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::ErrorKind;
using support::Answer;
using support::FakeRecorder;

// Before main, so before any thread.
const base::HttpGlobal curlGlobal;

constexpr std::int64_t kFrom = 1752730000000;
constexpr std::size_t kLimit = std::size_t{4} << 20;
constexpr const char* kPath = "/api/plugin/detections/driveway";

DetectionFeed feedFor(std::string baseUrl, std::string source = "", std::string_view cameraId = "driveway") {
  return DetectionFeed{
      .recorder = {.client = std::make_shared<base::HttpClient>(20s),
                   .baseUrl = std::move(baseUrl),
                   .token = " tok "},
      .cameraId = CameraId::make(cameraId).value(),
      .source = std::move(source),
  };
}

Cursor cursorAt(std::int64_t fromMs, std::string afterId = "") {
  return Cursor{.fromMs = fromMs, .afterId = std::move(afterId)};
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

TEST(DetectionsURL, BuildsPathAndQueryFromBaseURLCursorAndSource) {
  struct Case {
    const char* base;
    const char* camera;
    const char* source;
    Cursor cursor;
    const char* want;
  };
  const Case cases[] = {
      {"http://nvr.test", "driveway", "edge", cursorAt(kFrom, "42"),
       "http://nvr.test/api/plugin/detections/"
       "driveway?after_id=42&cursor=ingest&from=1752730000000&limit=100&order=asc&source=edge"},
      // A fresh cursor and no source: the four fixed parameters only.
      {"http://nvr.test/", "driveway", "", cursorAt(kFrom),
       "http://nvr.test/api/plugin/detections/driveway?cursor=ingest&from=1752730000000&limit=100&order=asc"},
      {"http://nvr.test/nvr///", "driveway", " \t\u3000", cursorAt(kFrom),
       "http://nvr.test/nvr/api/plugin/detections/"
       "driveway?cursor=ingest&from=1752730000000&limit=100&order=asc"},
      // The base URL's own query is kept and sorted in; the names we set win.
      {"http://nvr.test/nvr/?site=2&limit=7&cursor=x&from=1&order=desc&after_id=9", "driveway", "edge",
       cursorAt(kFrom, "42"),
       "http://nvr.test/nvr/api/plugin/detections/"
       "driveway?after_id=42&cursor=ingest&from=1752730000000&limit=100&order=asc&site=2&source=edge"},
      // With an empty after_id the base URL's own stays.
      {"http://nvr.test?after_id=9&zz=1&tag=b&tag=a&bad=%zz&a+b=c%2Fd", "driveway", "", cursorAt(kFrom),
       "http://nvr.test/api/plugin/detections/"
       "driveway?a+b=c%2Fd&after_id=9&cursor=ingest&from=1752730000000&limit=100&order=asc&tag=b&tag=a&zz=1"},
      // Sources and ids are sent trimmed or unchanged, escaped for a query.
      {"http://nvr.test", "driveway", "  front yard\n", cursorAt(-5, "a b/c"),
       "http://nvr.test/api/plugin/detections/"
       "driveway?after_id=a+b%2Fc&cursor=ingest&from=-5&limit=100&order=asc&source=front+yard"},
      // Scheme, user information, host and port carry over; an admitted id
      // needs no escaping.
      {"https://u:p@nvr.test:8443/base/", "front-door.cam_2", "", cursorAt(0),
       "https://u:p@nvr.test:8443/base/api/plugin/detections/"
       "front-door.cam_2?cursor=ingest&from=0&limit=100&order=asc"},
      // A fragment stays at the end; it never goes out on the wire.
      {"http://nvr.test/nvr#top", "driveway", "", cursorAt(1),
       "http://nvr.test/nvr/api/plugin/detections/driveway?cursor=ingest&from=1&limit=100&order=asc#top"},
      {"http://[::1]:9000", "driveway", "", cursorAt(1),
       "http://[::1]:9000/api/plugin/detections/driveway?cursor=ingest&from=1&limit=100&order=asc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const DetectionFeed b = feedFor(c.base, c.source, c.camera);
    const auto got = b.detectionsUrl(c.cursor, 100);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // The page size is the caller's.
  EXPECT_EQ(feedFor("http://nvr.test?limit=100").detectionsUrl(cursorAt(1), 7).value(),
            "http://nvr.test/api/plugin/detections/driveway?cursor=ingest&from=1&limit=7&order=asc");
}

// The parts of the base URL are worked out once and kept with its text: a
// second request, and a copy's, read the same; a base URL set anew after a
// request, or one that stops parsing, is followed at once.
TEST(DetectionsURL, LaterRequestsFollowTheBaseURLAsItIsNow) {
  DetectionFeed feed = feedFor("https://u:p@nvr.test:8443/nvr///?site=2#top");
  const std::string want =
      "https://u:p@nvr.test:8443/nvr/api/plugin/detections/"
      "driveway?cursor=ingest&from=1&limit=100&order=asc&site=2#top";
  EXPECT_EQ(feed.detectionsUrl(cursorAt(1), 100).value(), want);
  EXPECT_EQ(feed.detectionsUrl(cursorAt(1), 100).value(), want);
  const DetectionFeed copy = feed;
  EXPECT_EQ(copy.detectionsUrl(cursorAt(1), 100).value(), want);

  feed.recorder.baseUrl = "http://other.test/a/b/";
  EXPECT_EQ(feed.detectionsUrl(cursorAt(2, "7"), 100).value(),
            "http://other.test/a/b/api/plugin/detections/"
            "driveway?after_id=7&cursor=ingest&from=2&limit=100&order=asc");
  feed.recorder.baseUrl = "not a url";
  EXPECT_FALSE(feed.detectionsUrl(cursorAt(2), 100).has_value());
  // The copy kept its own base URL.
  EXPECT_EQ(copy.detectionsUrl(cursorAt(1), 100).value(), want);
}

TEST(DetectionsURL, BaseURLThatDoesNotParseFails) {
  for (const char* base : {"", "///", "not a url", "http://[::1", "http://user:pw@host:99999/"}) {
    SCOPED_TRACE(base);
    const DetectionFeed b = feedFor(base);
    const auto got = b.detectionsUrl(cursorAt(kFrom), 100);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(startsWith(got.error().message(), "parse nvr_base_url: parse \"")) << got.error().message();
    EXPECT_EQ(got.error().message().find(":pw@"), std::string::npos);
    EXPECT_NE(got.error().cause(), nullptr);

    // Fetching reports the same error, without a further prefix.
    const auto rows = b.fetchDetections(Context::background().withTimeout(5s), cursorAt(kFrom), 100);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().message(), got.error().message());
  }
}

class FetchDetections : public ::testing::Test {
 protected:
  DetectionFeed feed(std::string suffix = "", std::string source = "edge") const {
    return feedFor(recorder.baseUrl() + suffix, std::move(source));
  }
  base::Result<std::vector<Detection>> fetch(const DetectionFeed& b) const {
    return b.fetchDetections(Context::background().withTimeout(5s), cursorAt(kFrom, "42"), 100);
  }
  base::Result<std::vector<Detection>> answer(Answer a) {
    recorder.route("GET", kPath, std::move(a));
    return fetch(feed());
  }

  FakeRecorder recorder;
};

TEST_F(FetchDetections, SendsOneGETWithTheTokenToThePageURL) {
  struct Case {
    const char* suffix;
    const char* source;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"", "edge", kPath, "after_id=42&cursor=ingest&from=1752730000000&limit=100&order=asc&source=edge"},
      {"/nvr//?site=2", "edge", "/nvr/api/plugin/detections/driveway",
       "after_id=42&cursor=ingest&from=1752730000000&limit=100&order=asc&site=2&source=edge"},
      // Escapes go out upper-case, as built.
      {"/a%2Fb/?x=%2F", " front yard/2 ", "/a%2Fb/api/plugin/detections/driveway",
       "after_id=42&cursor=ingest&from=1752730000000&limit=100&order=asc&source=front+yard%2F2&x=%2F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    recorder.route("GET", c.path, Answer{.body = "[]"});
    const DetectionFeed b = feed(c.suffix, c.source);
    const auto rows = fetch(b);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    const auto got = recorder.requests().back();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.query, c.query);
    EXPECT_EQ(b.detectionsUrl(cursorAt(kFrom, "42"), 100).value(),
              recorder.baseUrl() + got.path + "?" + got.query);
    EXPECT_EQ(got.header("Authorization"), "Bearer tok");
    EXPECT_EQ(got.headerCount("Authorization"), 1u);
    EXPECT_TRUE(got.body.empty());
  }
  EXPECT_EQ(recorder.requests().size(), std::size(cases));
}

TEST_F(FetchDetections, DecodesEveryFieldOfARowInOrder) {
  const auto rows = answer(Answer{.body = R"([
    {"id":"981","time_ms":1752730000123,"playback_ms":-4500,"channel":2,"event_type":"object",
     "label":"Person","confidence":0.87,"source":"edge","extra":{"nested":[1,{"id":5}]}},
    {"id":"982","time_ms":0,"label":"car","unknown":[]}
  ])"});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  const std::vector<Detection> want = {
      {.id = "981",
       .timeMs = 1752730000123,
       .playbackMs = -4500,
       .channel = 2,
       .eventType = "object",
       .label = "Person",
       .confidence = 0.87,
       .source = "edge"},
      {.id = "982", .label = "car"},
  };
  EXPECT_EQ(*rows, want);
}

TEST_F(FetchDetections, AnswersWithoutRowsAndTrailingText) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"[]", 0},
      {"null", 0},
      {" \r\n\t[ ]\n", 0},
      {R"([{"id":"1","time_ms":5},{"id":"2","time_ms":6}] and then {"id":"x"}, unread)", 2},
      {R"([{"id":"1","time_ms":5}][{"id":"x"}])", 1},
      {"null[{\"id\":\"x\"}]", 0},
  };
  for (const auto& [body, count] : cases) {
    SCOPED_TRACE(body);
    const auto rows = answer(Answer{.body = body});
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(rows->size(), count);
  }
}

// A refused token says so and is of its own kind, so that the health text
// can name it; any other status is the bare code.
TEST_F(FetchDetections, StatusOutside200To299FailsWithTheCode) {
  const struct {
    int status;
    const char* want;
    base::ErrorKind kind = base::ErrorKind::kGeneric;
  } cases[] = {
      {301, "fetch detections: HTTP 301"},
      {401, "fetch detections: HTTP 401: the recorder refused the token (check NVR_API_TOKEN)",
       base::ErrorKind::kUnauthorized},
      {403, "fetch detections: HTTP 403: the recorder refused the token (check NVR_API_TOKEN)",
       base::ErrorKind::kUnauthorized},
      {404, "fetch detections: HTTP 404"},
      {500, "fetch detections: HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto rows = answer(Answer{.status = c.status, .body = R"([{"id":"1"}])"});
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().message(), c.want);
    EXPECT_EQ(rows.error().kind(), c.kind);
  }
  // A 2xx status other than 200 reads the body like 200 does.
  const auto rows = answer(Answer{.status = 203, .body = R"([{"id":"1","time_ms":5}])"});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(FetchDetections, BodiesThatDoNotDecodeFailThePage) {
  const std::pair<int, const char*> cases[] = {
      {200, ""},
      {204, ""},
      {200, "  \n"},
      {200, R"([{"id":"1"},{"id":2}])"},  // a number id
      {200, R"({"id":"1"})"},             // an object, not an array
      {200, R"("[]")"},
      {200, "42"},
      {200, R"([{"id":"1"},7])"},  // an element that is no object
      {200, R"([[{"id":"1"}]])"},
      {200, R"([{"id":"1"})"},  // cut short
      {200, R"([{"time_ms":1.5}])"},
      {200, R"([{"channel":9223372036854775808}])"},
      {200, R"([{"confidence":"high"}])"},
      {200, "<html>busy</html>"},
  };
  for (const auto& [status, body] : cases) {
    SCOPED_TRACE(body);
    const auto rows = answer(Answer{.status = status, .body = body});
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(startsWith(rows.error().message(), "decode detections: ")) << rows.error().message();
    EXPECT_NE(rows.error().cause(), nullptr);
  }
}

// Every row moves the cursor to its id and time, so a row that the next
// start could not load from cursor.json, or that would send the cursor back
// to the epoch, fails the whole page and names itself.
TEST(DecodeDetections, RowsThatCannotMoveTheCursorFailThePage) {
  const std::string longId = std::string(70, '7') + "x";
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"id":"1","time_ms":5},{"id":"2","time_ms":6},{"id":"abc","time_ms":7}])",
       R"([2].id: "abc" is not a positive integer)"},
      {R"([{"id":"0","time_ms":5}])", R"([0].id: "0" is not a positive integer)"},
      {R"([{"id":"-5","time_ms":5}])", R"([0].id: "-5" is not a positive integer)"},
      // The same number in another form is another delivery id and another
      // after_id: refused, whatever it reads as.
      {R"([{"id":"+7","time_ms":5}])", R"([0].id: "+7" is not a positive integer)"},
      {R"([{"id":"007","time_ms":5}])", R"([0].id: "007" is not a positive integer)"},
      {R"([{"id":"-0","time_ms":5}])", R"([0].id: "-0" is not a positive integer)"},
      {R"([{"id":"7.0","time_ms":5}])", R"([0].id: "7.0" is not a positive integer)"},
      {R"([{"id":"７","time_ms":5}])", "[0].id: \"\uFF17\" is not a positive integer"},
      {R"([{"id":" 7","time_ms":5}])", R"([0].id: " 7" is not a positive integer)"},
      {R"([{"id":"7 ","time_ms":5}])", R"([0].id: "7 " is not a positive integer)"},
      {R"([{"id":"9223372036854775808","time_ms":5}])",
       R"([0].id: "9223372036854775808" is not a positive integer)"},
      {R"([{"id":"","time_ms":5}])", R"([0].id: "" is not a positive integer)"},
      {R"([{"id":"a\"<b>","time_ms":5}])", R"([0].id: "a\"\u003cb\u003e" is not a positive integer)"},
      {R"([{"id":")" + longId + R"(","time_ms":5}])",
       "[0].id: \"" + std::string(64, '7') + "...\" is not a positive integer"},
      {R"([{"time_ms":5}])", "[0].id is missing"},
      {R"([{"id":"1","time_ms":5},{"id":null,"time_ms":5}])", "[1].id is missing"},
      {R"([{"id":"1","time_ms":5},null])", "[1] is null"},
      {R"([{}])", "[0].id is missing"},
      {R"([{"id":"1","time_ms":-1}])", "[0].time_ms: -1 is negative"},
      {R"([{"id":"1"}])", "[0].time_ms is missing"},
      {R"([{"id":"1","time_ms":null}])", "[0].time_ms is missing"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    const auto rows = decodeDetections(body);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().message(), want);
  }

  // The ends of what passes: the smallest id and the largest, time 0 (the
  // epoch itself) and the largest time.
  const auto rows = decodeDetections(
      R"([{"id":"1","time_ms":0},{"id":"9223372036854775807","time_ms":9223372036854775807}])");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  const std::vector<Detection> want = {{.id = "1"}, {.id = "9223372036854775807", .timeMs = INT64_MAX}};
  EXPECT_EQ(*rows, want);
}

// A label, event type or source of megabytes is cut, not refused: the row
// goes out and the feed goes on. The cut never splits a character.
TEST(DecodeDetections, LongTextsAreCutNotRefused) {
  const std::string at = std::string(kMaxRowTextBytes, 'a');
  const std::string over = std::string(kMaxRowTextBytes - 4, 'b') + "\u00e9" + std::string(1 << 20, 'c');
  const auto rows = decodeDetections(R"([{"id":"1","time_ms":5,"label":")" + at + R"(","event_type":")" +
                                     over + R"(","source":")" + over + R"("}])");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().label, at);
  // "é" takes 2 bytes and would end one byte past the room left before
  // "...": it goes whole.
  const std::string cut = std::string(kMaxRowTextBytes - 4, 'b') + "...";
  EXPECT_EQ(rows->front().eventType, cut);
  EXPECT_EQ(rows->front().source, cut);
}

TEST_F(FetchDetections, ARowThatCannotMoveTheCursorIsADecodingFailure) {
  const auto rows = answer(Answer{.body = R"([{"id":"1","time_ms":5},{"id":"abc","time_ms":6}])"});
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), R"(decode detections: [1].id: "abc" is not a positive integer)");
  EXPECT_NE(rows.error().cause(), nullptr);
}

// An answer of more than 4 MiB is refused as too large, naming the limit,
// also when a whole array stands at its start: the recorder promises no
// more, and a cut answer would read as one that ends early.
TEST_F(FetchDetections, AnAnswerMustEndWithinTheReadLimit) {
  // One row padded with white space inside the array to exactly the limit,
  // then one byte more; and a short array followed by more than the limit.
  const std::string row = R"([{"id":"1","time_ms":5})";
  const std::string atLimit = row + std::string(kLimit - row.size() - 1, ' ') + "]";
  const std::string overLimit = row + std::string(kLimit - row.size(), ' ') + "]";
  ASSERT_EQ(atLimit.size(), kLimit);

  auto rows = answer(Answer{.body = atLimit});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<Detection>{{.id = "1", .timeMs = 5}}));

  for (const std::string& body : {overLimit, row + "]" + std::string(kLimit + 1, 'x')}) {
    rows = answer(Answer{.body = body});
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(startsWith(rows.error().message(), "fetch detections: ")) << rows.error().message();
    EXPECT_TRUE(rows.error().message().ends_with(": the answer is larger than the limit of 4 MiB"))
        << rows.error().message();
  }
}

TEST_F(FetchDetections, ClientFailuresArePrefixedAndKeepTheirKind) {
  recorder.route("GET", kPath, Answer{.hang = true});
  const std::string url = feed().detectionsUrl(cursorAt(kFrom, "42"), 100).value();

  // Cancelled while the recorder holds the request.
  const Context ctx = Context::background().withTimeout(5s).withCancel();
  std::jthread canceller([&] {
    if (recorder.waitForRequests(1, 5s)) ctx.cancel();
  });
  const auto start = base::Clock::now();
  auto rows = feed().fetchDetections(ctx, cursorAt(kFrom, "42"), 100);
  EXPECT_LT(base::Clock::now() - start, 4s);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), "fetch detections: GET " + url + ": context canceled");
  EXPECT_TRUE(rows.error().is(ErrorKind::kCanceled));
  ASSERT_NE(rows.error().cause(), nullptr);

  // The feed's client's own time limit.
  DetectionFeed impatient = feed();
  impatient.recorder.client = std::make_shared<base::HttpClient>(200ms);
  rows = fetch(impatient);
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(startsWith(rows.error().message(), "fetch detections: GET " + url + ": "))
      << rows.error().message();
  EXPECT_TRUE(rows.error().is(ErrorKind::kTimeout));

  // Nobody listening.
  rows = fetch(feedFor("http://127.0.0.1:1", "edge"));
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(startsWith(rows.error().message(), "fetch detections: GET http://127.0.0.1:1/api/plugin/"))
      << rows.error().message();
}

}  // namespace
}  // namespace recorder
