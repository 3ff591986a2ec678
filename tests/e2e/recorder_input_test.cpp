// Bad answers from the recorder, served to the real binary: each fails its
// poll with an error that says what was wrong, the session ends without
// moving the cursor, and the next session reads the feed from where it
// stood, so nothing is lost and the process keeps running in bounded memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/url.h"
#include "e2e/sidecar.h"
#include "support/detection_feed.h"
#include "support/emulation.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using e2e::Rig;
using support::Process;

constexpr const char* kDetectionsPath = "/api/plugin/detections/driveway";
// Far above the 4 MiB an answer may hold: a sidecar that kept it all would
// show it in its memory.
constexpr std::size_t kOverLimit = std::size_t{64} << 20;

// The camera's feed: rows 1 to 3 (row 2's label holds a byte that is not
// UTF-8), served after the queued bad answers, one bad answer per request.
// The recorder's threads share its state, so a request still in flight when
// the test ends never touches freed memory.
class ScriptedFeed {
 public:
  ScriptedFeed(Rig& rig, std::vector<support::Answer> bad)
      : state_(std::make_shared<State>(rig.baseTimeMs, std::deque<support::Answer>(bad.begin(), bad.end()))) {
    rig.recorder.route("GET", kDetectionsPath,
                       [state = state_](const support::RecordedRequest& r) { return state->answer(r); });
  }

  std::int64_t timeMs(std::int64_t id) const { return state_->timeMs(id); }

 private:
  struct State {
    State(std::int64_t base, std::deque<support::Answer> queued) : baseMs(base), bad(std::move(queued)) {}

    std::int64_t timeMs(std::int64_t id) const { return baseMs + id; }

    support::Answer answer(const support::RecordedRequest& r) {
      {
        std::lock_guard lock(mu);
        if (!bad.empty()) {
          support::Answer a = std::move(bad.front());
          bad.pop_front();
          return a;
        }
      }
      std::int64_t after = 0;
      if (const auto at = r.query.find("after_id="); at != std::string::npos) {
        after = std::stoll(r.query.substr(at + 9));
      }
      std::string page = "[";
      for (std::int64_t id = after + 1; id <= 3; ++id) {
        if (page.size() > 1) page += ',';
        page += R"({"id":")" + std::to_string(id) + R"(","time_ms":)" + std::to_string(timeMs(id)) +
                R"(,"label":")" + (id == 2 ? std::string("per\xffson") : std::string("person")) +
                R"(","confidence":0.9,"source":"main"})";
      }
      return support::Answer{.body = page + "]"};
    }

    const std::int64_t baseMs;
    std::mutex mu;
    std::deque<support::Answer> bad;
  };

  std::shared_ptr<State> state_;
};

// The peak resident memory of `pid` in kB.
[[maybe_unused]] long peakKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string sessionErrors(const Process& p) {
  std::string out;
  for (const auto& line : e2e::logLines(p, e2e::kSessionWarning)) out += line + "\n";
  return out;
}

// Rows 1 to 3 arrive once each, in order, row 2 with its bad byte as U+FFFD;
// the cursor file ends behind row 3.
void expectTheFeedDelivered(support::Subscriber& live, const Rig& rig, const ScriptedFeed& feed,
                            std::chrono::milliseconds timeout) {
  std::vector<std::string> payloads;
  while (payloads.size() < 3) {
    const auto m = e2e::nextOn(live, e2e::kDetectionsTopic, timeout);
    if (!m) break;
    payloads.push_back(m->payload);
  }
  ASSERT_EQ(payloads.size(), 3u);
  for (std::int64_t id = 1; id <= 3; ++id) {
    EXPECT_NE(payloads[id - 1].find(R"("detection_id":")" + std::to_string(id) + "\""), std::string::npos)
        << payloads[id - 1];
  }
  EXPECT_NE(payloads[1].find("\"label\":\"per\uFFFDson\""), std::string::npos) << payloads[1];
  EXPECT_FALSE(e2e::nextOn(live, e2e::kDetectionsTopic, 1500ms).has_value());
  EXPECT_TRUE(e2e::waitUntil(
      [&] { return e2e::readFile(rig.state.cursorPath()) == e2e::cursorJson(feed.timeMs(3), 3); }, 5s));
}

TEST(RecorderInput, BadPagesFailTheirPollWithAClearErrorAndCostNoDetection) {
  struct Case {
    const char* what;
    std::string body;
    const char* error;  // the start of the logged error
  };
  const std::string row = R"({"id":"1","time_ms":1,"label":"person"})";
  const std::vector<Case> cases = {
      {"a page past the size limit",
       "[" + row + R"(,{"id":"2","label":")" + std::string(kOverLimit, 'x') + "\"}]",
       "fetch detections: GET "},
      {"nesting far deeper than any row", std::string(200'000, '['), "decode detections: "},
      {"an id that is a number", R"([{"id":1,"time_ms":1}])", "decode detections: "},
      {"an object instead of a list", R"({"rows":[]})", "decode detections: "},
      {"a page cut short", "[" + row + R"(,{"id":"2","ti)", "decode detections: "},
      // Rows the cursor could not stand on: nothing of their page goes out,
      // row 1 before them included, and the cursor file stays loadable.
      {"an id that is not a positive integer", "[" + row + R"(,{"id":"abc","time_ms":2}])",
       R"(decode detections: [1].id: \"abc\" is not a positive integer)"},
      {"a null row", "[" + row + ",null]", "decode detections: [1] is null"},
  };
  std::vector<support::Answer> bad;
  for (const auto& c : cases) bad.push_back(support::Answer{.body = c.body});

  Rig rig;
  ScriptedFeed feed(rig, bad);
  support::Subscriber live(rig.broker.port(), "#");
  Process p(e2e::sidecarBinary(), rig.env());

  // One failed session per bad page, each followed by the 5 s pause.
  ASSERT_TRUE(e2e::waitUntil([&] { return e2e::logLines(p, e2e::kSessionWarning).size() >= cases.size(); },
                             cases.size() * 10s))
      << p.standardError();
  const auto warnings = e2e::logLines(p, e2e::kSessionWarning);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_NE(warnings[i].find(std::string(e2e::kSessionWarning) + "\"" + cases[i].error), std::string::npos)
        << warnings[i];
  }
  EXPECT_NE(warnings[0].find(": the answer is larger than the limit of 4 MiB\""), std::string::npos)
      << warnings[0];
  // The log says what went wrong, not the page: no line carries its bulk.
  for (const auto& line : e2e::lines(p.standardError())) EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);

  expectTheFeedDelivered(live, rig, feed, 15s);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // An answer is kept up to 4 MiB and refused past it; with the parser's
  // buffers for one string as long as that, the process peaks at a few
  // times the limit above its ~12 MB at rest, whatever the page's size.
  // Under emulation the peak is qemu's own (support/emulation.h).
  if (!support::kEmulated) {
    EXPECT_LT(peakKb(p.pid()), 60 * 1024) << "peak resident memory, kB";
  }
#endif
  EXPECT_EQ(e2e::lines(p.standardError()).size(), cases.size()) << p.standardError();
  EXPECT_TRUE(e2e::stopsCleanly(p, "the sidecar", 5s));

  // The next start takes the cursor file up where it was left.
  Process again(e2e::sidecarBinary(), rig.env());
  EXPECT_FALSE(again.wait(2s).has_value()) << again.standardError();
  EXPECT_TRUE(e2e::stopsCleanly(again, "the sidecar", 5s));
  EXPECT_EQ(again.standardError(), "");
}

// A feed served as the recorder lists it: each request gets the rows after
// its from and after_id, in the order they were added, written as given.
class ListedFeed {
 public:
  explicit ListedFeed(Rig& rig) : state_(std::make_shared<State>()) {
    rig.recorder.route("GET", kDetectionsPath,
                       [state = state_](const support::RecordedRequest& r) { return state->answer(r); });
  }

  // A row of `id` and `timeMs` whose label is `labelJson`, a JSON string's
  // text between its quotes.
  void add(std::int64_t id, std::int64_t timeMs, const std::string& labelJson = "person") {
    const std::lock_guard lock(state_->mu);
    state_->rows.push_back({id, timeMs,
                            R"({"id":")" + std::to_string(id) + R"(","time_ms":)" + std::to_string(timeMs) +
                                R"(,"label":")" + labelJson + R"(","confidence":0.9,"source":"main"})"});
  }

 private:
  struct Row {
    std::int64_t id;
    std::int64_t timeMs;
    std::string json;
  };
  struct State {
    support::Answer answer(const support::RecordedRequest& r) {
      const base::QueryValues query = base::parseQuery(r.query);
      const std::int64_t from = support::queryNumber(query, "from").value_or(0);
      const std::int64_t afterId = support::queryNumber(query, "after_id").value_or(0);
      const std::lock_guard lock(mu);
      std::string page = "[";
      for (const Row& row : rows) {
        if (row.timeMs < from || (row.timeMs == from && row.id <= afterId)) continue;
        if (page.size() > 1) page += ',';
        page += row.json;
      }
      return support::Answer{.body = page + "]"};
    }

    std::mutex mu;
    std::vector<Row> rows;
  };
  std::shared_ptr<State> state_;
};

// Rows that cannot be taken as they stand cost nothing but themselves: a row
// stamped at the end of time is held, and every row listed after it goes out;
// a label with a lone surrogate escape goes out with U+FFFD in its place; two
// rows out of order go out once each, and the cursor does not go back for
// the second. The far row is said once, not per poll.
TEST(RecorderInput, ARowFromTheFutureALoneSurrogateAndRowsOutOfOrderCostNoDetection) {
  Rig rig;
  ListedFeed feed(rig);
  const auto at = [&](std::int64_t id) { return rig.rowTimeMs(id); };
  feed.add(1, at(1));
  feed.add(2, INT64_MAX);
  feed.add(3, at(3), R"(per\ud800son)");
  feed.add(5, at(5));
  feed.add(4, at(4));
  support::Subscriber live(rig.broker.port(), "#");
  Process p(e2e::sidecarBinary(), rig.env());

  std::vector<std::string> payloads;
  for (std::size_t n = 0; n < 4; ++n) {
    const auto m = e2e::nextOn(live, e2e::kDetectionsTopic, 15s);
    ASSERT_TRUE(m.has_value()) << p.standardError();
    payloads.push_back(m->payload);
  }
  EXPECT_NE(payloads[1].find("\"label\":\"per\uFFFDson\""), std::string::npos) << payloads[1];
  // The recorder keeps serving row 2 at every poll; rows listed later still come.
  for (std::int64_t id = 6; id <= 22; ++id) feed.add(id, at(id));
  std::vector<std::int64_t> want = {1, 3, 5, 4};
  std::vector<std::int64_t> got;
  for (const auto& payload : payloads) {
    got.push_back(std::stoll(payload.substr(payload.find(R"("detection_id":")") + 16)));
  }
  for (std::int64_t id = 6; id <= 22; ++id) want.push_back(id);
  for (const std::int64_t id : e2e::nextDetections(live, 17)) got.push_back(id);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(e2e::nextOn(live, e2e::kDetectionsTopic, 2500ms).has_value());
  EXPECT_TRUE(e2e::waitUntil(
      [&] { return e2e::readFile(rig.state.cursorPath()) == e2e::cursorJson(at(22), 22); }, 5s))
      << e2e::readFile(rig.state.cursorPath());

  // Polls every second met row 2 again meanwhile: one line for all of them.
  const auto said = e2e::logLines(p, "msg=\"detection from the future\"");
  ASSERT_EQ(said.size(), 1u) << p.standardError();
  EXPECT_NE(said[0].find(" level=WARN msg=\"detection from the future\" detection_id=2 "
                         "time_ms=9223372036854775807 ahead_ms="),
            std::string::npos)
      << said[0];
  EXPECT_EQ(e2e::lines(p.standardError()).size(), 1u) << p.standardError();
  EXPECT_TRUE(e2e::stopsCleanly(p, "the sidecar", 5s));
}

TEST(RecorderInput, AnAnswerThatTricklesForeverIsCutOffAt20Seconds) {
  Rig rig;
  ScriptedFeed feed(rig, {support::Answer{.body = "[", .trickle = 200ms}});
  support::Subscriber live(rig.broker.port(), "#");
  Process p(e2e::sidecarBinary(), rig.env());

  const auto detectionsAsked = [&] {
    for (const auto& r : rig.recorder.requests()) {
      if (r.path == kDetectionsPath) return true;
    }
    return false;
  };
  ASSERT_TRUE(e2e::waitUntil(detectionsAsked, 20s)) << p.standardError();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(e2e::waitUntil([&] { return !e2e::logLines(p, e2e::kSessionWarning).empty(); }, 30s))
      << p.standardError();
  const auto cut = std::chrono::steady_clock::now() - started;
  EXPECT_GE(cut, 18s);
  const std::string errors = sessionErrors(p);
  EXPECT_NE(errors.find(std::string(e2e::kSessionWarning) + "\"fetch detections: GET " +
                        rig.recorder.baseUrl() + kDetectionsPath),
            std::string::npos)
      << errors;
  // The heartbeat has its own client and kept going meanwhile.
  EXPECT_GE(rig.heartbeats().size(), 4u);

  expectTheFeedDelivered(live, rig, feed, 15s);
  EXPECT_EQ(e2e::lines(p.standardError()).size(), 1u) << p.standardError();
  EXPECT_TRUE(e2e::stopsCleanly(p, "the sidecar", 5s));
}

}  // namespace
