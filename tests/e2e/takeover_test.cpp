// Two sidecars given one camera connect with one client id and take it from
// each other in turn; each says so once, naming the id. One broker restart,
// or two, is no such thing and says nothing of the kind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/sidecar.h"

namespace {

using namespace std::chrono_literals;
using e2e::kSessionWarning;
using e2e::kStatusTopic;
using e2e::Rig;
using e2e::waitUntil;
using support::Process;

constexpr const char* kShared = " level=WARN msg=\"client id shared\" ";

// The whole record, as the sidecar of camera "driveway" writes it.
std::string sharedRecord() {
  return std::string(kShared) +
         "client_id=brisqomvale-nvr-driveway err=\"the broker closed 3 sessions in a row within 20 s of "
         "connecting, without a reason: another client may be connected with the same client id (a second "
         "sidecar for this camera?)\"";
}

// On the default settings: mosquitto closes the older connection of a
// client id without a DISCONNECT, so each session of one sidecar ends about
// one retry pause after it began, when the other connects again.
TEST(Takeover, TwoSidecarsOnOneCameraSayItOnceEach) {
  Rig rig;
  const e2e::StateDir otherState;
  support::Subscriber status(rig.broker.port(), kStatusTopic);
  Process first(e2e::sidecarBinary(), rig.env());
  ASSERT_TRUE(status.next(20s).has_value()) << first.standardError();
  Process second(e2e::sidecarBinary(), rig.env({"NVR_PLUGIN_STATE_DIR=" + otherState.path()}));

  // The first sidecar's third short session ends some 20 s on.
  ASSERT_TRUE(waitUntil([&] { return !e2e::logLines(first, kShared).empty(); }, 35s))
      << first.standardError() << "\n"
      << rig.broker.log();
  const auto warned = e2e::logLines(first, kShared);
  ASSERT_EQ(warned.size(), 1u) << first.standardError();
  EXPECT_TRUE(warned[0].ends_with(sharedRecord())) << warned[0];
  // Each short session before it said its own end, and nothing else.
  EXPECT_GE(e2e::logLines(first, kSessionWarning).size(), 3u) << first.standardError();
  EXPECT_TRUE(e2e::stopsCleanly(first, "the first sidecar"));
  EXPECT_TRUE(e2e::stopsCleanly(second, "the second sidecar"));
  EXPECT_LE(e2e::logLines(second, kShared).size(), 1u) << second.standardError();
}

// A broker that restarts costs a session each time, right after it began or
// not; two restarts in a row are still no sign of another client.
TEST(Takeover, BrokerRestartsAreNoSignOfAnotherClient) {
  Rig rig;
  support::Subscriber status(rig.broker.port(), kStatusTopic);
  Process p(e2e::sidecarBinary(), rig.env({"LOG_LEVEL=info"}));
  ASSERT_TRUE(status.next(20s).has_value()) << p.standardError();
  for (std::size_t restarts = 1; restarts <= 2; ++restarts) {
    rig.broker.restart();
    ASSERT_TRUE(waitUntil([&] { return e2e::logLines(p, kSessionWarning).size() == restarts; }, 10s))
        << p.standardError();
    // Back in the next session, which the next restart ends at once.
    ASSERT_TRUE(waitUntil(
        [&] { return e2e::countLines(p.standardError(), "msg=\"broker connected\"") == restarts + 1; }, 15s))
        << p.standardError();
  }
  EXPECT_TRUE(e2e::stopsCleanly(p));
  EXPECT_EQ(e2e::logLines(p, kShared), std::vector<std::string>{}) << p.standardError();
}

}  // namespace
