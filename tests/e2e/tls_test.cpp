// The sidecar binary with TLS to the broker: a healthy run is as quiet and
// complete as over plain TCP, its will still reaches the broker when it is
// killed, and a broker that never answers the handshake costs a warning per
// attempt, never a process that cannot stop.
#include <gtest/gtest.h>
#include <signal.h>

#include "sidecar.h"
#include "support/certs.h"
#include "support/silent_listener.h"

namespace {

using namespace std::chrono_literals;
using e2e::kDetectionsTopic;
using e2e::kDiscoveryTopic;
using e2e::kStatusTopic;
using e2e::Rig;
using support::Process;

// A CA and a broker certificate for 127.0.0.1, and a broker that requires a
// client certificate from the same CA on its TLS listener.
struct TlsRig {
  support::TempDir dir{"ham-e2e-tls"};
  support::TestCa ca{dir.path().string(), "ca"};
  support::PemFiles server = ca.issue("server", {.commonName = "broker", .ipAddresses = {"127.0.0.1"}});
  support::PemFiles client = ca.issue("client", {.commonName = "sidecar", .client = true});
  Rig rig{support::MosquittoOptions{.tls = support::MosquittoTls{.caFile = ca.certFile(),
                                                                 .certFile = server.certFile,
                                                                 .keyFile = server.keyFile,
                                                                 .requireCertificate = true}}};

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> tls{"MQTT_ADDR=" + rig.broker.tlsAddr(), "MQTT_TLS=true",
                                 "MQTT_TLS_CA_FILE=" + ca.certFile(), "MQTT_TLS_CERT_FILE=" + client.certFile,
                                 "MQTT_TLS_KEY_FILE=" + client.keyFile};
    tls.insert(tls.end(), extra.begin(), extra.end());
    return rig.env(tls);
  }
};

TEST(SidecarOverTls, HealthyRunDeliversEverythingQuietlyAndLeavesItsWillWhenKilled) {
  TlsRig t;
  support::Subscriber live(t.rig.broker.port(), "#");
  Process p(e2e::sidecarBinary(), t.env());

  const auto discovery = live.next(20s);
  ASSERT_TRUE(discovery.has_value()) << p.standardError();
  EXPECT_EQ(discovery->topic, kDiscoveryTopic);
  const auto online = live.next(5s);
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ(online->topic, kStatusTopic);
  EXPECT_EQ(online->payload, "online");

  t.rig.addRows(1, 3);
  EXPECT_EQ(e2e::nextDetections(live, 3, 15s), (std::vector<std::int64_t>{1, 2, 3})) << p.standardError();
  EXPECT_TRUE(e2e::waitUntil(
      [&] { return e2e::readFile(t.rig.state.cursorPath()) == e2e::cursorJson(t.rig.rowTimeMs(3), 3); },
      10s));
  ASSERT_TRUE(t.rig.waitForHeartbeats(2, 15s));
  EXPECT_EQ(t.rig.heartbeats().back(), e2e::kConnected);

  // Home Assistant's birth, read from the TLS connection between publishes.
  support::publishOnce(t.rig.broker.port(), "homeassistant/status", "online");
  const auto reannounced = e2e::nextOn(live, kDiscoveryTopic, 10s);
  ASSERT_TRUE(reannounced.has_value()) << p.standardError();
  EXPECT_EQ(reannounced->payload, discovery->payload);
  const auto onlineAgain = e2e::nextOn(live, kStatusTopic, 5s);
  ASSERT_TRUE(onlineAgain.has_value());
  EXPECT_EQ(onlineAgain->payload, "online");

  ASSERT_TRUE(e2e::stopsCleanly(p));
  const auto offline = e2e::nextOn(live, kStatusTopic, 5s);
  ASSERT_TRUE(offline.has_value());
  EXPECT_EQ(offline->payload, "offline");
  EXPECT_EQ(p.standardError(), "");

  // Started again, then killed: only the broker can say "offline" now.
  Process again(e2e::sidecarBinary(), t.env());
  const auto back = e2e::nextOn(live, kStatusTopic, 20s);
  ASSERT_TRUE(back.has_value()) << again.standardError();
  EXPECT_EQ(back->payload, "online");
  again.signal(SIGKILL);
  ASSERT_TRUE(again.wait(5s).has_value());
  const auto will = e2e::nextOn(live, kStatusTopic, 10s);
  ASSERT_TRUE(will.has_value());
  EXPECT_EQ(will->payload, "offline");
  EXPECT_EQ(again.standardError(), "");
}

TEST(SidecarOverTls, ABrokerThatNeverAnswersTheHandshakeDoesNotHoldUpSigterm) {
  const support::SilentListener silent;
  TlsRig t;
  Process p(e2e::sidecarBinary(), t.env({"MQTT_ADDR=" + silent.addr()}));
  // Connecting: the first heartbeat goes out while the handshake waits.
  ASSERT_TRUE(t.rig.waitForHeartbeats(1, 20s)) << p.standardError();
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(e2e::stopsCleanly(p));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
