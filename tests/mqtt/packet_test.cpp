#include "mqtt/packet.h"

#include <gtest/gtest.h>

#include <string>

#include "support/script_broker.h"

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

TEST(Framing, PacketIsHeaderLengthAndBodyInOneBuffer) {
  EXPECT_EQ(framePacket(0xE0, {}), (Bytes{0xE0, 0x00}));

  for (const std::size_t size : {127u, 128u}) {
    const Bytes body(size, 0x5A);
    const Bytes packet = framePacket(0x32, body);
    const std::size_t head = size == 127 ? 2 : 3;
    ASSERT_EQ(packet.size(), head + size);
    EXPECT_EQ(packet[0], 0x32);
    EXPECT_EQ(packet[1], size == 127 ? 0x7F : 0x80);
    if (size == 128) {
      EXPECT_EQ(packet[2], 0x01);
    }
    EXPECT_TRUE(std::equal(body.begin(), body.end(), packet.begin() + static_cast<long>(head)));
    // Sized up front for the longest length: never grown while built.
    EXPECT_EQ(packet.capacity(), size + 5);
  }
}

TEST(Framing, WritePacketSendsOnePacketAndReturnsTheTransportErrorBare) {
  support::ScriptBroker broker([](support::BrokerPeer& peer) { (void)peer.readPacket(); });
  auto conn = base::TcpConn::dial(base::Context::background(), broker.addr());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(writePacket(*conn, 0x32, Bytes{0x00, 0x01, 'a', 0x00, 0x01, 'p'}));
  ASSERT_TRUE(broker.waitReceived(1));
  EXPECT_EQ(broker.received()[0], (Bytes{0x32, 0x06, 0x00, 0x01, 'a', 0x00, 0x01, 'p'}));

  ASSERT_TRUE(conn->setDeadline(base::Clock::now() - std::chrono::seconds(1)));
  const auto failed = writePacket(*conn, 0xE0, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "write tcp " + conn->localAddr() + "->" + conn->remoteAddr() + ": i/o timeout");
}

}  // namespace
}  // namespace mqtt
