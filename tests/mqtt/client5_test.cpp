// The client over MQTT 5 against a scripted broker: the answers and the
// terms that a real broker seldom or never gives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "mqtt/client.h"
#include "mqtt/packet.h"
#include "support/log_sink.h"
#include "support/script_broker.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using support::BrokerPeer;
using support::ScriptBroker;

using support::cat;
using support::str;

// Answers the CONNECT with `connack`, the client's next packet with
// `toFirst` when given, and every publish, subscribe and ping as a version 5
// broker does.
ScriptBroker::Script acceptWith(Bytes connack, std::vector<Bytes> toFirst = {}) {
  return support::acceptWith(support::MqttVersion::k5, std::move(connack), std::move(toFirst));
}

// Properties with their length before them (under 128 bytes here).
Bytes properties(std::initializer_list<Bytes> parts) {
  const Bytes all = cat(parts);
  EXPECT_LT(all.size(), 128U);
  return cat({{static_cast<std::uint8_t>(all.size())}, all});
}

ClientConfig v5(const ScriptBroker& broker, ClientConfig cfg = {}) {
  cfg.version = Version::kV5;
  cfg.addr = broker.addr();
  return cfg;
}

// Whether some packet the broker read begins with `first`, waiting up to
// `limit` for one.
bool waitForPacket(const ScriptBroker& broker, std::uint8_t first, std::chrono::milliseconds limit) {
  const auto until = base::Clock::now() + limit;
  for (;;) {
    for (const Bytes& p : broker.received()) {
      if (p[0] == first) return true;
    }
    if (base::Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(Client5, ConnectAnnouncesLevel5AndTheLargestPacketItReads) {
  const std::uint32_t limit = maximumPacketSizeRead();
  const Bytes maximumPacketSize = {0x05,
                                   0x27,
                                   static_cast<std::uint8_t>(limit >> 24),
                                   static_cast<std::uint8_t>(limit >> 16),
                                   static_cast<std::uint8_t>(limit >> 8),
                                   static_cast<std::uint8_t>(limit)};
  struct Case {
    const char* name;
    ClientConfig cfg;
    Will will;
    Bytes body;  // after the protocol name and level
  };
  const Case cases[] = {
      {"no will",
       {.clientId = "porch-cam"},
       {},
       cat({{0x02, 0x00, 0x1E}, maximumPacketSize, str("porch-cam")})},
      // The will's own properties, none, stand before its topic.
      {"retained will, user name and password",
       {.clientId = "porch-cam", .username = "u", .password = "p", .keepAlive = 60s},
       {.topic = "cams/status", .payload = "offline", .retain = true},
       cat({{0xE6, 0x00, 0x3C},
            maximumPacketSize,
            str("porch-cam"),
            {0x00},
            str("cams/status"),
            str("offline"),
            str("u"),
            str("p")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBroker broker(acceptWith(support::connack5()));
    Client client(v5(broker, c.cfg));
    const auto connected = client.connect(base::Context::background(), c.will);
    ASSERT_TRUE(connected) << connected.error().message();
    ASSERT_TRUE(broker.waitReceived(1));
    EXPECT_EQ(broker.received()[0], support::frame(0x10, cat({str("MQTT"), {0x05}, c.body})));
  }
}

// What the first of two nodes answers decides whether the second is tried:
// only a broker that cannot serve now sends the client on. Every refusal,
// and a broker that answers in 3.1.1, ends the connect with one line that
// says why.
TEST(Client5, ConnackAnswersAndTheNextNode) {
  constexpr std::string_view kSpeak311 = "; set MQTT_PROTOCOL=3.1.1 for a broker that speaks only 3.1.1";
  const Bytes reference = support::stringProperty(support::kServerReference, "mqtt-b.example:1883");
  struct Case {
    const char* name;
    Bytes reply;
    int acceptedBy;         // 1 or 2: the node the client ends up with; 0: none
    std::string error;      // when none
    bool referred = false;  // whether the reply names a Server Reference
  };
  const Case cases[] = {
      {"Maximum QoS 1 and Retain Available 1",
       support::connack5(0x00, cat({support::byteProperty(support::kMaximumQos, 1),
                                    support::byteProperty(support::kRetainAvailable, 1)})),
       1, "", false},
      {"server unavailable, with a Server Reference", support::connack5(0x88, reference), 2, "", true},
      {"server busy", support::connack5(0x89), 2, "", false},
      {"not authorized",
       support::connack5(0x87, support::stringProperty(support::kReasonString, "client not in ACL")), 0,
       "mqtt connack: the broker refused the connection: Not authorized (0x87): client not in ACL (check "
       "MQTT_USERNAME and the MQTT password)"},
      {"Maximum QoS 0", support::connack5(0x00, support::byteProperty(support::kMaximumQos, 0)), 0,
       "mqtt connack: the broker takes messages with QoS 0 only (Maximum QoS 0); "
       "this client publishes with QoS 1"},
      {"Retain Available 0", support::connack5(0x00, support::byteProperty(support::kRetainAvailable, 0)), 0,
       "mqtt connack: the broker keeps no retained messages (Retain Available 0); the availability and the "
       "latest detection must be retained"},
      {"3.1.1: unacceptable protocol version",
       {0x20, 0x02, 0x00, 0x01},
       0,
       "mqtt connack: the broker does not speak MQTT 5: it answered in 3.1.1, unacceptable protocol version "
       "(code 1)" +
           std::string(kSpeak311)},
      {"3.1.1: accepted",
       {0x20, 0x02, 0x00, 0x00},
       0,
       "mqtt connack: the broker answered in MQTT 3.1.1 with code 0" + std::string(kSpeak311)},
      {"unsupported protocol version", support::connack5(0x84), 0,
       "mqtt connack: the broker does not speak MQTT 5: Unsupported Protocol Version (0x84)" +
           std::string(kSpeak311)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBroker first(acceptWith(c.reply));
    ScriptBroker second(acceptWith(support::connack5()));
    support::LogSink sink;
    base::Logger log(sink.fd(), base::Level::kInfo);
    Client client(v5(first, {.nodes = {first.addr(), second.addr()}, .logger = &log}));

    const auto got = client.connect(base::Context::background().withTimeout(10s), {});
    ASSERT_TRUE(first.waitReceived(1));
    if (c.acceptedBy == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_TRUE(second.received().empty());
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(second.received().size(), c.acceptedBy == 2 ? 1U : 0U);
    EXPECT_TRUE(client.publishQos1(base::Context::background().withTimeout(10s), "a", "b", true));
    EXPECT_EQ((c.acceptedBy == 2 ? second : first).received().size(), 2U);

    // Where the broker sends the client instead is the operator's to follow.
    std::vector<std::string> said;
    for (const auto& line : sink.lines()) said.push_back(line.substr(line.find(" level=") + 1));
    if (c.referred) {
      ASSERT_EQ(said.size(), 1U) << sink.text();
      EXPECT_EQ(said[0], "level=INFO msg=\"mqtt server reference\" addr=" + first.addr() +
                             " server_reference=mqtt-b.example:1883");
    } else {
      EXPECT_TRUE(said.empty()) << sink.text();
    }
  }
}

// A broker that speaks only 3.1.1 may hang up on a CONNECT of level 5
// rather than answer it. Once the TCP connect went through, that is the
// likelier cause, so its hint comes first.
TEST(Client5, ABrokerThatHangsUpBeforeAnyConnackGetsTheProtocolHint) {
  ScriptBroker broker([](BrokerPeer& peer) {
    if (peer.readPacket()) peer.close();
  });
  const auto got = Client(v5(broker)).connect(base::Context::background().withTimeout(10s), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "mqtt connack: EOF (a broker that does not speak MQTT 5 may close the connection so: set "
            "MQTT_PROTOCOL=3.1.1 for one that speaks only 3.1.1) (the broker's port may expect TLS: check "
            "MQTT_TLS)");
  EXPECT_TRUE(got.error().is(base::ErrorKind::kUnsupportedVersion));
  EXPECT_TRUE(got.error().is(base::ErrorKind::kEof));
}

// The broker's keep-alive replaces the one the client asked for: PINGREQ
// after half of it without traffic, and none at all when it is zero.
TEST(Client5, ServerKeepAliveReplacesTheClientsOwn) {
  const auto bg = base::Context::background();
  {
    SCOPED_TRACE("30 s asked, 2 s granted");
    ScriptBroker broker(
        acceptWith(support::connack5(0x00, support::twoByteProperty(support::kServerKeepAlive, 2))));
    Client client(v5(broker, {.keepAlive = 30s}));
    ASSERT_TRUE(client.connect(bg, {}));
    const auto connectedAt = base::Clock::now();
    const auto listening = bg.withCancel();
    std::jthread keeper([&] { EXPECT_TRUE(client.keepAlive(listening)); });
    // Half of 30 s would be 15 s: a ping well before that is the broker's
    // keep-alive at work.
    const bool pinged = waitForPacket(broker, 0xC0, 12s);
    const auto pingedAfter = base::Clock::now() - connectedAt;
    listening.cancel();
    keeper.join();
    ASSERT_TRUE(pinged);
    EXPECT_GE(pingedAfter, 950ms);
  }
  {
    SCOPED_TRACE("1 s asked, 0 granted");
    ScriptBroker broker(
        acceptWith(support::connack5(0x00, support::twoByteProperty(support::kServerKeepAlive, 0))));
    Client client(v5(broker, {.keepAlive = 1s}));
    ASSERT_TRUE(client.connect(bg, {}));
    const auto listening = bg.withCancel();
    std::jthread keeper([&] { EXPECT_TRUE(client.keepAlive(listening)); });
    // Half of the 1 s asked for would have brought a ping three times over.
    EXPECT_FALSE(waitForPacket(broker, 0xC0, 1500ms));
    listening.cancel();
    keeper.join();
    EXPECT_EQ(broker.received().size(), 1U);
  }
}

// A DISCONNECT from the broker ends whoever reads it, the keep-alive between
// exchanges or a publish waiting for its PUBACK, with the broker's reason.
TEST(Client5, ABrokersDisconnectEndsWhatWaitsWithItsReason) {
  const std::string prefix = "mqtt DISCONNECT from the broker: ";
  const std::pair<Bytes, std::string> cases[] = {
      {support::disconnect5(0x8B, support::stringProperty(support::kReasonString, "maintenance")),
       prefix + "Server shutting down (0x8b): maintenance"},
      {support::disconnect5(0x8E),
       prefix + "Session taken over (0x8e): another client connected with the same client id \"porch-cam\""},
      {support::disconnect5(0x9D, support::stringProperty(support::kServerReference, "mqtt-b.example:8883")),
       prefix + "Server moved (0x9d) (server reference \"mqtt-b.example:8883\")"},
  };
  for (const auto& [disconnect, want] : cases) {
    for (const bool publishing : {false, true}) {
      SCOPED_TRACE(want + (publishing ? ", publishing" : ", keeping alive"));
      ScriptBroker broker([&](BrokerPeer& peer) {
        if (!peer.readPacket()) return;
        peer.write(support::connack5());
        if (publishing) {
          if (!peer.readPacket()) return;
        } else {
          std::this_thread::sleep_for(200ms);
        }
        peer.write(disconnect);
        peer.close();
      });
      Client client(v5(broker, {.clientId = "porch-cam"}));
      const auto bg = base::Context::background();
      ASSERT_TRUE(client.connect(bg, {}));
      const auto got = publishing ? client.publishQos1(bg.withTimeout(10s), "cams/porch", "on", false)
                                  : client.keepAlive(bg.withTimeout(10s));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), want);
    }
  }
}

// A PUBACK's reason code from 0x80 on refuses the message, with kind refused
// and the broker's Reason String; 0x10 is a success. A refusal is an answer:
// the connection carries the next message.
TEST(Client5, PubackReasonCodes) {
  struct Case {
    Bytes reply;        // to the first publish, identifier 1
    std::string error;  // empty: accepted
  };
  const std::string refused = "mqtt puback: the broker refused the message: ";
  const Case cases[] = {
      {support::puback5(1, 0x87), refused + "Not authorized (0x87)"},
      {support::puback5(1, 0x87, "cams/porch is not yours"),
       refused + "Not authorized (0x87): cams/porch is not yours"},
      {support::puback5(1, 0x97, "slow down"), refused + "Quota exceeded (0x97): slow down"},
      {support::puback5(1, 0x10), ""},
      {support::puback5(1, 0x10, "nobody listens"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptBroker broker(acceptWith(support::connack5(), {c.reply}));
    Client client(v5(broker));
    const auto bg = base::Context::background();
    ASSERT_TRUE(client.connect(bg, {}));
    const auto got = client.publishQos1(bg.withTimeout(10s), "cams/porch", "on", true);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_TRUE(got.error().is(base::ErrorKind::kRefused));
    }
    const auto next = client.publishQos1(bg.withTimeout(10s), "cams/porch", "off", true);
    EXPECT_TRUE(next) << next.error().message();
  }
}

// The broker's Maximum Packet Size counts the whole packet, the remaining
// length's own bytes too. A message over it stays with the client, unsent
// and without taking an identifier; one exactly at it goes out.
TEST(Client5, APublishOverTheBrokersMaximumPacketSizeIsNotSent) {
  ScriptBroker broker(
      acceptWith(support::connack5(0x00, support::fourByteProperty(support::kMaximumPacketSize, 200))));
  Client client(v5(broker));
  const auto bg = base::Context::background();
  ASSERT_TRUE(client.connect(bg, {}));

  // Topic "t": a body of 2 + 1 + 2 + 1 (no properties) + payload bytes,
  // whose length takes two bytes from 128 on.
  const auto over = client.publishQos1(bg.withTimeout(10s), "t", std::string(192, 'x'), false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "mqtt publish: the message is 201 bytes as a packet, over the broker's Maximum Packet Size of "
            "200 bytes");
  EXPECT_TRUE(over.error().is(base::ErrorKind::kRefused));

  const auto at = client.publishQos1(bg.withTimeout(10s), "t", std::string(191, 'x'), false);
  ASSERT_TRUE(at) << at.error().message();
  // The broker answered the second: had the first gone out, it would be
  // there before it.
  const auto received = broker.received();
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[1].size(), 200U);
  EXPECT_EQ(Bytes(received[1].begin(), received[1].begin() + 8),
            (Bytes{0x32, 0xC5, 0x01, 0x00, 0x01, 't', 0x00, 0x01}));
}

// Without a Maximum Packet Size from the broker the format's own limit
// holds, counted as the encoder counts it: the property length of version 5
// makes its largest payload a byte shorter than in 3.1.1. A message one byte
// over is refused unsent, rather than stopping the program in the encoder,
// and the connection goes on.
TEST(Client5, APublishOverTheLargestBodyIsRefusedUnsent) {
  ScriptBroker broker(acceptWith(support::connack5()));
  Client client(v5(broker));
  const auto bg = base::Context::background();
  ASSERT_TRUE(client.connect(bg, {}));

  // 2 + 1 + 2 + 1 + 268435450: 268435456 bytes of body.
  const auto over =
      client.publishQos1(bg.withTimeout(10s), "t", std::string(kMaxRemainingLength - 5, 'x'), false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "mqtt publish of 268435450 payload bytes exceeds the 268435455 bytes an MQTT 5 packet can carry "
            "with a topic of 1 byte");

  const auto next = client.publishQos1(bg.withTimeout(10s), "t", "on", false);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(broker.received().size(), 2U);  // CONNECT and the second message
}

TEST(Client5, SubscribeReturnsTheSubackReasonCode) {
  for (const std::uint8_t code : {std::uint8_t{0x00}, std::uint8_t{0x87}}) {
    SCOPED_TRACE(static_cast<int>(code));
    ScriptBroker broker(acceptWith(support::connack5(), {support::suback5(1, code)}));
    Client client(v5(broker));
    ASSERT_TRUE(client.connect(base::Context::background(), {}));
    const auto got = client.subscribe(base::Context::background().withTimeout(10s), "homeassistant/status");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, code);
    EXPECT_EQ(subackRefused(*got), code == 0x87);
    // The SUBSCRIBE as sent: identifier, no properties, filter, QoS 0.
    ASSERT_TRUE(broker.waitReceived(2));
    EXPECT_EQ(broker.received()[1],
              support::frame(0x82, cat({{0x00, 0x01, 0x00}, str("homeassistant/status"), {0x00}})));
  }
}

// A message from the broker carries properties between its identifier and
// its payload: they are read past, and the payload handed on is the
// message's own. A Topic Alias, which this client never allows, fails the
// read.
TEST(Client5, MessagesWithPropertiesAreHandedOnWithoutThem) {
  struct Case {
    const char* name;
    Bytes message;                // sent before the PUBACK of the client's publish
    std::optional<Message> want;  // nullopt: the publish fails with `error`
    std::string error;
    std::optional<Bytes> puback;  // what the client acknowledges the message with
  };
  const Case cases[] = {
      {"QoS 1 with a User Property and a Content Type",
       support::frame(0x32, cat({str("cams/porch"),
                                 {0x12, 0x34},
                                 properties({support::userProperty("source", "nvr"),
                                             support::stringProperty(0x03, "text/plain")}),
                                 {'o', 'n'}})),
       Message{.topic = "cams/porch", .payload = "on", .retain = false}, "", Bytes{0x40, 0x02, 0x12, 0x34}},
      {"retained QoS 0 with a Message Expiry Interval",
       support::frame(
           0x31, cat({str("ha/status"), properties({support::fourByteProperty(0x02, 3600)}), {'u', 'p'}})),
       Message{.topic = "ha/status", .payload = "up", .retain = true}, "", std::nullopt},
      {"Topic Alias",
       support::frame(0x30, cat({str("ha/status"),
                                 properties({support::twoByteProperty(support::kTopicAlias, 1)}),
                                 {'u', 'p'}})),
       std::nullopt, "mqtt PUBLISH malformed: a Topic Alias, which this client does not allow", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBroker broker(acceptWith(support::connack5(), {c.message, support::puback5(1)}));
    std::vector<Message> got;
    Client client(v5(broker), [&](Message m) { got.push_back(std::move(m)); });
    const auto bg = base::Context::background();
    ASSERT_TRUE(client.connect(bg, {}));
    const auto published = client.publishQos1(bg.withTimeout(10s), "cams/porch/cmd", "x", false);
    if (!c.want) {
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error().message(), c.error);
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_TRUE(published) << published.error().message();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].topic, c.want->topic);
    EXPECT_EQ(got[0].payload, c.want->payload);
    EXPECT_EQ(got[0].retain, c.want->retain);
    if (c.puback) {
      ASSERT_TRUE(broker.waitReceived(3));
      EXPECT_EQ(broker.received()[2], *c.puback);
    }
  }
}

// The client announces the largest packet it reads whole: a message of
// exactly that size arrives in full; a broker that sends a larger one anyway
// has it read past and dropped, and the connection goes on.
TEST(Client5, AMessageAtTheAnnouncedMaximumPacketSizeArrivesWhole) {
  const std::size_t limit = maximumPacketSizeRead();
  // A body from 16384 to 2097151 bytes takes three bytes of length.
  const auto message = [](std::size_t packetSize, char fill) {
    const std::size_t body = packetSize - 1 - 3;
    EXPECT_GE(body, 16384U);
    EXPECT_LT(body, 2097152U);
    // Topic "big", no properties.
    return support::frame(
        0x30, cat({str("big"), {0x00}, Bytes(body - 2 - 3 - 1, static_cast<std::uint8_t>(fill))}));
  };
  const Bytes atLimit = message(limit, 'a');
  const Bytes overLimit = message(limit + 1, 'b');
  ASSERT_EQ(atLimit.size(), limit);
  ASSERT_EQ(overLimit.size(), limit + 1);

  ScriptBroker broker(acceptWith(
      support::connack5(), {atLimit, overLimit, support::frame(0x30, cat({str("small"), {0x00}, {'o', 'k'}})),
                            support::puback5(1)}));
  std::vector<Message> got;
  Client client(v5(broker), [&](Message m) { got.push_back(std::move(m)); });
  const auto bg = base::Context::background();
  ASSERT_TRUE(client.connect(bg, {}));
  const auto published = client.publishQos1(bg.withTimeout(10s), "t", "x", false);
  ASSERT_TRUE(published) << published.error().message();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].topic, "big");
  EXPECT_EQ(got[0].payload, std::string(limit - 4 - 6, 'a'));
  EXPECT_EQ(got[1].topic, "small");
  EXPECT_EQ(got[1].payload, "ok");
}

}  // namespace
}  // namespace mqtt
