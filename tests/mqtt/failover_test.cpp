// A broker with several nodes under one name: the client leaves a node that
// brings no CONNACK within the limit of one address, or that answers "server
// unavailable", for the next one in the same connect, and ends the connect on
// any other answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/net.h"
#include "mqtt/client.h"
#include "support/certs.h"
#include "support/mosquitto.h"
#include "support/script_broker.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using support::BrokerPeer;
using support::Mosquitto;
using support::ScriptBroker;

// Reads the CONNECT and answers it with a CONNACK carrying `code`, then
// answers whatever follows.
ScriptBroker::Script connackWith(std::uint8_t code) {
  return support::acceptWith(support::MqttVersion::k311, {0x20, 0x02, 0x00, code});
}

// The first node takes the connection and never answers, as a frozen broker
// process does; the second is a real broker. The client gets through the
// second within one address's limit and a little more, and what it publishes
// there arrives.
TEST(Failover, ANodeThatAcceptsButNeverAnswersIsLeftForTheNext) {
  support::TempDir dir("failover");
  support::TestCa ca(dir.path().string(), "broker");
  const support::PemFiles server = ca.issue("server", {.commonName = "broker", .ipAddresses = {"127.0.0.1"}});
  Mosquitto broker(support::MosquittoOptions{
      .tls = support::MosquittoTls{.certFile = server.certFile, .keyFile = server.keyFile}});
  support::Subscriber sub(broker.port(), "failover/#");

  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    const support::SilentListener silent;
    const std::string live = tls ? broker.tlsAddr() : broker.addr();
    ClientConfig cfg{
        .version = Version::kV311, .addr = live, .nodes = {silent.addr(), live}, .clientId = "failover"};
    if (tls) cfg.tls = Tls{.files = {.caFile = ca.certFile()}};
    Client client(cfg);

    const auto start = std::chrono::steady_clock::now();
    const auto connected = client.connect(base::Context::background(), {});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(connected) << connected.error().message();
    // The silent node was tried first and had its whole limit.
    EXPECT_GE(took, base::kDialAttemptLimit);
    EXPECT_LT(took, base::kDialAttemptLimit + 5s);

    const std::string topic = tls ? "failover/tls" : "failover/plain";
    ASSERT_TRUE(client.publishQos1(base::Context::background().withTimeout(10s), topic, "online", true));
    const auto got = sub.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, topic);
    EXPECT_EQ(got->payload, "online");
    EXPECT_TRUE(client.close());
  }
}

// "Server unavailable" (3) sends the client on to the next node at once; any
// other refusal is the broker's answer and ends the connect there.
TEST(Failover, OnlyServerUnavailableMovesOnToTheNextNode) {
  struct Case {
    std::uint8_t code;
    std::string error;  // empty: connected through the second node
  };
  const Case cases[] = {
      {3, ""},
      {5, "mqtt connack refused with code 5: not authorized (check MQTT_USERNAME and the MQTT password)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    ScriptBroker first(connackWith(c.code));
    ScriptBroker second(connackWith(0));
    Client client({.version = Version::kV311, .addr = first.addr(), .nodes = {first.addr(), second.addr()}});

    const auto got = client.connect(base::Context::background().withTimeout(10s), {});
    ASSERT_TRUE(first.waitReceived(1));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(second.received().size(), 1U);
      EXPECT_TRUE(client.publishQos1(base::Context::background().withTimeout(10s), "a", "b", false));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_TRUE(second.received().empty());
    }
  }
}

// A certificate the client cannot verify is the node's answer too: the
// setting is wrong, and trying the next node would hide it.
TEST(Failover, ACertificateThatDoesNotVerifyEndsTheConnect) {
  support::TempDir dir("failover");
  const support::TestCa ca(dir.path().string(), "broker");
  const support::TestCa other(dir.path().string(), "other", "Other CA");
  const support::PemFiles foreign =
      other.issue("foreign", {.commonName = "broker", .ipAddresses = {"127.0.0.1"}});
  Mosquitto broker(support::MosquittoOptions{
      .tls = support::MosquittoTls{.certFile = foreign.certFile, .keyFile = foreign.keyFile}});
  std::atomic<bool> reached{false};
  ScriptBroker next([&](BrokerPeer& peer) {
    reached = true;
    peer.close();
  });

  auto cfg = ClientConfig{
      .version = Version::kV311, .addr = broker.tlsAddr(), .nodes = {broker.tlsAddr(), next.addr()}};
  cfg.tls = Tls{.files = {.caFile = ca.certFile()}};
  const auto got = Client(cfg).connect(base::Context::background().withTimeout(30s), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "mqtt dial: tls handshake with " + broker.tlsAddr() +
                                       ": certificate verify failed: unable to get local issuer certificate");
  EXPECT_FALSE(reached);
}

// When every node fails, the first one's failure is the one reported; the
// caller's deadline ends the connect at once, without a next node.
TEST(Failover, TheFirstNodesFailureAndTheCallersDeadline) {
  ScriptBroker unavailable(connackWith(3));
  const std::string closed = "127.0.0.1:" + std::to_string(support::freeLoopbackPort());
  const auto both =
      Client({.version = Version::kV311, .addr = unavailable.addr(), .nodes = {unavailable.addr(), closed}})
          .connect(base::Context::background().withTimeout(10s), {});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "mqtt connack refused with code 3: server unavailable (the broker cannot serve now)");

  const support::SilentListener silent;
  ScriptBroker live(connackWith(0));
  const auto expired =
      Client({.version = Version::kV311, .addr = silent.addr(), .nodes = {silent.addr(), live.addr()}})
          .connect(base::Context::background().withTimeout(300ms), {});
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().message().starts_with("mqtt connack: read tcp ")) << expired.error().message();
  EXPECT_TRUE(expired.error().message().ends_with(": i/o timeout")) << expired.error().message();
  EXPECT_TRUE(live.received().empty());
}

}  // namespace
}  // namespace mqtt
