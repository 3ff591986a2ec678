/*
 * Drives the supervision loop with lambdas in place of real broker sessions, so no broker or
 * recorder is needed. The loop hands each session a cursor, and the cursor and error that come
 * back decide what happens next: another session after the pause, or the end once the context is
 * cancelled. The log sink and the health record show what the loop reported along the way.
 */
#include "app/supervise.h"

#include <gtest/gtest.h>

#include <thread>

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
  const exporter::Cursor last = superviseSessions(
      ctx, log, health, exporter::freshCursor("driveway", "", 100),
      [&](const base::Context&, const exporter::Cursor& from) {
        starts.push_back(base::Clock::now());
        givenCursors.push_back(from.afterId);
        healthAtStart.push_back(health.snapshot());
        // Each session hands back a cursor of its own: the next starts there.
        exporter::Cursor moved = from;
        // The start was already recorded, so the calls hand back "1", "2" and "3". They therefore
        // receive "", "1" and "2", and the loop itself returns "3".
        moved.afterId = std::to_string(starts.size());
        if (starts.size() == 3) {
          // Shutting down: the session ends with the cancellation, which is not logged.
          ctx.cancel();
          return SessionResult{moved, base::canceledError()};
        }
        return SessionResult{moved,
                             base::Error("mqtt connect: dial tcp 127.0.0.1:1: connect: connection refused")};
      },
      50ms);

  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(givenCursors, (std::vector<std::string>{"", "1", "2"}));
  EXPECT_EQ(last.afterId, "3");
  EXPECT_FALSE(healthAtStart[0].ready);
  EXPECT_EQ(healthAtStart[0].health, "connecting to Home Assistant MQTT");
  EXPECT_EQ(healthAtStart[1].health, "Home Assistant MQTT unavailable; reconnecting");
  // The cancelled session does not mark the sidecar as reconnecting.
  EXPECT_EQ(health.snapshot().health, "Home Assistant MQTT unavailable; reconnecting");
  // Only a lower bound: a slow machine may stretch the gap but cannot shorten the pause.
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
  // Declared after the context it captures, so it is joined before that context goes away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  const auto start = base::Clock::now();
  DeliveryHealth health;
  (void)superviseSessions(
      ctx, log, health, exporter::Cursor{},
      [&](const base::Context&, const exporter::Cursor& from) {
        ++sessions;
        return SessionResult{from, base::Error("broker down")};
      },
      1h);
  // Far below the pause of 1h, so only a wait that the cancellation interrupts can pass.
  EXPECT_LT(base::Clock::now() - start, 30s);
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(sink.lines().size(), 1u);
}

}  // namespace
}  // namespace app
