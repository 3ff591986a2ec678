// The delivery health record shared by the two threads, and the heartbeat
// loop posting it to the recorder.
#include "app/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "mqtt/packet.h"
#include "support/export_settings.h"
#include "support/fake_recorder.h"
#include "support/log_sink.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using support::Answer;
using support::FakeRecorder;
using support::LogSink;
using support::RecordedRequest;

TEST(DeliveryHealth, StartsConnectingAndIsNeverReadTorn) {
  DeliveryHealth health;
  EXPECT_FALSE(health.snapshot().ready);
  EXPECT_EQ(health.snapshot().health, "connecting to Home Assistant MQTT");

  // A writer flips between two states for as long as two readers look. Each
  // reader checks that every pair it reads belongs to one state, and reads
  // until it has seen the state change kChanges times, so that reads and
  // writes surely overlapped: a pair copied without the lock shows as a
  // readiness with the other state's text, or a text of neither. The writer
  // yields after each change, so that on a single core too the readers see
  // the state change between their reads.
  constexpr int kChanges = 1000;
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (bool ready = true; !stop.load(); ready = !ready) {
      health.set(ready, ready ? kHealthConnected : kHealthReconnecting);
      std::this_thread::yield();
    }
  });
  struct Seen {
    int torn = 0;
    int changes = 0;
  };
  const auto read = [&health] {
    Seen seen;
    std::optional<bool> last;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (seen.changes < kChanges && std::chrono::steady_clock::now() < until) {
      const auto [ready, text] = health.snapshot();
      if (ready ? text != kHealthConnected : text != kHealthReconnecting && text != kHealthConnecting) {
        ++seen.torn;
      }
      if (last && *last != ready) ++seen.changes;
      last = ready;
    }
    return seen;
  };
  Seen other;
  std::jthread second([&] { other = read(); });
  const Seen mine = read();
  second.join();
  stop = true;
  for (const Seen& seen : {mine, other}) {
    EXPECT_EQ(seen.torn, 0);
    EXPECT_EQ(seen.changes, kChanges) << "the reads and the writes did not overlap within 30 s";
  }
}

// The text after a failed session names the fix of an error that has one,
// whatever wraps it, and nothing of the error's own text.
TEST(DeliveryHealth, TheTextAfterAFailedSessionNamesTheFix) {
  const base::Error notFive("mqtt connack: the broker refused the connection: Unsupported Protocol Version");
  const base::Error token("HTTP 401 for token s3cret", base::ErrorKind::kUnauthorized);
  struct Case {
    const char* name;
    base::Error err;
    mqtt::Protocol protocol;
    std::string health;
  };
  const std::string reconnecting(kHealthReconnecting);
  const Case cases[] = {
      {"the broker is gone", base::Error("mqtt read: EOF", base::ErrorKind::kEof), mqtt::Protocol::kV5,
       reconnecting},
      {"a refused login", base::Error("mqtt connack refused with code 5"), mqtt::Protocol::kAuto,
       reconnecting},
      {"5 pinned, the broker speaks 3.1.1",
       base::wrap(base::withKind(notFive, base::ErrorKind::kUnsupportedVersion), "mqtt connect"),
       mqtt::Protocol::kV5,
       reconnecting + "; the broker does not speak MQTT 5 (set MQTT_PROTOCOL=auto or 3.1.1)"},
      {"3.1.1 pinned, the broker speaks 5",
       base::Error("mqtt connack refused with code 1", base::ErrorKind::kUnsupportedVersion),
       mqtt::Protocol::kV311,
       reconnecting + "; the broker does not speak MQTT 3.1.1 (set MQTT_PROTOCOL=auto or 5)"},
      {"auto, a broker that stopped speaking 3.1.1",
       base::Error("mqtt connack refused with code 1", base::ErrorKind::kUnsupportedVersion),
       mqtt::Protocol::kAuto,
       reconnecting + "; the broker does not speak the MQTT version asked for (check MQTT_PROTOCOL)"},
      {"the recorder refused the token", base::wrap(token, "fetch detections"), mqtt::Protocol::kV5,
       reconnecting + "; the recorder refused the token (check NVR_API_TOKEN or NVR_API_TOKEN_FILE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = reconnectingHealth(c.err, c.protocol);
    EXPECT_EQ(got, c.health);
    EXPECT_EQ(got.find('\n'), std::string::npos);
    EXPECT_EQ(got.find("s3cret"), std::string::npos);
  }
}

// Runs the heartbeat loop against `recorder` on a thread of its own until
// the test cancels it.
class RunningLoop {
 public:
  RunningLoop(const FakeRecorder& recorder, base::Logger& log, DeliveryHealth& health,
              std::chrono::nanoseconds interval) {
    Config cfg{.exportSettings = support::exportSettings("driveway")};
    cfg.exportSettings.nvrBaseUrl = recorder.baseUrl() + "/nvr/";
    cfg.exportSettings.nvrToken = "hb-token";
    thread_ = std::jthread([this, &log, &health, api = cfg.recorder(), interval] {
      runHeartbeatLoop(ctx_, log, api, health, interval);
      returned_ = base::Clock::now();
    });
  }
  // Cancels and waits; how long the loop took to return.
  std::chrono::nanoseconds stop() {
    const auto cancelledAt = base::Clock::now();
    ctx_.cancel();
    thread_.join();
    return returned_ - cancelledAt;
  }

 private:
  base::Context ctx_ = base::Context::background().withCancel();
  base::Clock::time_point returned_{};
  std::jthread thread_;
};

// The recorder whose heartbeat route each test scripts, the log and the
// health record the loop reads.
class HeartbeatLoop : public ::testing::Test {
 protected:
  static constexpr const char* kRoute = "/nvr/api/plugin/heartbeat";

  FakeRecorder recorder;
  LogSink sink;
  base::Logger log{sink.fd()};
  DeliveryHealth health;
};

TEST_F(HeartbeatLoop, ReportsAtOnceThenEveryIntervalWithTheCurrentHealth) {
  recorder.route("POST", kRoute, Answer{.status = 204});

  {
    // With an interval of an hour, only a heartbeat sent before the first
    // tick can arrive.
    RunningLoop idle(recorder, log, health, 1h);
    ASSERT_TRUE(recorder.waitForRequests(1, 5s));
    EXPECT_LT(idle.stop(), 2s);
  }
  health.set(true, kHealthConnected);
  const auto start = base::Clock::now();
  RunningLoop loop(recorder, log, health, 300ms);
  ASSERT_TRUE(recorder.waitForRequests(4, 5s));
  // The loop's second and third heartbeats wait for two ticks.
  EXPECT_GE(base::Clock::now() - start, 600ms);
  // A change is carried by the next heartbeat.
  health.set(false, kHealthReconnecting);
  ASSERT_TRUE(recorder.waitForRequests(6, 5s));
  loop.stop();

  const auto requests = recorder.requests();
  EXPECT_EQ(requests[0].body, R"({"ready":false,"health":"connecting to Home Assistant MQTT"})");
  EXPECT_EQ(requests[1].body, R"({"ready":true,"health":"Home Assistant MQTT connected"})");
  EXPECT_EQ(requests.back().body,
            R"({"ready":false,"health":"Home Assistant MQTT unavailable; reconnecting"})");
  for (const auto& req : requests) EXPECT_EQ(req.header("Authorization"), "Bearer hb-token");
  EXPECT_EQ(sink.text(), "");
}

// INFO says each change of what the recorder was told, once; DEBUG says each
// heartbeat it accepted. A failed one changes nothing it was told.
TEST_F(HeartbeatLoop, ChangesOfReadinessAtInfoAndEachHeartbeatAtDebug) {
  std::atomic<int> seen{0};
  recorder.route("POST", kRoute, [&](const RecordedRequest&) {
    return Answer{.status = seen.fetch_add(1) == 2 ? 503 : 200};
  });
  log.setThreshold(base::Level::kDebug);
  RunningLoop loop(recorder, log, health, 100ms);
  ASSERT_TRUE(recorder.waitForRequests(2, 5s));
  health.set(true, kHealthConnected);
  ASSERT_TRUE(recorder.waitForRequests(5, 5s));
  health.set(false, kHealthReconnecting);
  ASSERT_TRUE(recorder.waitForRequests(7, 5s));
  loop.stop();

  std::vector<std::string> said;
  for (const auto& line : sink.lines()) said.push_back(line.substr(line.find(" level=") + 1));
  ASSERT_GE(said.size(), 8u) << sink.text();
  const std::string debugReady = "level=DEBUG msg=heartbeat status=200 ready=true";
  const std::string debugNotReady = "level=DEBUG msg=heartbeat status=200 ready=false";
  const std::vector<std::string> want = {
      debugNotReady,
      "level=INFO msg=\"readiness reported\" ready=false health=\"connecting to Home Assistant MQTT\"",
  };
  EXPECT_EQ(std::vector(said.begin(), said.begin() + 2), want);
  std::vector<std::string> info;
  int failed = 0;
  for (const auto& line : said) {
    if (line.starts_with("level=INFO")) info.push_back(line);
    if (line.starts_with("level=WARN")) {
      EXPECT_EQ(line, "level=WARN msg=heartbeat err=\"post heartbeat: HTTP 503\"");
      ++failed;
    } else if (!line.starts_with("level=INFO")) {
      EXPECT_TRUE(line == debugReady || line == debugNotReady) << line;
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(
      info,
      (std::vector<std::string>{
          "level=INFO msg=\"readiness reported\" ready=false health=\"connecting to Home Assistant MQTT\"",
          "level=INFO msg=\"readiness reported\" ready=true health=\"Home Assistant MQTT connected\"",
          "level=INFO msg=\"readiness reported\" ready=false health=\"Home Assistant MQTT unavailable; "
          "reconnecting\"",
      }));
}

TEST_F(HeartbeatLoop, EachFailureIsLoggedAndTheLoopGoesOn) {
  recorder.route("POST", kRoute, Answer{.status = 500});
  RunningLoop loop(recorder, log, health, 100ms);
  ASSERT_TRUE(recorder.waitForRequests(3, 5s));
  loop.stop();

  // One line per attempt that ended before the cancellation.
  const auto lines = sink.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), recorder.requests().size());
  for (const auto& line : lines) {
    EXPECT_NE(line.find(" level=WARN msg=heartbeat err=\"post heartbeat: HTTP 500\""), std::string::npos)
        << line;
  }
}

TEST_F(HeartbeatLoop, AHungHeartbeatEndsAtItsDeadlineAndTheNextFollowsAtOnce) {
  std::atomic<int> seen{0};
  recorder.route("POST", kRoute, [&](const RecordedRequest&) {
    return Answer{.status = 204, .hang = seen.fetch_add(1) == 0};
  });
  const auto start = base::Clock::now();
  RunningLoop loop(recorder, log, health, 1s);
  ASSERT_TRUE(recorder.waitForRequests(2, 10s));
  const auto second = base::Clock::now() - start;
  loop.stop();

  // The first attempt is cut at 5 s, well before the client's own 20 s; its
  // held tick starts the next one right away rather than a second later.
  EXPECT_GE(second, 5s);
  EXPECT_LT(second, 5900ms);
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u) << sink.text();
  EXPECT_NE(lines[0].find(" level=WARN msg=heartbeat err="), std::string::npos) << lines[0];
}

TEST_F(HeartbeatLoop, CancellationAbandonsAHungHeartbeatWithoutALine) {
  recorder.route("POST", kRoute, Answer{.hang = true});
  RunningLoop loop(recorder, log, health, 5s);
  ASSERT_TRUE(recorder.waitForRequests(1, 5s));
  EXPECT_LT(loop.stop(), 2s);
  EXPECT_EQ(sink.text(), "");
}

}  // namespace
}  // namespace app
