// The sidecar on its default MQTT_PROTOCOL against a broker that speaks only
// 3.1.1 and hangs up on a CONNECT of level 5, as RabbitMQ before 3.13 does:
// its first session falls back at once and delivers, and every later
// session of the process speaks 3.1.1 from its first CONNECT on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "e2e/sidecar.h"
#include "support/script_broker.h"

namespace {

using namespace std::chrono_literals;
using support::BrokerPeer;
using support::Process;
using support::ScriptBroker;

TEST(Fallback, TheDefaultSpeaks311ToABrokerWithout5ForTheRestOfTheProcess) {
  e2e::Rig rig;
  // The first connection that speaks 3.1.1 ends after the first detection,
  // so that the process needs a second session.
  std::atomic<int> sessions311{0};
  ScriptBroker broker([&](BrokerPeer& peer) {
    const auto connect = peer.readPacket();
    if (!connect) return;
    if (connect->at(8) == 5) return peer.close();
    const int session = ++sessions311;
    peer.write(support::connackAccepted());
    while (auto packet = peer.readPacket()) {
      if (auto reply = support::answer(*packet, support::MqttVersion::k311)) peer.write(*reply);
      if (session == 1 && support::isPublishOn(*packet, e2e::kDetectionsTopic)) return peer.close();
    }
  });
  rig.addRows(1, 1);
  Process p(e2e::sidecarBinary(), rig.env({"MQTT_ADDR=" + broker.addr(), "LOG_LEVEL=info"}));

  ASSERT_TRUE(e2e::waitUntil([&] { return sessions311 >= 2; }, 20s)) << p.standardError();
  rig.addRows(2, 2);
  ASSERT_TRUE(e2e::waitUntil(
      [&] {
        int detections = 0;
        for (const auto& packet : broker.received())
          detections += support::isPublishOn(packet, e2e::kDetectionsTopic);
        return detections >= 3;  // 1, 1 again after the lost connection, 2
      },
      15s))
      << p.standardError();
  ASSERT_TRUE(e2e::stopsCleanly(p));

  std::vector<int> levels;
  for (const auto& packet : broker.received()) {
    if (packet[0] == 0x10) levels.push_back(packet.at(8));
  }
  EXPECT_EQ(levels, (std::vector<int>{5, 4, 4})) << p.standardError();
  EXPECT_EQ(e2e::logLines(p, "msg=\"mqtt falls back to 3.1.1\"").size(), 1U) << p.standardError();
  EXPECT_EQ(e2e::logLines(p, "msg=\"broker connected\"").size(), 2U) << p.standardError();
  for (const auto& line : e2e::logLines(p, "msg=\"broker connected\"")) {
    EXPECT_NE(line.find(" protocol=3.1.1 "), std::string::npos) << line;
  }
}

}  // namespace
