// One broker session at a time against a real mosquitto broker and the fake
// recorder, watched by an independent subscriber.
#include "app/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "homeassistant/topics.h"
#include "support/detection_feed.h"
#include "support/export_settings.h"
#include "support/fake_recorder.h"
#include "support/log_sink.h"
#include "support/mosquitto.h"
#include "support/script_broker.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using support::Answer;
using support::DetectionFeed;
using support::FakeRecorder;
using support::Message;
using support::Mosquitto;
using support::RecordedRequest;
using support::Subscriber;
using support::waitUntil;

constexpr std::int64_t kStartMs = 1'699'999'999'000;
constexpr const char* kFeedPath = "/api/plugin/detections/driveway";

// What a session needs around it: the broker, the recorder, a state
// directory, a log and the health record. Sessions run on a thread of their
// own until they end or the test cancels them.
class Rig {
 public:
  explicit Rig(support::MosquittoOptions options = {}) : broker(std::move(options)) {
    cfg.exportSettings.nvrBaseUrl = recorder.baseUrl();
    cfg.exportSettings.cameraName = "Driveway";
    cfg.mqttAddr = broker.addr();
    cfg.pollInterval = 100ms;
    cfg.cursorPath = (state.path() / "cursor.json").string();
  }

  // A session still running when a test stops early is cancelled, not
  // waited for.
  ~Rig() { ctx_.cancel(); }

  recorder::Cursor fresh() const { return recorder::freshCursor("driveway", "", kStartMs); }

  void start(const recorder::Cursor& from) {
    result_.reset();
    ended_ = false;
    ctx_ = base::Context::background().withCancel();
    thread_ = std::jthread([this, from] {
      result_ = runBrokerSession(ctx_, log, setup(), from, saver(), health);
      ended_ = true;
    });
  }
  // Whether the session started last has ended by itself or been cancelled.
  bool ended() const { return ended_; }
  // Waits for the session to end by itself.
  SessionResult wait() {
    thread_.join();
    return *result_;
  }
  SessionResult cancel() {
    ctx_.cancel();
    return wait();
  }
  // Runs a session to its end on this thread.
  SessionResult run(const recorder::Cursor& from) {
    return runBrokerSession(base::Context::background().withTimeout(30s), log, setup(), from, saver(),
                            health);
  }
  // The process's set-up, made from `cfg` as it stands at the first session.
  SessionSetup& setup() {
    if (!setup_) setup_ = std::make_unique<SessionSetup>(cfg);
    return *setup_;
  }
  // The process's cursor file, holding the fresh cursor (no file) at first.
  CursorSaver& saver() {
    if (!saver_) saver_.emplace(cfg.cursorPath, fresh(), log, health);
    return *saver_;
  }

  std::optional<recorder::Cursor> stored() const {
    if (!fs::exists(cfg.cursorPath)) return std::nullopt;
    auto loaded = recorder::loadCursor(cfg.cursorPath, "driveway", "", kStartMs);
    if (!loaded) return std::nullopt;
    return *loaded;
  }

  Mosquitto broker;
  FakeRecorder recorder;
  DetectionFeed feed{recorder, "driveway"};
  support::TempDir state{"ham-session"};
  support::LogSink sink;
  base::Logger log{sink.fd()};
  DeliveryHealth health;
  Config cfg{.exportSettings = support::exportSettings("driveway", "/cams/front/")};

 private:
  base::Context ctx_ = base::Context::background();
  std::unique_ptr<SessionSetup> setup_;
  std::optional<CursorSaver> saver_;
  std::optional<SessionResult> result_;
  std::atomic<bool> ended_{false};
  std::jthread thread_;
};

// The next message on `topic`, skipping the others; nullopt after `timeout`.
std::optional<Message> nextOn(Subscriber& sub, const std::string& topic,
                              std::chrono::milliseconds timeout = 5s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto msg = sub.next(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!msg) return std::nullopt;
    if (msg->topic == topic) return msg;
  }
  return std::nullopt;
}

// The detection ids carried by the next `n` messages on the detections topic.
std::vector<std::string> nextDetections(Subscriber& sub, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    auto msg = nextOn(sub, "cams/front/cameras/driveway/detections");
    if (!msg) break;
    const auto at = msg->payload.find(R"("detection_id":")");
    ids.push_back(msg->payload.substr(at + 16, msg->payload.find('"', at + 16) - at - 16));
  }
  return ids;
}

TEST(BrokerSession, ClientSettings) {
  Config cfg{.exportSettings = support::exportSettings("1", "site2/nvr")};
  cfg.mqttAddr = "broker.lan:1883";
  cfg.mqttUsername = "ha";
  cfg.mqttPassword = " pass ";
  const mqtt::ClientConfig got = mqttConfig(cfg);
  EXPECT_EQ(got.addr, "broker.lan:1883");
  EXPECT_EQ(got.clientId, "site2-nvr-1");
  EXPECT_EQ(got.username, "ha");
  EXPECT_EQ(got.password, " pass ");
  EXPECT_EQ(got.keepAlive, 30s);
}

TEST(BrokerSession, ConnectsAnnouncesPollsSavesAndSaysOfflineWhenCancelled) {
  Rig rig;
  Subscriber live(rig.broker.port(), "#");
  rig.start(rig.fresh());

  // The camera's status topic lies under the prefix without its slashes:
  // "online" from discovery goes there, and the health turns ready.
  auto online = nextOn(live, "cams/front/cameras/driveway/status");
  ASSERT_TRUE(online);
  EXPECT_EQ(online->payload, "online");
  ASSERT_TRUE(waitUntil([&] { return rig.health.snapshot().ready; }, 5s));
  EXPECT_EQ(rig.health.snapshot().health, "Home Assistant MQTT connected");

  // Polls that find nothing write no file.
  ASSERT_TRUE(waitUntil([&] { return rig.feed.requests() >= 3; }, 5s));
  EXPECT_FALSE(fs::exists(rig.cfg.cursorPath));

  // New rows go out on the next tick, and the poll that moved the cursor saves it.
  rig.feed.addRange(1, 3, kStartMs + 10);
  EXPECT_EQ(nextDetections(live, 3), (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_TRUE(waitUntil([&] { return rig.stored() && rig.stored()->afterId == "3"; }, 5s));
  rig.feed.addRange(4, 5, kStartMs + 20);
  EXPECT_EQ(nextDetections(live, 2), (std::vector<std::string>{"4", "5"}));
  ASSERT_TRUE(waitUntil([&] { return rig.stored() && rig.stored()->afterId == "5"; }, 5s));

  const SessionResult ended = rig.cancel();
  EXPECT_TRUE(ended.err.is(base::ErrorKind::kCanceled)) << ended.err.message();
  EXPECT_EQ(ended.cursor, *rig.stored());
  auto offline = nextOn(live, "cams/front/cameras/driveway/status");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->payload, "offline");

  // Retained for whoever subscribes later; the will went unused.
  Subscriber later(rig.broker.port(), "cams/front/cameras/driveway/status");
  auto held = later.next();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->payload, "offline");
  EXPECT_TRUE(held->retain);
  // The session keeps the health as it was: the supervision loop changes it.
  EXPECT_TRUE(rig.health.snapshot().ready);
  // Healthy: nothing logged at the default level.
  EXPECT_EQ(rig.sink.text(), "");
}

TEST(BrokerSession, HomeAssistantsBirthBringsTheAnnouncementAgain) {
  Rig rig;
  rig.cfg.haStatusTopic = "ha/status";
  // A retained "online" from an earlier start of Home Assistant is no birth.
  support::publishOnce(rig.broker.port(), "ha/status", "online", true);
  const std::string discovery = "homeassistant/event/cams_front_driveway_detections/config";
  Subscriber live(rig.broker.port(), "#");
  while (live.next(200ms)) {
  }
  rig.start(rig.fresh());
  ASSERT_TRUE(nextOn(live, discovery));
  ASSERT_TRUE(nextOn(live, "cams/front/cameras/driveway/status"));
  ASSERT_TRUE(waitUntil([&] { return rig.health.snapshot().ready; }, 5s));
  const auto quiet = [&](std::chrono::milliseconds d) {
    std::vector<std::string> seen;
    while (auto m = live.next(d)) {
      if (m->topic != "ha/status") seen.push_back(m->topic + " " + m->payload);
    }
    return seen;
  };
  EXPECT_TRUE(quiet(1500ms).empty());

  // "offline" and other payloads are no birth either.
  support::publishOnce(rig.broker.port(), "ha/status", "offline", false);
  support::publishOnce(rig.broker.port(), "ha/status", "Online", false);
  EXPECT_TRUE(quiet(1500ms).empty());

  // A broker without retained messages has forgotten the announcement; the
  // birth brings it back: the record first, "online" about a second later.
  support::publishOnce(rig.broker.port(), discovery, "", true);
  while (live.next(200ms)) {
  }
  const auto born = base::Clock::now();
  support::publishOnce(rig.broker.port(), "ha/status", "online", false);
  const auto record = nextOn(live, discovery, 8s);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->payload.starts_with(R"({"name":"Detections")")) << record->payload;
  const auto recordAt = base::Clock::now();
  EXPECT_LT(recordAt - born, std::chrono::milliseconds(kBirthSpread) + 1s);
  const auto online = nextOn(live, "cams/front/cameras/driveway/status", 5s);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->payload, "online");
  EXPECT_GT(base::Clock::now() - recordAt, 700ms);
  Subscriber later(rig.broker.port(), discovery);
  const auto kept = later.next();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->payload, record->payload);

  const SessionResult ended = rig.cancel();
  EXPECT_TRUE(ended.err.is(base::ErrorKind::kCanceled)) << ended.err.message();
  EXPECT_EQ(rig.sink.text(), "");
}

TEST(BrokerSession, AFailedConnectReturnsAtOnceWithTheGivenCursor) {
  struct Case {
    const char* name;
    std::optional<support::BrokerCredentials> brokerUsers;
    bool unreachable;
    const char* errStart;
  };
  const Case cases[] = {
      {"nothing listening", std::nullopt, true, "mqtt dial: "},
      {"broker refuses the login", support::BrokerCredentials{"ha", "right"}, false,
       "mqtt connack: the broker refused the connection: Not authorized (0x87) (check MQTT_USERNAME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRecorder recorder;
    Mosquitto broker(c.brokerUsers);
    support::TempDir state{"ham-session"};
    support::LogSink sink;
    base::Logger log(sink.fd());
    DeliveryHealth health;
    Config cfg{.exportSettings = support::exportSettings("driveway")};
    cfg.exportSettings.nvrBaseUrl = recorder.baseUrl();
    cfg.mqttAddr = c.unreachable ? "127.0.0.1:" + std::to_string(support::freeLoopbackPort()) : broker.addr();
    cfg.mqttUsername = "ha";
    cfg.mqttPassword = "wrong";
    cfg.cursorPath = (state.path() / "cursor.json").string();
    const auto given = recorder::freshCursor("driveway", "", kStartMs);

    const auto setup = std::make_unique<SessionSetup>(cfg);
    CursorSaver saver(cfg.cursorPath, given, log, health);
    const SessionResult ended =
        runBrokerSession(base::Context::background().withTimeout(20s), log, *setup, given, saver, health);
    EXPECT_TRUE(ended.err.message().starts_with(c.errStart)) << ended.err.message();
    EXPECT_EQ(ended.cursor, given);
    EXPECT_EQ(health.snapshot().health, "connecting to Home Assistant MQTT");
    EXPECT_TRUE(recorder.requests().empty());
    EXPECT_FALSE(fs::exists(cfg.cursorPath));
    EXPECT_EQ(sink.text(), "");
  }
}

TEST(BrokerSession, APollThatFailsMidwayKeepsWhatItPublished) {
  Rig rig;
  // A full first page, then the recorder fails.
  std::atomic<int> served{0};
  rig.recorder.route("GET", kFeedPath, [&](const RecordedRequest&) {
    if (served.fetch_add(1) > 0) return Answer{.status = 500};
    std::string rows = "[";
    for (int id = 1; id <= 100; ++id) {
      if (id > 1) rows += ',';
      rows += support::feedRowJson(support::FeedRow{.id = id, .timeMs = kStartMs + id});
    }
    return Answer{.body = rows + "]"};
  });
  Subscriber live(rig.broker.port(), "cams/front/cameras/driveway/status");
  const SessionResult ended = rig.run(rig.fresh());
  EXPECT_EQ(ended.err.message(), "fetch detections: HTTP 500");
  EXPECT_EQ(ended.cursor.afterId, "100");
  EXPECT_EQ(ended.cursor.fromMs, kStartMs + 100);
  ASSERT_TRUE(rig.stored());
  EXPECT_EQ(*rig.stored(), ended.cursor);
  auto online = live.next();
  auto offline = live.next();
  ASSERT_TRUE(online && offline);
  EXPECT_EQ(online->payload, "online");
  EXPECT_EQ(offline->payload, "offline");
}

// The lines of `text` that contain `part`.
int countLines(const std::string& text, std::string_view part) {
  int n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) n += line.find(part) != std::string::npos;
  return n;
}

// A cursor file that cannot be written (here a directory stands where it
// goes) costs neither the session nor a repeat: the position in memory moves
// on, the next session of the process starts from it, the fault is logged
// once however many polls meet it, and the file catches up once it can be
// written.
TEST(BrokerSession, AnUnwritableCursorFileNeitherEndsTheSessionNorRepeats) {
  Rig rig;
  rig.log.setThreshold(base::Level::kInfo);
  rig.feed.addRange(1, 2, kStartMs + 10);
  fs::create_directory(rig.cfg.cursorPath);
  Subscriber live(rig.broker.port(), "#");

  rig.start(rig.fresh());
  EXPECT_EQ(nextDetections(live, 2), (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(waitUntil([&] { return rig.feed.requests() >= 6; }, 5s));
  EXPECT_TRUE(rig.health.snapshot().ready);
  EXPECT_EQ(rig.health.snapshot().health,
            "Home Assistant MQTT connected; reading position not saved: cursor.json cannot be written");
  rig.feed.addRange(3, 3, kStartMs + 20);
  EXPECT_EQ(nextDetections(live, 1), (std::vector<std::string>{"3"}));

  // A session that ends hands its position, not the file's, to the next.
  const SessionResult first = rig.cancel();
  EXPECT_EQ(first.cursor.afterId, "3");
  rig.start(first.cursor);
  ASSERT_TRUE(waitUntil([&] { return rig.feed.requests() >= 12; }, 5s));
  rig.feed.addRange(4, 4, kStartMs + 30);
  EXPECT_EQ(nextDetections(live, 1), (std::vector<std::string>{"4"}));
  EXPECT_FALSE(nextOn(live, "cams/front/cameras/driveway/detections", 500ms));
  EXPECT_EQ(countLines(rig.sink.text(), "level=ERROR"), 1) << rig.sink.text();
  EXPECT_EQ(countLines(rig.sink.text(), "level=ERROR msg=\"save cursor\" err=\"replace cursor " +
                                            rig.cfg.cursorPath + ": rename "),
            1)
      << rig.sink.text();

  // Writable again: the next polls, though they find nothing, save it.
  fs::remove(rig.cfg.cursorPath);
  ASSERT_TRUE(waitUntil([&] { return rig.stored() && rig.stored()->afterId == "4"; }, 2s));
  ASSERT_TRUE(waitUntil(
      [&] { return countLines(rig.sink.text(), "msg=\"cursor saved again\" lagged_ms=") == 1; }, 5s));
  EXPECT_EQ(rig.health.snapshot().health, "Home Assistant MQTT connected");
  EXPECT_EQ(rig.cancel().cursor.afterId, "4");
}

// "online" says that the camera's detections can be read: it waits for the
// recorder's first answer in the session, also when Home Assistant's birth
// comes first, and goes out before the first detection.
TEST(BrokerSession, OnlineWaitsForTheRecordersFirstAnswer) {
  const std::string status = "cams/front/cameras/driveway/status";
  const std::string discovery = "homeassistant/event/cams_front_driveway_detections/config";
  {
    SCOPED_TRACE("a recorder that answers 503");
    Rig rig;
    rig.recorder.route("GET", kFeedPath, [](const RecordedRequest&) { return Answer{.status = 503}; });
    Subscriber live(rig.broker.port(), "#");
    const SessionResult ended = rig.run(rig.fresh());
    EXPECT_EQ(ended.err.message(), "fetch detections: HTTP 503");
    std::vector<std::string> seen;
    while (auto m = live.next(500ms))
      seen.push_back(m->topic + " " + (m->topic == discovery ? "" : m->payload));
    EXPECT_EQ(seen, (std::vector<std::string>{discovery + " ", status + " offline"}));
  }
  {
    SCOPED_TRACE("a recorder that hangs while Home Assistant starts");
    Rig rig;
    rig.cfg.haStatusTopic = "ha/status";
    std::atomic<bool> hung{true};
    rig.recorder.route("GET", kFeedPath, [&](const RecordedRequest&) {
      if (hung.exchange(false)) {
        std::string rows = "[";
        for (int id = 1; id <= 2; ++id) {
          if (id > 1) rows += ',';
          rows += support::feedRowJson(support::FeedRow{.id = id, .timeMs = kStartMs + id});
        }
        return Answer{.body = rows + "]", .delay = 9000ms};
      }
      return Answer{.body = "[]"};
    });
    Subscriber live(rig.broker.port(), "#");
    rig.start(rig.fresh());
    ASSERT_TRUE(nextOn(live, discovery));
    ASSERT_TRUE(rig.recorder.waitForRequests(1, 5s));
    support::publishOnce(rig.broker.port(), "ha/status", "online", false);
    // The birth's record comes; its "online" does not while the poll hangs.
    ASSERT_TRUE(nextOn(live, discovery, 8s));
    std::vector<std::string> seen;
    // The recorder answers 9 s after the request, whenever the birth's
    // answer came.
    while (auto m = live.next(12s)) {
      if (m->topic == status || m->topic.ends_with("/detections"))
        seen.push_back(m->topic + " " + m->payload);
      if (seen.size() == 3) break;
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], status + " online");
    EXPECT_TRUE(seen[1].find(R"("detection_id":"1")") != std::string::npos) << seen[1];
    EXPECT_TRUE(seen[2].find(R"("detection_id":"2")") != std::string::npos) << seen[2];
    rig.cancel();
  }
}

constexpr const char* kStatus = "cams/front/cameras/driveway/status";
constexpr const char* kDetections = "cams/front/cameras/driveway/detections";
constexpr const char* kLatest = "cams/front/cameras/driveway/latest_detection";
constexpr const char* kDiscovery = "homeassistant/event/cams_front_driveway_detections/config";

// An access control list that lets everyone read every topic and write the
// camera's and Home Assistant's, all but `readOnly` ("": all of them).
std::string aclDenying(const std::string& readOnly) {
  std::string acl = "topic read #\n";
  for (const std::string topic : {kStatus, kDetections, kLatest, kDiscovery, "homeassistant/status"}) {
    if (topic != readOnly) acl += "topic write " + topic + "\n";
  }
  return acl;
}

// Every message `sub` receives until nothing more comes for `idle`, as
// "topic payload", the discovery record's payload left out and a detection
// as its id; Home Assistant's births are left out.
std::vector<std::string> drainShort(Subscriber& sub, std::chrono::milliseconds idle = 500ms) {
  std::vector<std::string> seen;
  while (auto m = sub.next(idle)) {
    if (m->topic == "homeassistant/status") continue;
    std::string payload = m->payload;
    if (m->topic == kDiscovery) payload = "";
    if (const auto at = payload.find(R"("detection_id":")"); at != std::string::npos) {
      payload = payload.substr(at + 16, payload.find('"', at + 16) - at - 16);
    }
    seen.push_back(m->topic + " " + payload);
  }
  return seen;
}

// A detection the broker refuses (MQTT 5) keeps the session and the camera
// steady: "offline" once when the refusal begins, the row tried again at
// each tick with nothing after it overtaking it and without a new
// announcement, nothing more said; a new session during the refusal says
// "online" only with the first detection the broker takes, and once the
// broker takes it every held row goes out once, in order, "online" after the
// first.
TEST(BrokerSession, ARefusedDetectionKeepsTheSessionAndTheCameraSteady) {
  Rig rig({.acl = aclDenying(kDetections)});
  rig.log.setThreshold(base::Level::kInfo);
  rig.feed.addRange(1, 2, kStartMs + 10);
  Subscriber live(rig.broker.port(), "#");
  rig.start(rig.fresh());

  ASSERT_TRUE(waitUntil([&] { return countLines(rig.sink.text(), "msg=\"broker refuses\"") == 1; }, 5s));
  const std::size_t polled = rig.feed.requests();
  ASSERT_TRUE(waitUntil([&] { return rig.feed.requests() >= polled + 5; }, 5s));
  EXPECT_FALSE(rig.ended());
  EXPECT_EQ(drainShort(live),
            (std::vector<std::string>{std::string(kDiscovery) + " ", std::string(kStatus) + " online",
                                      std::string(kStatus) + " offline"}));
  const std::string refusal = "mqtt puback: the broker refused the message: Not authorized (0x87)";
  EXPECT_EQ(
      rig.health.snapshot(),
      (DeliveryHealth::Snapshot{false, "Home Assistant MQTT connected; the broker refuses messages on " +
                                           std::string(kDetections) + ": " + refusal}));
  EXPECT_FALSE(rig.stored());

  // The next session meets the refusal too: it says nothing but its
  // closing "offline", and starts nothing again.
  const SessionResult first = rig.cancel();
  EXPECT_TRUE(first.err.is(base::ErrorKind::kCanceled)) << first.err.message();
  EXPECT_EQ(first.cursor, rig.fresh());
  const std::size_t polledBefore = rig.feed.requests();
  rig.start(first.cursor);
  ASSERT_TRUE(waitUntil(
      [&] {
        return rig.feed.requests() >= polledBefore + 5 && countLines(rig.sink.text(), "msg=subscribed") == 2;
      },
      5s));
  // Nor does a birth's answer say "online".
  support::publishOnce(rig.broker.port(), "homeassistant/status", "online");
  ASSERT_TRUE(waitUntil(
      [&] { return countLines(rig.sink.text(), "msg=\"home assistant birth answered\"") == 1; }, 8s))
      << rig.sink.text();
  EXPECT_EQ(countLines(rig.sink.text(), " online=false"), 1) << rig.sink.text();
  EXPECT_EQ(drainShort(live),
            (std::vector<std::string>{std::string(kStatus) + " offline", std::string(kDiscovery) + " ",
                                      std::string(kDiscovery) + " "}));

  rig.broker.setAcl(aclDenying(""));
  rig.broker.reload();
  rig.feed.addRange(3, 3, kStartMs + 20);
  ASSERT_TRUE(waitUntil([&] { return rig.stored() && rig.stored()->afterId == "3"; }, 5s));
  EXPECT_EQ(drainShort(live),
            (std::vector<std::string>{std::string(kDetections) + " 1", std::string(kLatest) + " 1",
                                      std::string(kStatus) + " online", std::string(kDetections) + " 2",
                                      std::string(kLatest) + " 2", std::string(kDetections) + " 3",
                                      std::string(kLatest) + " 3"}));
  EXPECT_EQ(rig.health.snapshot(), (DeliveryHealth::Snapshot{true, "Home Assistant MQTT connected"}));
  EXPECT_FALSE(rig.ended());
  EXPECT_EQ(rig.cancel().cursor.afterId, "3");
  EXPECT_EQ(countLines(rig.sink.text(), "level=ERROR "), 1) << rig.sink.text();
  EXPECT_EQ(countLines(rig.sink.text(), "level=ERROR msg=\"broker refuses\" topic=" +
                                            std::string(kDetections) + " err=\"" + refusal + "\""),
            1);
  EXPECT_EQ(countLines(rig.sink.text(),
                       "level=INFO msg=\"broker accepts again\" topic=" + std::string(kDetections)),
            1)
      << rig.sink.text();
  EXPECT_EQ(countLines(rig.sink.text(), "level=WARN "), 0) << rig.sink.text();
}

// A broker that takes the events and refuses the retained copies gets the
// held row's event once, also across sessions: each retry sends the retained
// copy alone, and once the broker takes it the rows after it go out whole.
TEST(BrokerSession, AnEventTakenBeforeARefusedCopyGoesOutOnceAcrossSessions) {
  Rig rig({.acl = aclDenying(kLatest)});
  rig.log.setThreshold(base::Level::kDebug);
  rig.feed.addRange(1, 2, kStartMs + 10);
  Subscriber live(rig.broker.port(), "#");
  rig.start(rig.fresh());
  ASSERT_TRUE(waitUntil([&] { return countLines(rig.sink.text(), "msg=\"not sent again\"") >= 3; }, 5s))
      << rig.sink.text();
  const SessionResult first = rig.cancel();
  EXPECT_EQ(first.cursor, rig.fresh());

  const int before = countLines(rig.sink.text(), "msg=\"not sent again\"");
  rig.start(first.cursor);
  ASSERT_TRUE(
      waitUntil([&] { return countLines(rig.sink.text(), "msg=\"not sent again\"") >= before + 3; }, 5s))
      << rig.sink.text();
  rig.broker.setAcl(aclDenying(""));
  rig.broker.reload();
  ASSERT_TRUE(waitUntil([&] { return rig.stored() && rig.stored()->afterId == "2"; }, 5s));
  EXPECT_EQ(rig.cancel().cursor.afterId, "2");

  std::vector<std::string> detections;
  for (const std::string& m : drainShort(live)) {
    if (m.starts_with(kDetections) || m.starts_with(kLatest)) detections.push_back(m);
  }
  EXPECT_EQ(detections,
            (std::vector<std::string>{std::string(kDetections) + " 1", std::string(kLatest) + " 1",
                                      std::string(kDetections) + " 2", std::string(kLatest) + " 2"}));
  EXPECT_EQ(countLines(rig.sink.text(), "level=ERROR msg=\"broker refuses\" topic=" + std::string(kLatest)),
            1)
      << rig.sink.text();
  EXPECT_EQ(countLines(rig.sink.text(),
                       "level=DEBUG msg=\"not sent again\" topic=" + std::string(kDetections) + " bytes="),
            countLines(rig.sink.text(), "msg=\"not sent again\""));
}

// A refused announcement or "online" keeps the session too, also when it
// answers Home Assistant's birth. Each tick offers it again; until the
// broker takes it no detection goes out (for an entity Home Assistant has
// not got, or while it sees the camera unavailable), and the refused
// discovery record holds even the requests to the recorder.
TEST(BrokerSession, ARefusedAnnouncementOrOnlineIsTriedAgainAndHoldsTheDetections) {
  struct Case {
    const char* topic;
    bool polls;                       // whether the recorder is asked meanwhile
    std::vector<std::string> mended;  // what the broker passes on once it takes the topic
  };
  const Case cases[] = {
      {kDiscovery,
       false,
       {std::string(kDiscovery) + " ", std::string(kStatus) + " online", std::string(kDetections) + " 1",
        std::string(kLatest) + " 1"}},
      {kStatus,
       true,
       {std::string(kStatus) + " online", std::string(kDetections) + " 1", std::string(kLatest) + " 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    Rig rig({.acl = aclDenying(c.topic)});
    rig.log.setThreshold(base::Level::kInfo);
    rig.feed.addRange(1, 1, kStartMs + 10);
    Subscriber live(rig.broker.port(), "#");
    rig.start(rig.fresh());
    ASSERT_TRUE(waitUntil(
        [&] {
          return countLines(rig.sink.text(), "msg=\"broker refuses\"") == 1 &&
                 countLines(rig.sink.text(), "msg=subscribed") == 1;
        },
        5s));
    support::publishOnce(rig.broker.port(), "homeassistant/status", "online");
    ASSERT_TRUE(waitUntil(
        [&] {
          return countLines(rig.sink.text(), "msg=\"home assistant birth answered\" pause_ms=") == 1 &&
                 countLines(rig.sink.text(), " online=false") == 1;
        },
        8s))
        << rig.sink.text();
    EXPECT_FALSE(rig.ended());
    EXPECT_EQ(rig.feed.requests() >= 5, c.polls) << rig.feed.requests();
    // The birth's record goes out when the broker takes records.
    const std::vector<std::string> before = drainShort(live);
    const std::vector<std::string> records =
        c.polls ? std::vector<std::string>{std::string(kDiscovery) + " ", std::string(kDiscovery) + " "}
                : std::vector<std::string>{};
    EXPECT_EQ(before, records);
    EXPECT_FALSE(rig.health.snapshot().ready);

    rig.broker.setAcl(aclDenying(""));
    rig.broker.reload();
    ASSERT_TRUE(waitUntil([&] { return rig.stored() && rig.stored()->afterId == "1"; }, 5s));
    EXPECT_EQ(drainShort(live), c.mended);
    EXPECT_EQ(rig.health.snapshot(), (DeliveryHealth::Snapshot{true, "Home Assistant MQTT connected"}));
    EXPECT_TRUE(rig.cancel().err.is(base::ErrorKind::kCanceled));
    EXPECT_EQ(countLines(rig.sink.text(), "level=ERROR "), 1) << rig.sink.text();
    EXPECT_EQ(
        countLines(rig.sink.text(), "level=INFO msg=\"broker accepts again\" topic=" + std::string(c.topic)),
        1)
        << rig.sink.text();
  }
}

// The topic of a PUBLISH packet and its packet identifier (QoS 1).
std::pair<std::string, std::uint16_t> publishOf(const support::Bytes& packet) {
  std::size_t at = 1;
  while (packet[at] & 0x80) ++at;
  ++at;
  const std::size_t length = (packet[at] << 8) | packet[at + 1];
  const std::string topic(packet.begin() + static_cast<std::ptrdiff_t>(at + 2),
                          packet.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
  const std::size_t id = at + 2 + length;
  return {topic, static_cast<std::uint16_t>((packet[id] << 8) | packet[id + 1])};
}

// Only a refusal keeps the session: a broker that then ends the connection,
// with a DISCONNECT or without a word, ends it, and the refused row is the
// next session's first.
TEST(BrokerSession, ADisconnectOrALostConnectionStillEndsTheSession) {
  struct Case {
    const char* name;
    bool disconnect;  // a DISCONNECT before the close
    const char* err;
  };
  const Case cases[] = {
      {"a DISCONNECT", true, "mqtt DISCONNECT from the broker: Not authorized (0x87)"},
      {"the connection closed", false, "mqtt PUBACK: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refuses the first detection, and ends the connection at the second.
    std::atomic<int> detections{0};
    support::ScriptBroker broker([&](support::BrokerPeer& peer) {
      if (!peer.readPacket()) return;
      peer.write(support::connack5());
      while (auto packet = peer.readPacket()) {
        if ((*packet)[0] >> 4 == 3) {
          const auto [topic, id] = publishOf(*packet);
          if (topic == kDetections && detections.fetch_add(1) == 0) {
            peer.write(support::puback5(id, 0x87));
            continue;
          }
          if (topic == kDetections) {
            if (c.disconnect) peer.write(support::disconnect5(0x87));
            peer.close();
            return;
          }
        }
        if (auto reply = support::answer(*packet, support::MqttVersion::k5)) peer.write(*reply);
      }
    });
    Rig rig;
    rig.cfg.mqttAddr = broker.addr();
    rig.feed.addRange(1, 2, kStartMs + 10);
    const SessionResult ended = rig.run(rig.fresh());
    EXPECT_EQ(ended.err.message(), "publish detection: " + std::string(c.err)) << ended.err.message();
    EXPECT_EQ(ended.cursor, rig.fresh());
    EXPECT_EQ(detections.load(), 2);
  }
}

TEST(BrokerSession, APollSlowerThanTheIntervalIsFollowedAtOnceByExactlyOneMore) {
  Rig rig;
  rig.cfg.pollInterval = 600ms;
  std::mutex mu;
  std::vector<base::Clock::time_point> arrivals;
  rig.recorder.route("GET", kFeedPath, [&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    arrivals.push_back(base::Clock::now());
    // The second poll overruns three ticks.
    return Answer{.body = "[]", .delay = arrivals.size() == 2 ? 2000ms : 0ms};
  });
  rig.start(rig.fresh());
  ASSERT_TRUE(rig.recorder.waitForRequests(5, 10s));
  rig.cancel();

  std::lock_guard lock(mu);
  const auto slowEnd = arrivals[1] + 2000ms;
  // The tick held during the slow poll starts the next one at once; the
  // ticks missed beside it are dropped, so the one after waits for the
  // next tick rather than following in a burst.
  EXPECT_LT(arrivals[2] - slowEnd, 300ms);
  EXPECT_GT(arrivals[3] - arrivals[2], 200ms);
  EXPECT_GT(arrivals[4] - arrivals[3], 450ms);
}

}  // namespace
}  // namespace app
