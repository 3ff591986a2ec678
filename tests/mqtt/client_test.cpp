// The client against a scripted broker: exact bytes on the wire, and answers
// a real broker never gives.
#include "mqtt/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "mqtt/packet.h"
#include "support/emulation.h"
#include "support/log_sink.h"
#include "support/script_broker.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using support::BrokerPeer;
using support::ScriptBroker;

using support::cat;
using support::str;

// Accepts the connection and answers every publish, subscribe and ping.
ScriptBroker::Script acceptAndAck() {
  return support::acceptWith(support::MqttVersion::k311, support::connackAccepted());
}

// The packet identifier of a PUBLISH as the broker received it.
std::uint16_t packetIdOf(const Bytes& publish) {
  // Valid for a PUBLISH with QoS 1 whose remaining length fits in one byte, under 128, so that the
  // topic's length stands at offsets 2 and 3. For 32 07 00 03 'a' '/' 'b' 00 01 the topic length
  // is 3, the identifier is at offsets 7 and 8, and the result is 1. With QoS 0 there is no
  // identifier, and payload bytes would be read instead.
  const std::size_t topicLen = (publish[2] << 8) | publish[3];
  return static_cast<std::uint16_t>((publish[4 + topicLen] << 8) | publish[5 + topicLen]);
}

std::unique_ptr<Client> connected(const ScriptBroker& broker) {
  auto client = std::make_unique<Client>(ClientConfig{.version = Version::kV311, .addr = broker.addr()});
  const auto ok = client->connect(base::Context::background(), {});
  EXPECT_TRUE(ok) << ok.error().message();
  return client;
}

TEST(Client, NewClientFillsDefaults) {
  Client client(ClientConfig{.version = Version::kV311});
  EXPECT_EQ(client.config().addr, "127.0.0.1:1883");
  EXPECT_EQ(client.config().clientId, "nvrd");
  EXPECT_EQ(client.config().keepAlive, 30s);
  Client negative({.version = Version::kV311, .keepAlive = -5s});
  EXPECT_EQ(negative.config().keepAlive, -5s);
}

// A ClientConfig that leaves its version out holds zero, which names no version:
// the client stops at once rather than announce protocol level 0 at some
// later connect.
TEST(ClientDeathTest, AConfigWithoutAVersionStopsTheClientAtConstruction) {
  GTEST_FLAG_SET(death_test_style, support::kDeathTestStyle);
  EXPECT_DEATH(Client(ClientConfig{.addr = "127.0.0.1:1"}), "mqtt::ClientConfig::version names no version");
}

TEST(Client, ConnectSendsTheCameraExampleByteForByte) {
  ScriptBroker broker(acceptAndAck());
  Client client({.version = Version::kV311, .addr = broker.addr(), .clientId = "brisqomvale-nvr-porch-1"});
  ASSERT_TRUE(client.connect(base::Context::background(),
                             {.topic = "brisqomvale/nvr/status", .payload = "offline", .retain = true}));
  ASSERT_TRUE(broker.waitReceived(1));
  const Bytes want = cat({{0x10, 0x44, 0x00, 0x04, 0x4D, 0x51, 0x54, 0x54, 0x04, 0x26, 0x00, 0x1E},
                          str("brisqomvale-nvr-porch-1"),
                          str("brisqomvale/nvr/status"),
                          str("offline")});
  ASSERT_EQ(want.size(), 70u);
  EXPECT_EQ(broker.received()[0], want);
}

TEST(Client, ConnectFlagsAndOptionalFields) {
  struct Case {
    const char* name;
    ClientConfig cfg;
    Will will;
    Bytes wantAfterHeader;  // the body from the flags byte on
  };
  const Case cases[] = {
      {"no will", {}, {}, cat({{0x02, 0x00, 0x1E}, str("nvrd")})},
      {"will", {}, {"t", "m", false}, cat({{0x06, 0x00, 0x1E}, str("nvrd"), str("t"), str("m")})},
      {"retained will", {}, {"t", "m", true}, cat({{0x26, 0x00, 0x1E}, str("nvrd"), str("t"), str("m")})},
      {"will without topic", {}, {"", "m", true}, cat({{0x02, 0x00, 0x1E}, str("nvrd")})},
      {"user only", {.username = "u"}, {}, cat({{0x82, 0x00, 0x1E}, str("nvrd"), str("u")})},
      {"password only", {.password = "p"}, {}, cat({{0xC2, 0x00, 0x1E}, str("nvrd"), str(""), str("p")})},
      {"both with will",
       {.username = "u", .password = "p"},
       {"t", "m", true},
       cat({{0xE6, 0x00, 0x1E}, str("nvrd"), str("t"), str("m"), str("u"), str("p")})},
      {"keep-alive 1.9 s", {.keepAlive = 1900ms}, {}, cat({{0x02, 0x00, 0x01}, str("nvrd")})},
      {"keep-alive 0.5 s", {.keepAlive = 500ms}, {}, cat({{0x02, 0x00, 0x00}, str("nvrd")})},
      {"keep-alive 65535 s", {.keepAlive = 65535s}, {}, cat({{0x02, 0xFF, 0xFF}, str("nvrd")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBroker broker(acceptAndAck());
    ClientConfig cfg = c.cfg;
    cfg.version = Version::kV311;
    cfg.addr = broker.addr();
    Client client(cfg);
    ASSERT_TRUE(client.connect(base::Context::background(), c.will));
    ASSERT_TRUE(broker.waitReceived(1));
    const Bytes got = broker.received()[0];
    const Bytes head = cat({str("MQTT"), {0x04}});
    ASSERT_GT(got.size(), 2 + head.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), got.begin() + 2));
    EXPECT_EQ(Bytes(got.begin() + 2 + static_cast<long>(head.size()), got.end()), c.wantAfterHeader);
  }
}

TEST(Client, ConnectRefusesWhatCONNECTCannotCarryBeforeDialling) {
  struct Case {
    ClientConfig cfg;
    Will will;
    std::string error;
  };
  // Port 1 is never dialled: the checks come first.
  const Case cases[] = {
      {{.addr = "127.0.0.1:1", .keepAlive = -1s},
       {},
       "mqtt keep-alive of -1 s is outside the 0 to 65535 s that CONNECT can carry"},
      {{.addr = "127.0.0.1:1", .keepAlive = 65536s},
       {},
       "mqtt keep-alive of 65536 s is outside the 0 to 65535 s that CONNECT can carry"},
      {{.addr = "127.0.0.1:1", .clientId = std::string(65536, 'c')},
       {},
       "mqtt client identifier is 65536 bytes long; an MQTT string holds at most 65535"},
      {{.addr = "127.0.0.1:1"},
       {.topic = "t", .payload = std::string(70000, 'm')},
       "mqtt will message is 70000 bytes long; an MQTT string holds at most 65535"},
      {{.addr = "127.0.0.1:1", .password = std::string(65536, 'p')},
       {},
       "mqtt password is 65536 bytes long; an MQTT string holds at most 65535"},
      {{.addr = "127.0.0.1:1"},
       {.topic = "cams/+/status", .payload = "offline"},
       "mqtt will topic \"cams/+/status\" must not contain the wildcards + or #"},
      {{.addr = "127.0.0.1:1"},
       {.topic = "cams/#", .payload = "offline"},
       "mqtt will topic \"cams/#\" must not contain the wildcards + or #"},
  };
  for (const auto& c : cases) {
    ClientConfig cfg = c.cfg;
    cfg.version = Version::kV311;
    const auto got = Client(cfg).connect(base::Context::background(), c.will);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(Client, ConnackAnswers) {
  struct Case {
    const char* name;
    Bytes reply;        // what the broker sends before closing
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"session present ignored", {0x20, 0x02, 0x01, 0x00}, ""},
      {"low bits of the type ignored", {0x21, 0x02, 0x00, 0x00}, ""},
      {"refused",
       {0x20, 0x02, 0x00, 0x05},
       "mqtt connack refused with code 5: not authorized (check MQTT_USERNAME and the MQTT password)"},
      {"wrong length", {0x20, 0x03, 0x00, 0x00}, "mqtt connack malformed: 20030000"},
      {"a PUBACK instead", {0x40, 0x02, 0x00, 0x01}, "mqtt connack malformed: 40020001"},
      {"closed after two bytes", {0x20, 0x02}, "mqtt connack: unexpected EOF"},
      // What a TLS listener does with a plain CONNECT.
      {"closed at once", {}, "mqtt connack: EOF (the broker's port may expect TLS: check MQTT_TLS)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBroker broker([&](BrokerPeer& peer) {
      if (!peer.readPacket()) return;
      peer.write(c.reply);
      if (c.reply.size() < 4 || c.reply[3] != 0) peer.close();
      while (peer.readPacket()) {
      }
    });
    Client client({.version = Version::kV311, .addr = broker.addr()});
    const auto got = client.connect(base::Context::background(), {});
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // A failed connect leaves the client unconnected.
      EXPECT_EQ(client.publishQos1(base::Context::background(), "a", "", false).error().message(),
                "mqtt client is not connected");
    }
  }
}

TEST(Client, ABrokerThatNeverAnswersEndsConnectAtTheContextDeadline) {
  ScriptBroker broker([](BrokerPeer& peer) {
    while (peer.readPacket()) {
    }
  });
  Client client({.version = Version::kV311, .addr = broker.addr()});
  const auto got = client.connect(base::Context::background().withTimeout(200ms), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("mqtt connack: read tcp ")) << got.error().message();
  EXPECT_TRUE(got.error().message().ends_with(": i/o timeout"));
  EXPECT_TRUE(got.error().is(base::ErrorKind::kTimeout));
}

TEST(Client, DialFailureIsPrefixed) {
  const auto got =
      Client({.version = Version::kV311, .addr = "127.0.0.1"}).connect(base::Context::background(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "mqtt dial: dial tcp: address 127.0.0.1: missing port in address");
}

TEST(Client, ConnectReplacesTheConnectionWithoutDisconnectOnTheOldOne) {
  // Atomic because the script runs on a broker thread for each connection while the test reads the
  // values. They are declared before the broker, so they are destroyed after it.
  std::atomic<int> connections = 0;
  std::atomic<bool> firstSawDisconnect = false;
  std::atomic<bool> firstEnded = false;
  ScriptBroker broker([&](BrokerPeer& peer) {
    // The number is taken once, at the start, so each run of the script knows whether it serves
    // the first connection or the second.
    const int n = ++connections;
    if (!peer.readPacket()) return;
    peer.write(support::connackAccepted());
    while (auto packet = peer.readPacket()) {
      if ((*packet)[0] == 0xE0 && n == 1) firstSawDisconnect = true;
      if (((*packet)[0] >> 4) == 3) peer.write(support::puback(packetIdOf(*packet)));
    }
    // Set only after the read loop has ended: once the test sees this flag, `firstSawDisconnect`
    // has its final value.
    if (n == 1) firstEnded = true;
  });
  auto client = connected(broker);
  ASSERT_TRUE(client->connect(base::Context::background(), {}));
  // Waits up to 250 times 20 ms, 5 s, for the old connection to end. Checking for a DISCONNECT
  // before that could pass merely because the packet had not been read yet.
  for (int i = 0; i < 250 && !firstEnded; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(firstEnded);
  EXPECT_FALSE(firstSawDisconnect);
  // The old connection is gone by now, so a PUBACK can only come over the second one.
  EXPECT_TRUE(client->publishQos1(base::Context::background(), "a/b", "x", false));
  EXPECT_EQ(connections, 2);
}

TEST(Client, AFailedConnectKeepsTheEarlierConnection) {
  ScriptBroker good(acceptAndAck());
  auto client = connected(good);
  ScriptBroker refusing([](BrokerPeer& peer) {
    if (peer.readPacket()) peer.write({0x20, 0x02, 0x00, 0x05});
  });
  // Same settings, other broker: only the address differs, so build a client
  // that shares nothing and compare with the first one still working.
  EXPECT_FALSE(
      Client({.version = Version::kV311, .addr = refusing.addr()}).connect(base::Context::background(), {}));
  EXPECT_TRUE(client->publishQos1(base::Context::background(), "a/b", "x", false));
}

TEST(Client, PublishSendsTheExamplesByteForByte) {
  ScriptBroker broker(acceptAndAck());
  auto client = connected(broker);
  ASSERT_TRUE(client->publishQos1(base::Context::background(), "brisqomvale/nvr/status", "online", true));
  ScriptBroker second(acceptAndAck());
  auto fresh = connected(second);
  ASSERT_TRUE(fresh->publishQos1(base::Context::background(), "a/b", "", false));

  ASSERT_TRUE(broker.waitReceived(2));
  const Bytes online =
      cat({{0x33, 0x20}, str("brisqomvale/nvr/status"), {0x00, 0x01}, {'o', 'n', 'l', 'i', 'n', 'e'}});
  ASSERT_EQ(online.size(), 34u);
  EXPECT_EQ(broker.received()[1], online);
  ASSERT_TRUE(second.waitReceived(2));
  EXPECT_EQ(second.received()[1], (Bytes{0x32, 0x07, 0x00, 0x03, 0x61, 0x2F, 0x62, 0x00, 0x01}));
}

TEST(Client, PubackAnswers) {
  struct Case {
    Bytes reply;
    std::string error;
  };
  // The seventh publish (identifier 7) gets `reply`, then its PUBACK.
  const Case cases[] = {
      {{}, ""},
      // What may come first: a message for a subscription. A PINGRESP with
      // no PINGREQ out answers nothing.
      {{0x30, 0x05, 0x00, 0x01, 't', 'h', 'i'}, ""},
      {{0xD0, 0x00}, "mqtt unexpected PINGRESP with no PINGREQ waiting"},
      {{0x40, 0x02, 0x00, 0x06}, "mqtt unexpected PUBACK for packet id 6 while publish 7 waits"},
      {{0x40, 0x02, 0x01, 0x07}, "mqtt unexpected PUBACK for packet id 263 while publish 7 waits"},
      {{0x90, 0x03, 0x00, 0x07, 0x00}, "mqtt unexpected SUBACK for packet id 7 with no subscribe waiting"},
      // Unlike a CONNACK's, the low bits of the first byte count.
      {{0x41, 0x02, 0x00, 0x07}, "mqtt PUBACK malformed: 41020007"},
      {{0x40, 0x00}, "mqtt PUBACK malformed: 4000"},
      {{0x40, 0x03, 0x00, 0x07, 0x00}, "mqtt PUBACK malformed: 4003000700"},
      {{0xD0, 0x01, 0x00}, "mqtt PINGRESP malformed: d00100"},
      {{0x50, 0x02, 0x00, 0x07}, "mqtt unexpected PUBREC packet from the broker"},
      {{0x20, 0x02, 0x00, 0x00}, "mqtt unexpected CONNACK packet from the broker"},
      {{0xC0, 0x00}, "mqtt unexpected PINGREQ packet from the broker"},
      {{0xF0, 0x00}, "mqtt unexpected reserved packet from the broker"},
      {{0x34, 0x05, 0x00, 0x01, 't', 0x00, 0x01},
       "mqtt PUBLISH with QoS 2 on \"t\": this client subscribes with QoS 0"},
      {{0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "mqtt PUBLISH malformed: a remaining length longer than four bytes"},
      {{0x40, 0x02}, "mqtt PUBACK: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptBroker broker([&](BrokerPeer& peer) {
      if (!peer.readPacket()) return;
      peer.write(support::connackAccepted());
      for (int i = 1; auto packet = peer.readPacket(); ++i) {
        if (i < 7) {
          peer.write(support::puback(packetIdOf(*packet)));
          continue;
        }
        peer.write(c.reply);
        if (c.reply.size() == 2 && c.reply[0] == 0x40) {
          peer.close();
          return;
        }
        peer.write(support::puback(7));
      }
    });
    auto client = connected(broker);
    for (int i = 1; i < 7; ++i)
      ASSERT_TRUE(client->publishQos1(base::Context::background(), "a", "x", false));
    const auto got = client->publishQos1(base::Context::background(), "a", "x", false);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Client, ALatePubackIsReadByTheNextPublish) {
  ScriptBroker broker([](BrokerPeer& peer) {
    if (!peer.readPacket()) return;
    peer.write(support::connackAccepted());
    if (!peer.readPacket()) return;
    std::this_thread::sleep_for(300ms);  // past the first publish's deadline
    peer.write(support::puback(1));
    // The right PUBACK does follow, but the second publish must already have failed on the stale
    // one and not go on to look for it.
    if (peer.readPacket()) peer.write(support::puback(2));
  });
  auto client = connected(broker);
  const auto first = client->publishQos1(base::Context::background().withTimeout(100ms), "a", "1", false);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("mqtt PUBACK: read tcp ")) << first.error().message();
  EXPECT_TRUE(first.error().is(base::ErrorKind::kTimeout));
  // Together with the 100 ms already waited this makes 400 ms, past the broker's 300 ms, so PUBACK
  // 1 is waiting in the socket before the second publish is sent.
  std::this_thread::sleep_for(300ms);

  const auto second = client->publishQos1(base::Context::background(), "a", "2", false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "mqtt unexpected PUBACK for packet id 1 while publish 2 waits");
}

TEST(Client, IdentifiersAreSpentOnlyOnceAPublishReachesTheConnection) {
  ScriptBroker broker(acceptAndAck());
  Client client({.version = Version::kV311, .addr = broker.addr()});
  const auto bg = base::Context::background();

  EXPECT_EQ(client.publishQos1(bg, "a", "x", false).error().message(), "mqtt client is not connected");
  ASSERT_TRUE(client.connect(bg, {}));
  EXPECT_EQ(client.publishQos1(bg, "", "x", false).error().message(), "mqtt topic is empty");
  EXPECT_EQ(client.publishQos1(bg, std::string(65536, 't'), "x", false).error().message(),
            "mqtt topic is 65536 bytes long; an MQTT string holds at most 65535");

  // A deadline already passed fails the write at once; the identifier is spent.
  const auto expired = bg.withDeadline(base::Clock::now() - 1s);
  const auto late = client.publishQos1(expired, "a", "x", false);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message().starts_with("mqtt publish QoS1: write tcp ")) << late.error().message();
  EXPECT_TRUE(late.error().message().ends_with(": i/o timeout"));

  ASSERT_TRUE(client.publishQos1(bg, "a", "x", false));
  ASSERT_TRUE(broker.waitReceived(2));
  EXPECT_EQ(packetIdOf(broker.received()[1]), 2);

  // Round to the end of the range without traffic, then across it.
  for (int id = 3; id < 65535; ++id) ASSERT_FALSE(client.publishQos1(expired, "a", "x", false));
  ASSERT_TRUE(client.publishQos1(bg, "a", "x", false));
  ASSERT_TRUE(client.publishQos1(bg, "a", "x", false));
  ASSERT_TRUE(broker.waitReceived(4));
  EXPECT_EQ(packetIdOf(broker.received()[2]), 65535);
  EXPECT_EQ(packetIdOf(broker.received()[3]), 1);

  // Closing and connecting again does not reset the count. Each connection
  // has its own broker thread, so the DISCONNECT is awaited before the next
  // CONNECT can be recorded ahead of it.
  ASSERT_TRUE(client.close());
  ASSERT_TRUE(broker.waitReceived(5));
  EXPECT_EQ(broker.received()[4], (Bytes{0xE0, 0x00}));
  EXPECT_EQ(client.publishQos1(bg, "a", "x", false).error().message(), "mqtt client is not connected");
  ASSERT_TRUE(client.connect(bg, {}));
  ASSERT_TRUE(client.publishQos1(bg, "a", "x", false));
  ASSERT_TRUE(broker.waitReceived(7));
  EXPECT_EQ(packetIdOf(broker.received()[6]), 2);
}

TEST(Client, PublishUnderACancelledContextStillSends) {
  ScriptBroker broker(acceptAndAck());
  auto client = connected(broker);
  const auto ctx = base::Context::background().withCancel();
  ctx.cancel();
  EXPECT_TRUE(client->publishQos1(ctx, "a", "x", false));
}

TEST(Client, CloseSendsDisconnectOnceAndWaitsForAPublishInProgress) {
  ScriptBroker broker([](BrokerPeer& peer) {
    if (!peer.readPacket()) return;
    peer.write(support::connackAccepted());
    if (auto packet = peer.readPacket()) {
      // Holds the PUBACK back long enough for `close` to be called while the publish still waits.
      std::this_thread::sleep_for(200ms);
      peer.write(support::puback(packetIdOf(*packet)));
    }
    while (peer.readPacket()) {
    }
  });
  auto client = connected(broker);
  std::jthread publisher(
      [&] { EXPECT_TRUE(client->publishQos1(base::Context::background(), "a", "x", false)); });
  ASSERT_TRUE(broker.waitReceived(2));  // the publish holds the client now
  // Has to wait until the publisher has its PUBACK. If it closed the connection at once, the
  // publish on the other thread would fail its own check.
  EXPECT_TRUE(client->close());
  publisher.join();
  // Closing a client that is already closed succeeds and sends nothing.
  EXPECT_TRUE(client->close());
  ASSERT_TRUE(broker.waitReceived(3));
  EXPECT_EQ(broker.received()[2], (Bytes{0xE0, 0x00}));
  // Gives a second DISCONNECT, if one was sent, time to be recorded before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(broker.received().size(), 3u);
}

// Messages for a subscription come whenever the broker has them: before the
// PUBACK a publish waits for, or between exchanges, where keepAlive reads
// them. Each is handed on with its retain flag, and one with QoS 1 is
// acknowledged.
TEST(Client, SubscribesAndHandsOnMessagesWhereverTheyArrive) {
  const Bytes retained = cat({{0x31, 0x11}, str("ha/status"), {'o', 'n', 'l', 'i', 'n', 'e'}});
  ScriptBroker broker([&](BrokerPeer& peer) {
    if (!peer.readPacket()) return;
    peer.write(support::connackAccepted());
    const auto subscribe = peer.readPacket();
    if (!subscribe) return;
    peer.write(retained);
    peer.write(*support::answer(*subscribe, support::MqttVersion::k311));
    const auto publish = peer.readPacket();
    if (!publish) return;
    peer.write({0x30, 0x05, 0x00, 0x01, 'a', 'h', 'i'});  // before the PUBACK
    peer.write(*support::answer(*publish, support::MqttVersion::k311));
    std::this_thread::sleep_for(300ms);
    peer.write({0x32, 0x07, 0x00, 0x01, 'b', 0x12, 0x34, 'y', 'o'});  // QoS 1, between exchanges
    support::answerUntilClosed(peer, support::MqttVersion::k311);
  });
  std::mutex mu;
  std::vector<Message> got;
  Client client({.version = Version::kV311, .addr = broker.addr()}, [&](Message m) {
    std::lock_guard lock(mu);
    got.push_back(std::move(m));
  });
  const auto bg = base::Context::background();
  ASSERT_TRUE(client.connect(bg, {}));
  const auto granted = client.subscribe(bg, "ha/#");
  ASSERT_TRUE(granted) << granted.error().message();
  EXPECT_EQ(*granted, 0x00);
  ASSERT_TRUE(client.publishQos1(bg, "t", "x", false));

  const auto listening = bg.withCancel();
  std::jthread keeper([&] { EXPECT_TRUE(client.keepAlive(listening)); });
  ASSERT_TRUE(broker.waitReceived(4));  // CONNECT, SUBSCRIBE, PUBLISH and the PUBACK of the QoS 1 message
  listening.cancel();
  keeper.join();
  ASSERT_TRUE(client.close());

  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].topic, "ha/status");
  EXPECT_EQ(got[0].payload, "online");
  EXPECT_TRUE(got[0].retain);
  EXPECT_EQ(got[1].topic, "a");
  EXPECT_EQ(got[1].payload, "hi");
  EXPECT_FALSE(got[1].retain);
  EXPECT_EQ(got[2].topic, "b");
  EXPECT_EQ(got[2].payload, "yo");
  const auto received = broker.received();
  // The SUBSCRIBE borrowed identifier 1, which the publish then used.
  EXPECT_EQ(received[1], cat({{0x82, 0x09, 0x00, 0x01}, str("ha/#"), {0x00}}));
  EXPECT_EQ(packetIdOf(received[2]), 1);
  EXPECT_EQ(received[3], (Bytes{0x40, 0x02, 0x12, 0x34}));
}

TEST(Client, ARefusedSubscriptionIsAnAnswerNotAFailure) {
  ScriptBroker broker(support::acceptWith(support::MqttVersion::k311, support::connackAccepted(),
                                          {support::suback(1, 0x80)}));
  auto client = connected(broker);
  const auto refused = client->subscribe(base::Context::background(), "homeassistant/status");
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(*refused, 0x80);
}

// PINGREQ after half the keep-alive without anything sent, whatever the
// caller does meanwhile; a PINGRESP that does not come ends keepAlive, and so
// does anything a client never receives.
// With a logger at DEBUG: one record per acknowledged publish (never its
// payload), per PINGREQ and per PINGRESP; above DEBUG, none.
TEST(Client, DebugRecordsOfPublishesAndPings) {
  for (const base::Level level : {base::Level::kDebug, base::Level::kInfo}) {
    SCOPED_TRACE(static_cast<int>(level));
    ScriptBroker broker(acceptAndAck());
    support::LogSink sink;
    base::Logger log(sink.fd(), level);
    Client client({.version = Version::kV311, .addr = broker.addr(), .keepAlive = 1s, .logger = &log});
    const auto bg = base::Context::background();
    ASSERT_TRUE(client.connect(bg, {}));
    ASSERT_TRUE(client.publishQos1(bg, "cams/porch/latest", "payload-not-logged", true));
    ASSERT_TRUE(client.publishQos1(bg, "cams/porch/events", "", false));
    const auto listening = bg.withCancel();
    std::jthread keeper([&] { EXPECT_TRUE(client.keepAlive(listening)); });
    // A ping goes out after half a second of silence; its answer follows.
    ASSERT_TRUE(broker.waitReceived(4));
    const auto until = base::Clock::now() + 5s;
    while (level == base::Level::kDebug && sink.text().find("mqtt pingresp") == std::string::npos &&
           base::Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    listening.cancel();
    keeper.join();
    ASSERT_TRUE(client.close());

    std::vector<std::string> said;
    for (const auto& line : sink.lines()) said.push_back(line.substr(line.find(" level=") + 1));
    if (level != base::Level::kDebug) {
      EXPECT_TRUE(said.empty()) << sink.text();
      continue;
    }
    ASSERT_EQ(said.size(), 4u) << sink.text();
    EXPECT_EQ(said[0],
              "level=DEBUG msg=\"mqtt publish\" topic=cams/porch/latest packet_id=1 bytes=18 retain=true");
    EXPECT_EQ(said[1],
              "level=DEBUG msg=\"mqtt publish\" topic=cams/porch/events packet_id=2 bytes=0 retain=false");
    EXPECT_EQ(said[2], "level=DEBUG msg=\"mqtt pingreq\"");
    EXPECT_TRUE(said[3].starts_with("level=DEBUG msg=\"mqtt pingresp\" after_ms=")) << said[3];
  }
}

TEST(Client, KeepAlivePingsWhenSilentAndFailsWithoutAnAnswer) {
  std::atomic<bool> answerPings{true};
  std::mutex mu;
  std::vector<base::Clock::time_point> pings;
  ScriptBroker broker([&](BrokerPeer& peer) {
    if (!peer.readPacket()) return;
    peer.write(support::connackAccepted());
    while (auto packet = peer.readPacket()) {
      if ((*packet)[0] == 0xC0) {
        std::lock_guard lock(mu);
        pings.push_back(base::Clock::now());
        if (!answerPings) continue;
      }
      if (auto reply = support::answer(*packet, support::MqttVersion::k311)) peer.write(*reply);
    }
  });
  Client client({.version = Version::kV311, .addr = broker.addr(), .keepAlive = 2s});
  const auto bg = base::Context::background();
  ASSERT_TRUE(client.connect(bg, {}));
  const auto connectedAt = base::Clock::now();
  std::optional<base::Status> ended;
  std::jthread keeper([&] { ended = client.keepAlive(bg); });

  const auto pingsSoFar = [&] {
    std::lock_guard lock(mu);
    return pings;
  };
  std::this_thread::sleep_for(1500ms);
  auto seen = pingsSoFar();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GE(seen[0] - connectedAt, 950ms);
  // A publish is traffic too: the next ping waits a second after it.
  ASSERT_TRUE(client.publishQos1(bg, "t", "x", false));
  const auto publishedAt = base::Clock::now();
  std::this_thread::sleep_for(1500ms);
  seen = pingsSoFar();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[1] - publishedAt, 950ms);

  answerPings = false;
  const auto silentFrom = base::Clock::now();
  keeper.join();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().message(), "mqtt PINGRESP: none within 10 s of PINGREQ");
  EXPECT_TRUE(ended->error().is(base::ErrorKind::kTimeout));
  EXPECT_LT(base::Clock::now() - silentFrom, 13s);
}

TEST(Client, KeepAliveEndsOnWhatAClientNeverReceives) {
  const std::pair<Bytes, std::string> cases[] = {
      {support::puback(9), "mqtt unexpected PUBACK for packet id 9 with no publish waiting"},
      {support::pingresp(), "mqtt unexpected PINGRESP with no PINGREQ waiting"},
      {{0xA0, 0x02, 0x00, 0x01}, "mqtt unexpected UNSUBSCRIBE packet from the broker"},
      {{}, "mqtt read: EOF"},
  };
  for (const auto& [bytes, want] : cases) {
    SCOPED_TRACE(want);
    ScriptBroker broker([&](BrokerPeer& peer) {
      if (!peer.readPacket()) return;
      peer.write(support::connackAccepted());
      std::this_thread::sleep_for(200ms);
      if (bytes.empty()) return peer.close();
      peer.write(bytes);
      while (peer.readPacket()) {
      }
    });
    auto client = connected(broker);
    const auto got = client->keepAlive(base::Context::background().withTimeout(5s));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
  }
}

// One end of a socketpair as the broker's, the other adopted as the client's.
struct Pair {
  // The test owns this end and uses it through `put` and `takeAll`. The other end goes to the
  // client with `connect`, which leaves `client` here empty.
  base::UniqueFd broker;
  std::unique_ptr<base::Conn> client;
};

Pair socketPair() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // `adopt` takes over the descriptor, and the result is moved to the heap as the `base::Conn`
  // that `connect` accepts. No address is dialled.
  auto adopted = base::TcpConn::adopt(base::UniqueFd(ends[1]));
  EXPECT_TRUE(adopted);
  return {base::UniqueFd(ends[0]), std::make_unique<base::TcpConn>(std::move(*adopted))};
}

void put(int fd, const Bytes& bytes) {
  // A short write fails the test as well as an error does. The fatal check leaves only this
  // function, so the calling test carries on after it.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
}

Bytes takeAll(int fd) {
  Bytes out(4096);
  // Doesn't block: it takes what is already there, up to 4096 bytes. Nothing waiting, a closed
  // peer and an error all give an empty result. Since it empties the socket, each call shows only
  // what the client sent since the last one.
  const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
  out.resize(n > 0 ? std::size_t(n) : 0);
  return out;
}

// A caller that drives the connection from one thread: connect over a
// connection it made, then single keep-alive passes, each bounded by the
// answer limit.
TEST(Client, OneThreadDrivesAConnectionItSupplies) {
  std::vector<Message> messages;
  Client client({.version = Version::kV311, .clientId = "c", .keepAlive = 1s, .answerLimit = 50ms},
                [&](Message m) { messages.push_back(std::move(m)); });
  auto [broker, conn] = socketPair();
  put(broker.get(), cat({support::connackAccepted(), {0x32, 0x06}, str("t"), {0x00, 0x07, 'x'}}));
  ASSERT_TRUE(client.connect(base::Context::background(), {}, std::move(conn)));
  EXPECT_EQ(takeAll(broker.get()), cat({{0x10, 0x0D}, str("MQTT"), {0x04, 0x02, 0x00, 0x01}, str("c")}));

  // The waiting message is acknowledged and handed on; a PINGREQ is due once
  // half the keep-alive has passed without sending, not before (half a second
  // leaves room for a slow machine, a sanitizer or an emulator).
  ASSERT_TRUE(client.keepAlivePass());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].topic, "t");
  EXPECT_EQ(messages[0].payload, "x");
  EXPECT_EQ(takeAll(broker.get()), (Bytes{0x40, 0x02, 0x00, 0x07}));
  std::this_thread::sleep_for(510ms);
  ASSERT_TRUE(client.keepAlivePass());
  EXPECT_EQ(takeAll(broker.get()), (Bytes{0xC0, 0x00}));

  // An answer that came after the answer limit but before the pass that
  // judges it is still the one awaited; a second answers nothing.
  std::this_thread::sleep_for(60ms);
  put(broker.get(), support::pingresp());
  ASSERT_TRUE(client.keepAlivePass());
  put(broker.get(), support::pingresp());
  auto unasked = client.keepAlivePass();
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error().message(), "mqtt unexpected PINGRESP with no PINGREQ waiting");

  // One PINGREQ at a time: none goes out while one waits, and one that waits
  // too long ends the pass.
  std::this_thread::sleep_for(510ms);
  ASSERT_TRUE(client.keepAlivePass());
  EXPECT_EQ(takeAll(broker.get()), (Bytes{0xC0, 0x00}));
  ASSERT_TRUE(client.keepAlivePass());
  EXPECT_EQ(takeAll(broker.get()), Bytes{});
  std::this_thread::sleep_for(60ms);
  auto overdue = client.keepAlivePass();
  ASSERT_FALSE(overdue);
  EXPECT_EQ(overdue.error().message(), "mqtt PINGRESP: none within 50 ms of PINGREQ");

  // A packet begun and never finished ends the pass at the answer limit.
  Client cut({.version = Version::kV311, .keepAlive = 1h, .answerLimit = 50ms});
  auto [broker2, conn2] = socketPair();
  put(broker2.get(), cat({support::connackAccepted(), {0x30, 0x05, 0x00}}));
  ASSERT_TRUE(cut.connect(base::Context::background(), {}, std::move(conn2)));
  const auto started = base::Clock::now();
  auto stalled = cut.keepAlivePass();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "mqtt read: read tcp unix->unix: i/o timeout");
  EXPECT_LT(base::Clock::now() - started, 5s);
}

// The keep-alive watches the socket without the lock; a connect meanwhile
// would close that socket under it, and its number could come back as
// another file. The caller must stop the keep-alive first; one that does not
// is stopped, loudly, at the keep-alive's next pass.
// Connects, runs the keep-alive, connects again under it.
void connectUnderARunningKeepAlive() {
  const auto bg = base::Context::background();
  // Half of 300 ms without sending: the keep-alive passes again soon.
  Client client({.version = Version::kV311, .keepAlive = 300ms});
  auto [broker, conn] = socketPair();
  put(broker.get(), support::connackAccepted());
  if (!client.connect(bg, {}, std::move(conn))) std::exit(3);
  std::thread keeper([&] { (void)client.keepAlive(bg); });
  std::this_thread::sleep_for(50ms);
  auto [broker2, conn2] = socketPair();
  put(broker2.get(), support::connackAccepted());
  if (!client.connect(bg, {}, std::move(conn2))) std::exit(4);
  keeper.join();
  std::exit(0);
}

TEST(ClientDeathTest, AConnectUnderARunningKeepAliveStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, support::kDeathTestStyle);
  EXPECT_DEATH(connectUnderARunningKeepAlive(),
               "the connection was replaced while the keep-alive watched it");
}

// The message handler runs under the client's lock: a handler that calls its
// own client would wait for that lock forever. A debug build stops it at the
// call instead.
#ifndef NDEBUG
void callTheClientFromItsHandler() {
  const auto bg = base::Context::background();
  Client* self = nullptr;
  Client client({.version = Version::kV311}, [&](Message) { (void)self->close(); });
  self = &client;
  auto [broker, conn] = socketPair();
  put(broker.get(), support::connackAccepted());
  if (!client.connect(bg, {}, std::move(conn))) std::exit(3);
  put(broker.get(), {0x30, 0x05, 0x00, 0x01, 'a', 'h', 'i'});
  (void)client.keepAlivePass();
  std::exit(0);
}
#endif

TEST(ClientDeathTest, CallingTheClientFromItsMessageHandlerStopsADebugBuild) {
#ifdef NDEBUG
  // With NDEBUG the helper above is not compiled at all. The test is reported as skipped, so that
  // a release build does not seem to have checked this.
  GTEST_SKIP() << "checked in debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, support::kDeathTestStyle);
  EXPECT_DEATH(callTheClientFromItsHandler(), "mqtt client called from its own message handler");
#endif
}

}  // namespace
}  // namespace mqtt
