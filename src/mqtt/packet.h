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
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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
// DISCONNECT; always sent with QoS 0. An empty topic means no will.
struct Will {
  std::string topic{};
  std::string payload{};
  bool retain = false;
};

// What CONNECT carries. The views and the will must outlive the call to
// `encodeConnect`.
struct ConnectFields {
  std::string_view clientId{};
  std::uint16_t keepAliveSeconds = 0;
  bool cleanSession = true;
  const Will* will = nullptr;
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

// --- What the broker sends.
//
// A decoder is a pure function of a packet as read: its first byte and its
// body, the bytes after the remaining length. Each reads the body through a
// Reader, which cannot go past its end, and fails with the text the client
// reports.

inline constexpr std::uint8_t kConnackType = 2;
inline constexpr std::uint8_t kPublishType = 3;
inline constexpr std::uint8_t kPubackType = 4;
inline constexpr std::uint8_t kSubackType = 9;
inline constexpr std::uint8_t kPingrespType = 13;
// The CONNACK return code of a broker that cannot serve now.
inline constexpr std::uint8_t kConnackServerUnavailable = 3;

// Reads bytes front to back. A read that asks for more than is left gets
// nothing and takes nothing.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t left() const { return in_.size() - at_; }
  std::optional<std::uint8_t> byte();
  // Most significant byte first.
  std::optional<std::uint16_t> uint16();
  std::optional<std::span<const std::uint8_t>> take(std::size_t n);
  // Everything left.
  std::span<const std::uint8_t> rest();

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

// The remaining length from its bytes so far, the first byte after `header`
// onwards: the length once a byte without the continuation bit (0x80) ends
// it, nullopt while more are due. A fourth byte that still continues is an
// error: "mqtt <type> malformed: a remaining length longer than four bytes".
base::Result<std::optional<std::size_t>> decodeRemainingLength(std::uint8_t header,
                                                               std::span<const std::uint8_t> bytes);

// CONNACK's four bytes. Passes when its type is 2, its remaining length 2
// and its return code 0 (flags and session present are not looked at):
// "mqtt connack refused with code <n>", else "mqtt connack malformed: <hex>".
// A refusal with code 3, "server unavailable", is of kind unavailable.
base::Status decodeConnack(std::span<const std::uint8_t, 4> b);

// "mqtt <type> malformed: " and the packet in hexadecimal: its first byte,
// the remaining length of `body` and at most 8 bytes of it ("..." after).
std::string malformedText(std::uint8_t header, std::span<const std::uint8_t> body);

// PUBACK or SUBACK as they must be: no flags, the identifier, and for SUBACK
// one return code. Any other shape fails with malformedText.
struct Ack {
  std::uint16_t packetId = 0;
  std::uint8_t returnCode = 0;  // SUBACK only
};
base::Result<Ack> decodeAck(std::uint8_t header, std::span<const std::uint8_t> body);

// A SUBACK's return code: the QoS granted (0, 1 or 2) or 0x80, refused.
// Anything else: "mqtt SUBACK malformed: return code <n>".
base::Result<std::uint8_t> subackReturnCode(std::uint8_t code);

// PINGRESP: D0 and an empty body, else malformedText.
base::Status decodePingresp(std::uint8_t header, std::span<const std::uint8_t> body);

// PUBLISH from the broker. The views point into `body`.
struct Publish {
  std::string_view topic{};
  std::uint8_t qos = 0;
  bool retain = false;
  std::uint16_t packetId = 0;  // QoS 1 and 2 only
  std::span<const std::uint8_t> payload{};
};
// Fails with "mqtt PUBLISH malformed: " and "QoS 3", "no topic" or "shorter
// than its topic" (its topic, and for QoS 1 and 2 its identifier, must fit).
base::Result<Publish> decodePublish(std::uint8_t header, std::span<const std::uint8_t> body);

}  // namespace mqtt
