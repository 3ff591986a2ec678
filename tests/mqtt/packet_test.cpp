#include "mqtt/packet.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace mqtt {
namespace {

TEST(Framing, RemainingLengthBoundaries) {
  struct Case {
    std::size_t n;
    Bytes want;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {2097151, {0xFF, 0xFF, 0x7F}},
      {2097152, {0x80, 0x80, 0x80, 0x01}},
      {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const auto got = encodeRemainingLength(c.n);
    EXPECT_EQ(Bytes(got.view().begin(), got.view().end()), c.want);
  }
}

TEST(Framing, StringsCountBytesNotCharacters) {
  struct Case {
    std::string s;
    Bytes want;
  };
  const Case cases[] = {
      {"", {0x00, 0x00}},
      {"MQTT", {0x00, 0x04, 0x4D, 0x51, 0x54, 0x54}},
      {"\xC3\xA9", {0x00, 0x02, 0xC3, 0xA9}},
      {std::string("a\0b", 3), {0x00, 0x03, 'a', 0x00, 'b'}},  // passed through as given
  };
  for (const auto& c : cases) {
    Bytes buf(c.want.size());
    Writer w(buf);
    w.string(c.s);
    w.finish();
    EXPECT_EQ(buf, c.want);
  }
  Bytes buf(302);
  Writer w(buf);
  w.string(std::string(300, 'x'));
  w.finish();
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[1], 0x2C);
}

// A value the format cannot carry would go out as other bytes (a length cut
// to 16 bits, a length cut to four bytes): the encoder stops instead, as does
// a write past the frame it sized.
TEST(FramingDeathTest, LimitsOfTheFormatStopTheProgram) {
  const std::string tooLong(kMaxStringLength + 1, 'x');
  EXPECT_DEATH(encodeSubscribe(1, tooLong), "an MQTT string holds at most 65535 bytes");
  EXPECT_DEATH(encodeRemainingLength(kMaxRemainingLength + 1), "a remaining length holds at most 268435455");
  EXPECT_DEATH(
      {
        Bytes small(3);
        Writer w(small);
        w.string("ab");
      },
      "an encoder wrote past the end of the frame it sized");
}

// The frame is the bytes wanted, built in a buffer of exactly its size: one
// allocation, nothing grown or left over.
void expectFrame(const Bytes& got, const Bytes& want) {
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.capacity(), got.size());
}

TEST(Encoders, ConnectFlagsAndFieldOrder) {
  struct Case {
    const char* name;
    ConnectFields fields;
    Bytes want;
  };
  const Will retainedWill{.topic = "t/s", .payload = "off", .retain = true};
  const Will plainWill{.topic = "t"};
  const Case cases[] = {
      {"client id only",
       {.clientId = "nvrd", .keepAliveSeconds = 30},
       {0x10, 0x10,                            // CONNECT, 16 bytes
        0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04,  // protocol name and level
        0x02,                                  // clean session
        0x00, 0x1E,                            // keep-alive
        0x00, 0x04, 'n', 'v', 'r', 'd'}},      // client id
      {"retained will, user name and password",
       {.clientId = "c", .keepAliveSeconds = 60, .will = &retainedWill, .username = "u", .password = "pw"},
       {0x10, 0x1E,                            // CONNECT, 30 bytes
        0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04,  // protocol name and level
        0xE6,                                  // user name, password, retained will, clean session
        0x00, 0x3C,                            // keep-alive
        0x00, 0x01, 'c',                       // client id
        0x00, 0x03, 't', '/', 's',             // will topic
        0x00, 0x03, 'o', 'f', 'f',             // will message
        0x00, 0x01, 'u',                       // user name
        0x00, 0x02, 'p', 'w'}},                // password
      {"password without user name",
       {.clientId = "c", .password = "pw"},
       {0x10, 0x13,                            // CONNECT, 19 bytes
        0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04,  // protocol name and level
        0xC2,                                  // a password needs the user-name flag too
        0x00, 0x00,                            // keep-alive
        0x00, 0x01, 'c',                       // client id
        0x00, 0x00,                            // the empty user name
        0x00, 0x02, 'p', 'w'}},                // password
      {"will not retained, empty message, session kept",
       {.clientId = "c",
        .keepAliveSeconds = 65535,
        .cleanSession = false,
        .will = &plainWill,
        .username = "u"},
       {0x10, 0x15,                            // CONNECT, 21 bytes
        0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04,  // protocol name and level
        0x84,                                  // user name, will
        0xFF, 0xFF,                            // keep-alive
        0x00, 0x01, 'c',                       // client id
        0x00, 0x01, 't',                       // will topic
        0x00, 0x00,                            // will message
        0x00, 0x01, 'u'}},                     // user name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectFrame(encodeConnect(c.fields), c.want);
  }
}

TEST(Encoders, PublishQos1) {
  // Every byte value in turn, so that a payload copied from the wrong place
  // shows.
  const auto payloadOf = [](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 1);
    return s;
  };
  struct Case {
    const char* name;
    std::string topic;
    std::uint16_t packetId;
    std::string payload;
    bool retain;
    Bytes wantHead;  // the frame up to the payload
  };
  const Case cases[] = {
      {"empty payload", "a/b", 1, "", false, {0x32, 0x07, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x01}},
      {"retained, identifier high byte first",
       "a/b",
       0x1234,
       "on",
       true,
       {0x33, 0x09, 0x00, 0x03, 'a', '/', 'b', 0x12, 0x34}},
      {"longest one-byte length", "t", 7, payloadOf(122), false, {0x32, 0x7F, 0x00, 0x01, 't', 0x00, 0x07}},
      {"two-byte length", "t", 0xFFFF, payloadOf(128), true, {0x33, 0x85, 0x01, 0x00, 0x01, 't', 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes want = c.wantHead;
    want.insert(want.end(), c.payload.begin(), c.payload.end());
    expectFrame(encodePublish(c.topic, c.packetId, c.payload, c.retain), want);
  }

  // The client writes every message over the buffer of the one before: what
  // a longer or a shorter packet left there must not show.
  Bytes reused;
  for (const auto* order : {&cases[3], &cases[0], &cases[2], &cases[1]}) {
    const Case& c = *order;
    SCOPED_TRACE(std::string("reused buffer, ") + c.name);
    encodePublishTo(reused, c.topic, c.packetId, c.payload, c.retain);
    EXPECT_EQ(reused, encodePublish(c.topic, c.packetId, c.payload, c.retain));
  }
}

TEST(Encoders, Disconnect) { expectFrame(encodeDisconnect(), {0xE0, 0x00}); }

// --- Decoders

std::string errorOf(const base::Status& s) { return s ? "" : s.error().message(); }
template <class T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

TEST(Decoders, RemainingLengthAsItsBytesArrive) {
  struct Case {
    Bytes bytes;
    std::optional<std::size_t> want;  // nullopt: more bytes due
    std::string error;
  };
  const Case cases[] = {
      {{}, std::nullopt, ""},
      {{0x00}, 0, ""},
      {{0x7F}, 127, ""},
      {{0x80}, std::nullopt, ""},
      {{0x80, 0x01}, 128, ""},
      {{0xFF, 0x7F}, 16383, ""},
      {{0x80, 0x80, 0x01}, 16384, ""},
      {{0xFF, 0xFF, 0xFF, 0x7F}, kMaxRemainingLength, ""},
      {{0xFF, 0xFF, 0xFF}, std::nullopt, ""},
      {{0x80, 0x80, 0x80, 0x80},
       std::nullopt,
       "mqtt PUBACK malformed: a remaining length longer than four bytes"},
      // Only the bytes up to the end of the length are read.
      {{0x02, 0xFF, 0xFF}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const auto got = decodeRemainingLength(0x40, c.bytes);
    EXPECT_EQ(errorOf(got), c.error);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
  // Every length the encoder writes reads back.
  for (const std::size_t n : std::initializer_list<std::size_t>{0, 1, 127, 128, 16383, 16384, 2097151,
                                                                2097152, kMaxRemainingLength}) {
    const auto got = decodeRemainingLength(0x30, encodeRemainingLength(n).view());
    ASSERT_TRUE(got && *got) << n;
    EXPECT_EQ(**got, n);
  }
}

// The bits that are looked at and those that are not, and what a failure
// names: the code, or the four bytes in lower-case hexadecimal.
TEST(Decoders, Connack) {
  using Four = std::array<std::uint8_t, 4>;
  const std::pair<Four, std::string> cases[] = {
      {{0x20, 0x02, 0x00, 0x00}, ""},
      {{0x2F, 0x02, 0xFF, 0x00}, ""},
      {{0x20, 0x02, 0x00, 0x01}, "mqtt connack refused with code 1"},
      {{0x2F, 0x02, 0x01, 0x05}, "mqtt connack refused with code 5"},
      {{0x20, 0x02, 0x00, 0xFF}, "mqtt connack refused with code 255"},
      {{0x1F, 0x02, 0x00, 0x00}, "mqtt connack malformed: 1f020000"},
      {{0x30, 0x02, 0x00, 0x00}, "mqtt connack malformed: 30020000"},
      {{0x20, 0x00, 0x00, 0x00}, "mqtt connack malformed: 20000000"},
      {{0x22, 0x03, 0x00, 0x05}, "mqtt connack malformed: 22030005"},  // the bytes, not the code
      {{0x0A, 0xBC, 0xDE, 0xF0}, "mqtt connack malformed: 0abcdef0"},
  };
  for (const auto& [bytes, error] : cases) {
    const auto connack = decodeConnack(bytes[0], std::span(bytes).subspan(1), Version::kV311);
    EXPECT_EQ(connack ? errorOf(checkConnack(*connack, Version::kV311)) : errorOf(connack), error);
  }
}

TEST(Decoders, AcknowledgementsAndPingresp) {
  struct Case {
    std::uint8_t header;
    Bytes body;
    std::string error;  // empty: decoded
    std::uint16_t id = 0;
  };
  const Case cases[] = {
      {0x40, {0x00, 0x01}, "", 1},
      {0x40, {0xFF, 0xFE}, "", 0xFFFE},
      {0x90, {0x12, 0x34, 0x80}, "", 0x1234},
      {0x90, {0x00, 0x07, 0x05}, "", 7},  // the code is decodeSuback's to judge
      {0x42, {0x00, 0x01}, "mqtt PUBACK malformed: 42020001"},
      {0x40, {0x00}, "mqtt PUBACK malformed: 400100"},
      {0x40, {0x00, 0x01, 0x02}, "mqtt PUBACK malformed: 4003000102"},
      {0x90, {0x00, 0x01}, "mqtt SUBACK malformed: 90020001"},
      {0x40, Bytes(9, 0xAB), "mqtt PUBACK malformed: 4009abababababababab..."},
      {0x50, {0x00, 0x01}, "mqtt PUBREC malformed: 50020001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.body));
    const auto got = decodeAck(c.header, c.body);
    EXPECT_EQ(errorOf(got), c.error);
    if (!got) continue;
    EXPECT_EQ(got->type, packetType(c.header));
    EXPECT_EQ(got->packetId, c.id);
  }
  for (const std::uint8_t code : {0, 1, 2, 0x80}) {
    const Bytes body{0x12, 0x34, code};
    const auto got = decodeSuback(0x90, body);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->packetId, 0x1234);
    EXPECT_EQ(got->returnCode, code);
  }
  const std::pair<Bytes, std::string> badSubacks[] = {
      {{0x00, 0x01, 0x03}, "mqtt SUBACK malformed: return code 3"},
      {{0x00, 0x01, 0x81}, "mqtt SUBACK malformed: return code 129"},
      {{0x00, 0x01}, "mqtt SUBACK malformed: 90020001"},
  };
  for (const auto& [body, error] : badSubacks) EXPECT_EQ(errorOf(decodeSuback(0x90, body)), error);
  const Bytes puback{0x00, 0x01};
  EXPECT_EQ(errorOf(decodeSuback(0x40, puback)), "mqtt PUBACK malformed: 40020001");

  EXPECT_EQ(errorOf(decodePingresp(0xD0, {})), "");
  EXPECT_EQ(errorOf(decodePingresp(0xD1, {})), "mqtt PINGRESP malformed: d100");
  const Bytes one{0x00};
  EXPECT_EQ(errorOf(decodePingresp(0xD0, one)), "mqtt PINGRESP malformed: d00100");
}

TEST(Decoders, Publish) {
  struct Case {
    const char* name;
    std::uint8_t header;
    Bytes body;
    std::string error;  // empty: decoded
    std::string topic{};
    std::uint8_t qos = 0;
    std::uint16_t id = 0;
    std::string payload{};
    bool retain = false;
  };
  const Case cases[] = {
      {"QoS 0", 0x30, {0x00, 0x01, 't', 'o', 'n'}, "", "t", 0, 0, "on"},
      {"QoS 1 retained", 0x33, {0x00, 0x01, 't', 0x01, 0x02, 'x'}, "", "t", 1, 0x0102, "x", true},
      {"QoS 2, for the client to refuse", 0x34, {0x00, 0x01, 't', 0x00, 0x09}, "", "t", 2, 9, ""},
      {"empty topic and payload", 0x30, {0x00, 0x00}, "", "", 0, 0, ""},
      {"QoS 3", 0x36, {0x00, 0x01, 't'}, "mqtt PUBLISH malformed: QoS 3"},
      {"no topic length", 0x30, {0x00}, "mqtt PUBLISH malformed: no topic"},
      {"topic cut short", 0x30, {0x00, 0x05, 't'}, "mqtt PUBLISH malformed: shorter than its topic"},
      {"no room for the identifier",
       0x32,
       {0x00, 0x01, 't', 0x01},
       "mqtt PUBLISH malformed: shorter than its topic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decodePublish(c.header, c.body);
    EXPECT_EQ(errorOf(got), c.error);
    if (!got) continue;
    EXPECT_EQ(got->topic, c.topic);
    EXPECT_EQ(got->qos, c.qos);
    EXPECT_EQ(got->packetId, c.id);
    EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), c.payload);
    EXPECT_EQ(got->retain, c.retain);
  }
}

TEST(Decoders, ReaderNeverGoesPastItsInput) {
  const Bytes in{0x01, 0x02, 0x03};
  Reader r(in);
  EXPECT_FALSE(r.take(4));
  EXPECT_EQ(r.left(), 3U);
  EXPECT_EQ(*r.uint16(), 0x0102);
  EXPECT_FALSE(r.uint16());
  EXPECT_EQ(*r.byte(), 0x03);
  EXPECT_FALSE(r.byte());
  EXPECT_TRUE(r.rest().empty());
  EXPECT_TRUE(r.take(0));
}

}  // namespace
}  // namespace mqtt
