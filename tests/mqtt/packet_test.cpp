#include "mqtt/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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
    Bytes buf;
    writeMqttString(buf, c.s);
    EXPECT_EQ(buf, c.want);
  }
  Bytes buf;
  writeMqttString(buf, std::string(300, 'x'));
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[1], 0x2C);
  EXPECT_EQ(buf.size(), 302u);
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
  const Case cases[] = {
      {"client id only",
       {.clientId = "nvrd", .keepAliveSeconds = 30},
       {0x10, 0x10,                            // CONNECT, 16 bytes
        0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04,  // protocol name and level
        0x02,                                  // clean session
        0x00, 0x1E,                            // keep-alive
        0x00, 0x04, 'n', 'v', 'r', 'd'}},      // client id
      {"retained will, user name and password",
       {.clientId = "c",
        .keepAliveSeconds = 60,
        .will = WillFields{.topic = "t/s", .payload = "off", .retain = true},
        .username = "u",
        .password = "pw"},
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
        .will = WillFields{.topic = "t"},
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

}  // namespace
}  // namespace mqtt
