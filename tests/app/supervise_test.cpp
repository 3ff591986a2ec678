#include "app/supervise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_sink.h"

namespace app {
namespace {

using namespace std::chrono_literals;

TEST(Supervise, FailedSessionsAreLoggedAndRetriedAfterThePause) {
  support::LogSink sink;
  base::Logger log(sink.fd());
  const base::Context ctx = base::Context::background().withCancel();
  DeliveryHealth health;
  std::vector<base::Clock::time_point> starts;
  std::vector<std::string> givenCursors;
  std::vector<DeliveryHealth::Snapshot> healthAtStart;
  const recorder::Cursor last = superviseSessions(
      ctx, log, health, recorder::freshCursor("driveway", "", 100),
      [&](const base::Context&, const recorder::Cursor& from) {
        starts.push_back(base::Clock::now());
        givenCursors.push_back(from.afterId);
        healthAtStart.push_back(health.snapshot());
        // Each session hands back a cursor of its own: the next starts there.
        recorder::Cursor moved = from;
        moved.afterId = std::to_string(starts.size());
        if (starts.size() == 3) {
          // Shutting down: the session ends with the cancellation, which is not logged.
          ctx.cancel();
          return SessionResult{moved, base::canceledError()};
        }
        const base::Error refused("mqtt connect: dial tcp 127.0.0.1:1: connect: connection refused");
        // The second names the fix in the health text while it stands.
        return SessionResult{moved, starts.size() == 2
                                        ? base::withKind(refused, base::ErrorKind::kUnsupportedVersion)
                                        : refused};
      },
      SupervisedBroker{.clientId = "brisqomvale-nvr-driveway", .protocol = mqtt::Protocol::kV5}, 50ms);

  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(givenCursors, (std::vector<std::string>{"", "1", "2"}));
  EXPECT_EQ(last.afterId, "3");
  EXPECT_FALSE(healthAtStart[0].ready);
  EXPECT_EQ(healthAtStart[0].health, "connecting to Home Assistant MQTT");
  EXPECT_EQ(healthAtStart[1].health, "Home Assistant MQTT unavailable; reconnecting");
  const std::string unsupported =
      "Home Assistant MQTT unavailable; reconnecting; the broker does not speak MQTT 5 (set "
      "MQTT_PROTOCOL=auto or 3.1.1)";
  EXPECT_EQ(healthAtStart[2].health, unsupported);
  // The cancelled session does not mark the sidecar as reconnecting.
  EXPECT_EQ(health.snapshot().health, unsupported);
  EXPECT_GE(starts[1] - starts[0], 50ms);
  EXPECT_GE(starts[2] - starts[1], 50ms);
  const auto logged = sink.lines();
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& line : logged) {
    EXPECT_NE(line.find(" level=WARN msg=\"broker session\" err=\"mqtt connect: dial tcp 127.0.0.1:1: "
                        "connect: connection refused\""),
              std::string::npos)
        << line;
  }
}

TEST(Supervise, CancellationDuringThePauseEndsItAtOnce) {
  support::LogSink sink;
  base::Logger log(sink.fd());
  const base::Context ctx = base::Context::background().withCancel();
  int sessions = 0;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  const auto start = base::Clock::now();
  DeliveryHealth health;
  (void)superviseSessions(
      ctx, log, health, recorder::Cursor{},
      [&](const base::Context&, const recorder::Cursor& from) {
        ++sessions;
        return SessionResult{from, base::Error("broker down")};
      },
      {}, 1h);
  EXPECT_LT(base::Clock::now() - start, 30s);
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(sink.lines().size(), 1u);
}

// Sessions that the broker closes without a reason soon after their CONNACK,
// several in a row, are said once with the client id: what two sidecars on
// one camera look like. A broker restart, a session that lasts, a failed
// connect or a close with a reason start the count again.
TEST(Supervise, QuickClosesInARowAreSaidOnceWithTheClientId) {
  const auto closed = [](std::optional<std::chrono::nanoseconds> after) {
    return SessionResult{{}, base::wrap(base::Error("EOF", base::ErrorKind::kEof), "mqtt read"), after};
  };
  const SessionResult reset{
      {}, base::Error("mqtt read: connection reset by peer", base::ErrorKind::kConnectionReset), 1s};
  const SessionResult refused{{}, base::Error("mqtt dial: connect: connection refused"), std::nullopt};
  const SessionResult named{
      {},
      base::Error("mqtt DISCONNECT from the broker: Session taken over (0x8e): another client connected"),
      5s};
  const SessionResult recorder{{}, base::Error("fetch detections: HTTP 500"), 5s};
  const SessionResult quick = closed(5s);
  struct Case {
    const char* name;
    std::vector<SessionResult> sessions;
    std::vector<int> saidAfter;  // the sessions (from 1) after which the warning came
  };
  const Case cases[] = {
      {"three quick closes", {quick, quick, quick}, {3}},
      {"resets count as closes", {reset, quick, reset}, {3}},
      {"a stretch goes on: said once", {quick, quick, quick, quick, quick, quick}, {3}},
      {"a broker restart after a long session", {closed(2h), refused, closed(3h), quick}, {}},
      {"restarts right after connecting, the broker down between",
       {quick, refused, quick, refused, quick},
       {}},
      {"a session that lasts between", {quick, quick, closed(kQuickClose), quick, quick}, {}},
      {"closes with a reason", {named, named, named}, {}},
      {"a recorder that fails", {recorder, recorder, recorder}, {}},
      {"a second stretch after one that ended",
       {quick, quick, quick, closed(1h), quick, quick, quick},
       {3, 7}},
  };
  const std::string said =
      " level=WARN msg=\"client id shared\" client_id=brisqomvale-nvr-driveway err=\"the broker closed 3 "
      "sessions in a row within 20 s of connecting, without a reason: another client may be connected with "
      "the "
      "same client id (a second sidecar for this camera?)\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogSink sink;
    base::Logger log(sink.fd());
    const base::Context ctx = base::Context::background().withCancel();
    DeliveryHealth health;
    std::size_t next = 0;
    std::vector<int> saidAfter;
    (void)superviseSessions(
        ctx, log, health, recorder::Cursor{},
        [&](const base::Context&, const recorder::Cursor&) {
          for (const auto& line : sink.lines()) {
            if (line.find(" msg=\"client id shared\"") == std::string::npos) continue;
            EXPECT_TRUE(line.ends_with(said)) << line;
          }
          const auto warned = std::ranges::count_if(sink.lines(), [](const std::string& l) {
            return l.find("client id shared") != std::string::npos;
          });
          if (std::cmp_greater(warned, saidAfter.size())) saidAfter.push_back(static_cast<int>(next));
          if (next == c.sessions.size()) {
            ctx.cancel();
            return SessionResult{{}, base::canceledError()};
          }
          return c.sessions[next++];
        },
        SupervisedBroker{.clientId = "brisqomvale-nvr-driveway"}, 1ms);
    EXPECT_EQ(saidAfter, c.saidAfter);
  }
}

}  // namespace
}  // namespace app
