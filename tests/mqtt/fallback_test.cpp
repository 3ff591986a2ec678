// Version 5 first, 3.1.1 for a broker that shows it does not speak 5: the
// three answers that show it, the address kept in 3.1.1 by every later
// client of the process, and what is never a reason to fall back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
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

// The protocol level of a CONNECT as the client wrote it (a remaining
// length of one byte: the tests' CONNECTs are short).
std::uint8_t levelOf(const Bytes& connect) { return connect.at(8); }

// The levels of every CONNECT the broker read, in order.
std::vector<std::uint8_t> connectLevels(const ScriptBroker& broker) {
  std::vector<std::uint8_t> levels;
  for (const Bytes& p : broker.received()) {
    if (p[0] == 0x10) levels.push_back(levelOf(p));
  }
  return levels;
}

// A broker that speaks 3.1.1 alone and meets a level 5 CONNECT with `v5`
// (and then closes the connection), as brokers without 5 do.
ScriptBroker::Script only311(const std::optional<Bytes>& v5) {
  return [v5](BrokerPeer& peer) {
    const auto connect = peer.readPacket();
    if (!connect) return;
    if (levelOf(*connect) == 5) {
      if (v5) peer.write(*v5);
      peer.close();
      return;
    }
    peer.write(support::connackAccepted());
    support::answerUntilClosed(peer, support::MqttVersion::k311);
  };
}

ClientConfig fallbackTo(const ScriptBroker& broker, base::Logger* log,
                        std::shared_ptr<LegacyBrokers> legacy) {
  return ClientConfig{.version = Version::kV5,
                      .fallback = true,
                      .legacy = std::move(legacy),
                      .addr = broker.addr(),
                      .logger = log};
}

std::vector<std::string> records(const support::LogSink& sink) {
  std::vector<std::string> out;
  for (const auto& line : sink.lines()) out.push_back(line.substr(line.find(" level=") + 1));
  return out;
}

base::Context shortly() { return base::Context::background().withTimeout(10s); }

TEST(Fallback, EachAnswerWithout5LeadsTo311AtOnceAndForTheRestOfTheProcess) {
  struct Case {
    const char* name;
    std::optional<Bytes> v5;  // nullopt: the connection closed with no CONNACK
    const char* answer;
  };
  const Case cases[] = {
      {"a 3.1.1 CONNACK with code 1", Bytes{0x20, 0x02, 0x00, 0x01},
       "a 3.1.1 CONNACK with code 1 (unacceptable protocol version)"},
      {"a CONNACK with 0x84", support::connack5(0x84), "a CONNACK with 0x84 (Unsupported Protocol Version)"},
      {"closed with no CONNACK", std::nullopt, "the connection closed after CONNECT with no CONNACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBroker broker(only311(c.v5));
    support::LogSink sink;
    base::Logger log(sink.fd(), base::Level::kInfo);
    const auto legacy = std::make_shared<LegacyBrokers>();

    // Each client stands for one broker session of the process.
    for (int session = 1; session <= 3; ++session) {
      SCOPED_TRACE(session);
      Client client(fallbackTo(broker, &log, legacy));
      const auto connected = client.connect(shortly(), {.topic = "cam/status", .payload = "offline"});
      ASSERT_TRUE(connected) << connected.error().message();
      EXPECT_EQ(client.version(), Version::kV311);
      const auto published = client.publishQos1(shortly(), "cam/detections", "{}", false);
      EXPECT_TRUE(published) << published.error().message();
      (void)client.close();
    }
    // One CONNECT of level 5, once; every other in 3.1.1.
    EXPECT_EQ(connectLevels(broker), (std::vector<std::uint8_t>{5, 4, 4, 4}));
    EXPECT_EQ(records(sink), std::vector<std::string>{"level=INFO msg=\"mqtt falls back to 3.1.1\" addr=" +
                                                      broker.addr() + " answer=\"" + c.answer +
                                                      "\" note=\"over MQTT 3.1.1 the broker cannot say that "
                                                      "it refuses a message: such a message is lost in "
                                                      "silence\""});
  }
}

// A pinned version is the user's word: it is never changed, and a broker
// that does not speak it is named as such.
TEST(Fallback, APinnedVersionIsNeverChanged) {
  ScriptBroker without5(only311(Bytes{0x20, 0x02, 0x00, 0x01}));
  Client pinned5(ClientConfig{.version = Version::kV5, .addr = without5.addr()});
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto got = pinned5.connect(shortly(), {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(base::ErrorKind::kUnsupportedVersion)) << got.error().message();
  }
  EXPECT_EQ(connectLevels(without5), (std::vector<std::uint8_t>{5, 5}));

  // A version 5 broker that refuses 3.1.1 (code 1 to a level 4 CONNECT).
  ScriptBroker only5([](BrokerPeer& peer) {
    if (peer.readPacket()) peer.write({0x20, 0x02, 0x00, 0x01});
  });
  Client pinned311(ClientConfig{.version = Version::kV311, .fallback = true, .addr = only5.addr()});
  const auto got = pinned311.connect(shortly(), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrorKind::kUnsupportedVersion)) << got.error().message();
  EXPECT_EQ(connectLevels(only5), std::vector<std::uint8_t>{4});
}

// Only an answer that shows the broker does not speak 5 is a reason to fall
// back: a refusal, or a broker that cannot serve now, is the broker's word
// in 5, which it would repeat in 3.1.1 or hide there.
TEST(Fallback, OtherAnswersAreNoReasonToFallBack) {
  struct Case {
    const char* name;
    Bytes connack;
  };
  const Case cases[] = {
      {"bad user name or password", support::connack5(0x86)},
      {"not authorized", support::connack5(0x87)},
      {"server unavailable", support::connack5(0x88)},
      {"a 3.1.1 CONNACK with code 5", {0x20, 0x02, 0x00, 0x05}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBroker broker([&c](BrokerPeer& peer) {
      if (peer.readPacket()) peer.write(c.connack);
    });
    support::LogSink sink;
    base::Logger log(sink.fd(), base::Level::kInfo);
    Client client(fallbackTo(broker, &log, nullptr));
    const auto got = client.connect(shortly(), {});
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().is(base::ErrorKind::kUnsupportedVersion)) << got.error().message();
    EXPECT_EQ(connectLevels(broker), std::vector<std::uint8_t>{5});
    EXPECT_TRUE(records(sink).empty()) << sink.text();
  }
}

// When 3.1.1 fails too, the line says both: what 5 met, then what 3.1.1 did.
TEST(Fallback, WhenBothVersionsFailTheLineGivesBoth) {
  struct Case {
    const char* name;
    ScriptBroker::Script script;
    std::string error;
    bool remembered;  // the broker answered 3.1.1, so the address is kept
  };
  const Case cases[] = {
      {"both hang up",
       [](BrokerPeer& peer) {
         if (peer.readPacket()) peer.close();
       },
       "mqtt connack: EOF; asked again in MQTT 3.1.1: mqtt connack: EOF (the broker's port may expect TLS: "
       "check MQTT_TLS)",
       false},
      {"3.1.1 refuses the credentials",
       [](BrokerPeer& peer) {
         const auto connect = peer.readPacket();
         if (connect && levelOf(*connect) == 4) peer.write({0x20, 0x02, 0x00, 0x04});
         peer.close();
       },
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBroker broker(c.script);
    const auto legacy = std::make_shared<LegacyBrokers>();
    Client client(fallbackTo(broker, nullptr, legacy));
    const auto got = client.connect(shortly(), {});
    ASSERT_FALSE(got);
    const std::string& text = got.error().message();
    if (!c.error.empty()) {
      EXPECT_EQ(text, c.error);
    } else {
      EXPECT_TRUE(
          text.starts_with("mqtt connack: EOF; asked again in MQTT 3.1.1: mqtt connack refused with code 4"))
          << text;
    }
    EXPECT_EQ(connectLevels(broker), (std::vector<std::uint8_t>{5, 4}));
    EXPECT_EQ(legacy->has(broker.addr()), c.remembered);
  }
}

}  // namespace
}  // namespace mqtt
