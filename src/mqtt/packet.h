// MQTT 3.1.1 control packets as bytes: the fixed header, the remaining
// length, the length-prefixed string, and the three packets the client sends.
//
// An encoder here is a pure function of its fields. The callers keep to the
// limits of the format before encoding: a string carries at most
// `kMaxStringLength` bytes and a body at most `kMaxRemainingLength`.
//
// Each packet encoder works out the packet's size first and writes the fixed
// header, the remaining length and the body, in the order the protocol lays
// them out, into one buffer reserved to exactly that size (encodePublishTo
// into one the caller reuses): a payload is copied once, straight into the
// frame that goes on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace mqtt {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxStringLength = 65535;
inline constexpr std::size_t kMaxRemainingLength = 268435455;

// The one to four bytes of a remaining length.
struct RemainingLength {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t size = 0;

  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// Seven bits a byte, least significant group first, 0x80 on every byte but
// the last. `n` must not exceed `kMaxRemainingLength`.
RemainingLength encodeRemainingLength(std::size_t n);

// Appends `s` as a big-endian 16-bit byte count followed by its bytes.
void writeMqttString(Bytes& buf, std::string_view s);
// Appends `v` most significant byte first.
void writeUint16(Bytes& buf, std::uint16_t v);

// The message the broker publishes for a client whose connection ends without
// DISCONNECT; always sent with QoS 0.
struct WillFields {
  std::string_view topic{};
  std::string_view payload{};
  bool retain = false;
};

// What CONNECT carries. The views must outlive the call to `encodeConnect`.
struct ConnectFields {
  std::string_view clientId{};
  std::uint16_t keepAliveSeconds = 0;
  bool cleanSession = true;
  std::optional<WillFields> will{};
  // A password can only follow a user name: with a password and no user
  // name, an empty user name goes before it.
  std::optional<std::string_view> username{};
  std::optional<std::string_view> password{};
};

// CONNECT for protocol level 4 (3.1.1).
Bytes encodeConnect(const ConnectFields& fields);

// PUBLISH with QoS 1, never marked as a duplicate.
Bytes encodePublish(std::string_view topic, std::uint16_t packetId, std::string_view payload, bool retain);
// The same bytes written over `out`, whose capacity is kept: a buffer used
// for every message is allocated once, not per message.
void encodePublishTo(Bytes& out, std::string_view topic, std::uint16_t packetId, std::string_view payload,
                     bool retain);

// DISCONNECT: E0 00.
Bytes encodeDisconnect();

// SUBSCRIBE to one topic filter with QoS 0.
Bytes encodeSubscribe(std::uint16_t packetId, std::string_view filter);

// PINGREQ: C0 00.
Bytes encodePingreq();

// PUBACK for a QoS 1 message the broker sent: 40 02 and the identifier.
Bytes encodePuback(std::uint16_t packetId);

// The name of a control packet type (the high four bits of the first byte):
// "CONNECT", "PUBACK", ...; "reserved" for 0 and 15.
std::string_view packetTypeName(std::uint8_t type);

}  // namespace mqtt
