// MQTT 3.1.1 control packets as bytes: the fixed header, the remaining
// length, the length-prefixed string, the packets the client sends, and the
// decoders of those the broker sends.
//
// An encoder here is a pure function of its fields. The callers keep to the
// limits of the format before encoding: a string carries at most
// `kMaxStringLength` bytes and a body at most `kMaxRemainingLength`; a value
// past them would be cut to other bytes on the wire, so it stops the program
// instead (HAM_CHECK).
//
// Each packet encoder works out the packet's size first, sizes one buffer to
// exactly that (encodePublishTo reuses the caller's) and writes the fixed
// header, the remaining length and the body through a Writer, in the order
// the protocol lays them out: a payload is copied once, straight into the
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

// The control packet types, the high four bits of a packet's first byte.
// 0 and 15 are reserved.
enum class PacketType : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The type a packet's first byte names.
constexpr PacketType packetType(std::uint8_t header) { return static_cast<PacketType>(header >> 4); }

// The name of a control packet type: "CONNECT", "PUBACK", ...; "reserved"
// for 0 and 15.
std::string_view packetTypeName(PacketType type);

// Seven bits a byte, least significant group first, 0x80 on every byte but
// the last. `n` must not exceed `kMaxRemainingLength` (checked).
RemainingLength encodeRemainingLength(std::size_t n);

// Writes bytes front to back into a span it cannot go past: the mirror of
// Reader. An encoder sizes its frame once, so a write past the end or a frame
// left short is a fault in its arithmetic, which stops the program before
// the bytes go out (HAM_CHECK).
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}

  std::size_t left() const { return out_.size() - at_; }
  void byte(std::uint8_t v);
  // Most significant byte first.
  void uint16(std::uint16_t v);
  // A big-endian 16-bit byte count followed by the bytes of `s`, which must
  // not exceed `kMaxStringLength`.
  void string(std::string_view s);
  // The bytes of `s` as they are.
  void raw(std::string_view s);
  // Checks that every byte of the span has been written.
  void finish() const;

 private:
  std::uint8_t* take(std::size_t n);

  std::span<std::uint8_t> out_;
  std::size_t at_ = 0;
};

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

// CONNECT for protocol level 4 (3.1.1). Every string in `fields` must fit
// `kMaxStringLength`.
Bytes encodeConnect(const ConnectFields& fields);

// PUBLISH with QoS 1, never marked as a duplicate. `topic` must fit
// `kMaxStringLength` and the body (2 + topic + 2 + payload) `kMaxRemainingLength`.
Bytes encodePublish(std::string_view topic, std::uint16_t packetId, std::string_view payload, bool retain);
// The same bytes written over `out`, whose capacity is kept: a buffer used
// for every message is allocated once, not per message.
void encodePublishTo(Bytes& out, std::string_view topic, std::uint16_t packetId, std::string_view payload,
                     bool retain);

// DISCONNECT: E0 00.
Bytes encodeDisconnect();

// SUBSCRIBE to one topic filter with QoS 0; `filter` must fit `kMaxStringLength`.
Bytes encodeSubscribe(std::uint16_t packetId, std::string_view filter);

// PINGREQ: C0 00.
Bytes encodePingreq();

// PUBACK for a QoS 1 message the broker sent: 40 02 and the identifier.
Bytes encodePuback(std::uint16_t packetId);

// --- What the broker sends.
//
// A decoder is a pure function of a packet as read, with one shape:
// `base::Result<T> decodeX(std::uint8_t header, std::span<const std::uint8_t>
// bytes)`: the packet's first byte and its body, the bytes after the
// remaining length. The two that read a packet's start, before its length is
// known (decodeRemainingLength and decodeConnack), take the bytes after the
// first byte instead. Each reads through a Reader, which cannot go past the
// end, and fails with the text the client reports.

// The CONNACK return code of a broker that cannot serve now.
inline constexpr std::uint8_t kConnackServerUnavailable = 3;
// The SUBACK return code of a subscription the broker refused; the others
// are the QoS granted, 0 to 2.
inline constexpr std::uint8_t kSubackRefused = 0x80;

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

// CONNACK, which the client reads as four bytes at once before it knows its
// length: `bytes` are the three after the first, the remaining length and
// the two bytes a CONNACK carries. Passes when its type is CONNACK, its remaining
// length 2 and its return code 0 (flags and session present are not looked
// at): "mqtt connack refused with code <n>", else "mqtt connack malformed:
// <hex>" (all four bytes). A refusal with code 3, "server unavailable", is of
// kind unavailable.
base::Status decodeConnack(std::uint8_t header, std::span<const std::uint8_t> bytes);

// "mqtt <type> malformed: " and the packet in hexadecimal: its first byte,
// the remaining length of `body` and at most 8 bytes of it ("..." after).
std::string malformedText(std::uint8_t header, std::span<const std::uint8_t> body);

// PUBACK or SUBACK as they must be: no flags, the identifier, and for SUBACK
// one return code, not looked at here. Any other shape fails with
// malformedText. What the client matches an acknowledgement by.
struct Ack {
  PacketType type = PacketType::kPuback;
  std::uint16_t packetId = 0;
};
base::Result<Ack> decodeAck(std::uint8_t header, std::span<const std::uint8_t> body);

// SUBACK in full: the shape decodeAck checks, and a return code that is a QoS
// granted (0, 1 or 2) or kSubackRefused. Any other code: "mqtt SUBACK
// malformed: return code <n>".
struct Suback {
  std::uint16_t packetId = 0;
  std::uint8_t returnCode = 0;
};
base::Result<Suback> decodeSuback(std::uint8_t header, std::span<const std::uint8_t> body);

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
