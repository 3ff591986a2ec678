// MQTT control packets as bytes, for 3.1.1 and 5 alike: the fixed header,
// the remaining length, the length-prefixed string, the properties of
// version 5, the packets the client sends, and the decoders of those the
// broker sends. The protocol version is a field of each packet that differs
// between the two; the rest are the same bytes in both.
//
// An encoder here is a pure function of its fields. The callers keep to the
// limits of the format before encoding: a string carries at most
// `kMaxStringLength` bytes and a body at most `kMaxRemainingLength`; a value
// past them would be cut to other bytes on the wire, so it stops the program
// instead (HAM_CHECK).
//
// Each packet encoder works out the packet's size first, with the one size
// function of that packet, sizes one buffer to exactly that (encodePublishTo
// reuses the caller's) and writes the fixed header, the remaining length and
// the body through a Writer, in the order the protocol lays them out: a
// payload is copied once, straight into the frame that goes on the wire. A
// packet whose size is also checked before encoding (PUBLISH, which carries
// what the caller hands it) has its size function here, the one sum both the
// check and the encoder use: a check that counted otherwise could pass a
// packet the Writer then refuses.
//
// Where the two versions differ, a function takes the version it speaks as a
// parameter of its own: none assumes one.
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

// The protocol level CONNECT announces. No version is zero, so a value left
// out of an initialiser (Version{}) names none, and mqtt::Client refuses it.
enum class Version : std::uint8_t {
  kV311 = 4,
  kV5 = 5,
};

// "3.1.1" or "5", as the setting spells them.
std::string_view versionName(Version version);

// What MQTT_PROTOCOL asks for: one version pinned, or 5 first with a fall
// back to 3.1.1 for a broker that shows it does not speak 5.
enum class Protocol : std::uint8_t {
  kAuto,
  kV311,
  kV5,
};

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

// The size on the wire of a packet whose body is `remaining` bytes: the
// first byte, the remaining length and the body. `remaining` must not exceed
// `kMaxRemainingLength` (checked).
std::size_t packetSize(std::size_t remaining);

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
  // Most significant byte first.
  void uint32(std::uint32_t v);
  // A variable byte integer, as a remaining length is written; `v` must not
  // exceed `kMaxRemainingLength`.
  void varInt(std::uint32_t v);
  // Checks that every byte of the span has been written.
  void finish() const;

 private:
  std::uint8_t* take(std::size_t n);

  std::span<std::uint8_t> out_;
  std::size_t at_ = 0;
};

// The property identifiers of version 5.
enum class PropertyId : std::uint8_t {
  kPayloadFormatIndicator = 0x01,
  kMessageExpiryInterval = 0x02,
  kContentType = 0x03,
  kResponseTopic = 0x08,
  kCorrelationData = 0x09,
  kSubscriptionIdentifier = 0x0B,
  kSessionExpiryInterval = 0x11,
  kAssignedClientIdentifier = 0x12,
  kServerKeepAlive = 0x13,
  kAuthenticationMethod = 0x15,
  kAuthenticationData = 0x16,
  kRequestProblemInformation = 0x17,
  kWillDelayInterval = 0x18,
  kRequestResponseInformation = 0x19,
  kResponseInformation = 0x1A,
  kServerReference = 0x1C,
  kReasonString = 0x1F,
  kReceiveMaximum = 0x21,
  kTopicAliasMaximum = 0x22,
  kTopicAlias = 0x23,
  kMaximumQos = 0x24,
  kRetainAvailable = 0x25,
  kUserProperty = 0x26,
  kMaximumPacketSize = 0x27,
  kWildcardSubscriptionAvailable = 0x28,
  kSubscriptionIdentifierAvailable = 0x29,
  kSharedSubscriptionAvailable = 0x2A,
};

// The properties of version 5 the client sends, in the order added, for the
// packet being encoded: the mirror of Properties, which decodes the broker's.
// How each value is laid out (a byte, two or four bytes, a variable byte
// integer) comes from the rule table that decodeProperties reads too, so an
// identifier and its layout are written down once. None added: an empty list,
// its length 0 alone, which every version 5 packet the client sends carries
// at least. Allocates nothing: a PUBLISH counts one for every message.
class OutgoingProperties {
 public:
  // The client sends numbers only, never more than this many in a packet.
  static constexpr std::size_t kCapacity = 4;

  // Adds `id` with `value`. The rule table must lay `id` out as a number and
  // `value` must fit that layout; at most kCapacity (all checked).
  OutgoingProperties& add(PropertyId id, std::uint32_t value);
  // The bytes the properties take, their length not counted: what the
  // property length says.
  std::size_t length() const;
  // The bytes they take on the wire: the property length and the properties.
  std::size_t size() const;
  // Writes the property length and the properties, `size()` bytes.
  void write(Writer& w) const;

 private:
  struct Entry {
    PropertyId id{};
    std::uint32_t value = 0;
  };
  std::array<Entry, kCapacity> entries_{};
  std::size_t count_ = 0;
};

// The message the broker publishes for a client whose connection ends without
// DISCONNECT; always sent with QoS 0. An empty topic means no will.
struct Will {
  std::string topic{};
  std::string payload{};
  bool retain = false;
};

// What CONNECT carries besides its version. The views and the will must
// outlive the call to `encodeConnect`.
struct ConnectFields {
  std::string_view clientId{};
  std::uint16_t keepAliveSeconds = 0;
  bool cleanSession = true;
  const Will* will = nullptr;
  // A password can only follow a user name: with a password and no user
  // name, an empty user name goes before it.
  std::optional<std::string_view> username{};
  std::optional<std::string_view> password{};
  // Version 5 only: the largest packet the client takes, announced as the
  // Maximum Packet Size property; 0: not announced (no limit). The will
  // carries no properties.
  std::uint32_t maximumPacketSize = 0;
};

// CONNECT at protocol level 4 (3.1.1) or 5, as `version` says. Every string
// in `fields` must fit `kMaxStringLength`.
Bytes encodeConnect(const ConnectFields& fields, Version version);

// The remaining length of a QoS 1 PUBLISH without properties: 2 + topic +
// 2 + payload, and in version 5 the property length. Saturates at SIZE_MAX.
std::size_t publishRemainingLength(std::size_t topicSize, std::size_t payloadSize, Version version);
// The size on the wire of that PUBLISH, whole: what a broker's Maximum
// Packet Size is compared with. SIZE_MAX when its remaining length is over
// `kMaxRemainingLength`.
std::size_t publishPacketSize(std::size_t topicSize, std::size_t payloadSize, Version version);
// Whether that PUBLISH fits the format: its remaining length at most
// `kMaxRemainingLength`, else "mqtt publish of <n> payload bytes exceeds the
// 268435455 bytes an MQTT <version> packet can carry with a topic of <m>
// bytes". What encodePublish needs of the sizes it is given.
base::Status checkPublishSize(std::size_t topicSize, std::size_t payloadSize, Version version);

// PUBLISH with QoS 1, never marked as a duplicate; in version 5 with no
// properties. `topic` must fit `kMaxStringLength` and the sizes must pass
// checkPublishSize.
Bytes encodePublish(std::string_view topic, std::uint16_t packetId, std::string_view payload, bool retain,
                    Version version);
// The same bytes written over `out`, whose capacity is kept: a buffer used
// for every message is allocated once, not per message.
void encodePublishTo(Bytes& out, std::string_view topic, std::uint16_t packetId, std::string_view payload,
                     bool retain, Version version);

// DISCONNECT: E0 00, in both versions (in 5, reason code 0x00 "Normal
// disconnection" without properties).
Bytes encodeDisconnect();

// SUBSCRIBE to one topic filter with QoS 0 (in version 5 with no properties
// and every other subscription option 0); `filter` must fit
// `kMaxStringLength`.
Bytes encodeSubscribe(std::uint16_t packetId, std::string_view filter, Version version);

// PINGREQ: C0 00.
Bytes encodePingreq();

// PUBACK for a QoS 1 message the broker sent: 40 02 and the identifier.
Bytes encodePuback(std::uint16_t packetId);

// --- What the broker sends.
//
// A decoder is a pure function of a packet as read, with one shape:
// `base::Result<T> decodeX(std::uint8_t header, std::span<const std::uint8_t>
// bytes[, Version])`: the packet's first byte and its body, the bytes after
// the remaining length, and where the two versions differ the version the
// connection speaks. decodeRemainingLength, which reads a packet's start
// before its length is known, takes the bytes after the first byte instead.
// Each reads through a Reader, which cannot go past the end, and fails with
// the text the client reports.

// The CONNACK return code of a 3.1.1 broker that cannot serve now.
inline constexpr std::uint8_t kConnackServerUnavailable = 3;
// The 3.1.1 CONNACK return code "unacceptable protocol version".
inline constexpr std::uint8_t kConnackBadProtocolVersion = 1;
// The SUBACK return code of a subscription a 3.1.1 broker refused; the
// others are the QoS granted, 0 to 2. In version 5 every code from it on is
// a refusal, with its reason.
inline constexpr std::uint8_t kSubackRefused = 0x80;

// Whether a SUBACK's code refuses the subscription (in either version).
constexpr bool subackRefused(std::uint8_t code) { return code >= kSubackRefused; }

// The version 5 reason codes the client acts on; reasonName names them all.
namespace reason {
inline constexpr std::uint8_t kSuccess = 0x00;
inline constexpr std::uint8_t kNoMatchingSubscribers = 0x10;
inline constexpr std::uint8_t kUnsupportedProtocolVersion = 0x84;
inline constexpr std::uint8_t kNotAuthorized = 0x87;
inline constexpr std::uint8_t kServerUnavailable = 0x88;
inline constexpr std::uint8_t kServerBusy = 0x89;
inline constexpr std::uint8_t kServerShuttingDown = 0x8B;
inline constexpr std::uint8_t kSessionTakenOver = 0x8E;
inline constexpr std::uint8_t kPacketTooLarge = 0x95;
inline constexpr std::uint8_t kQuotaExceeded = 0x97;
inline constexpr std::uint8_t kUseAnotherServer = 0x9C;
inline constexpr std::uint8_t kServerMoved = 0x9D;
}  // namespace reason

// The standard's name of a version 5 reason code ("Not authorized"), or
// "Unknown reason" for a code it does not define. Codes 0x00 to 0x02 mean
// different things in different packets; they are named as in a PUBACK or
// DISCONNECT ("Success", "Granted QoS 1", "Granted QoS 2").
std::string_view reasonName(std::uint8_t code);
// "Not authorized (0x87)", and ": " and the broker's Reason String when it
// gave one, cut as base::text::shortened cuts it (its first 64 bytes and
// "...").
std::string reasonText(std::uint8_t code, std::optional<std::string_view> reasonString = std::nullopt);

// The properties of a version 5 packet from the broker, those the client
// looks at by value (the views point into the packet's body); the others are
// checked for their type and place and skipped.
struct Properties {
  std::optional<std::uint32_t> sessionExpiryInterval{};
  std::optional<std::uint16_t> receiveMaximum{};
  std::optional<std::uint8_t> maximumQos{};
  std::optional<std::uint8_t> retainAvailable{};
  std::optional<std::uint32_t> maximumPacketSize{};
  std::optional<std::string_view> assignedClientIdentifier{};
  std::optional<std::uint16_t> topicAliasMaximum{};
  std::optional<std::uint16_t> topicAlias{};
  std::optional<std::string_view> reasonString{};
  std::optional<std::uint16_t> serverKeepAlive{};
  std::optional<std::string_view> serverReference{};
  std::size_t userProperties = 0;
};

// Reads bytes front to back. A read that asks for more than is left gets
// nothing and takes nothing.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t left() const { return in_.size() - at_; }
  std::optional<std::uint8_t> byte();
  // Most significant byte first.
  std::optional<std::uint16_t> uint16();
  std::optional<std::uint32_t> uint32();
  // A variable byte integer of one to four bytes; nullopt when the input
  // ends in it or a fourth byte still continues.
  std::optional<std::uint32_t> varInt();
  // A 16-bit byte count and that many bytes.
  std::optional<std::span<const std::uint8_t>> string();
  std::optional<std::span<const std::uint8_t>> take(std::size_t n);
  // Everything left.
  std::span<const std::uint8_t> rest();

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

// The property length and the properties of a packet of `type` from `r`
// (PacketType::kConnect stands for a will's properties, which no broker
// sends). Malformed, with "mqtt <type> malformed: " and why: a length past
// what is left, an identifier the standard does not define or does not allow
// in `type`, a value cut short or out of its range, a property given twice
// (only User Property, and Subscription Identifier in a PUBLISH, may repeat).
base::Result<Properties> decodeProperties(PacketType type, Reader& r);

// The remaining length from its bytes so far, the first byte after `header`
// onwards: the length once a byte without the continuation bit (0x80) ends
// it, nullopt while more are due. A fourth byte that still continues is an
// error: "mqtt <type> malformed: a remaining length longer than four bytes".
base::Result<std::optional<std::size_t>> decodeRemainingLength(std::uint8_t header,
                                                               std::span<const std::uint8_t> bytes);

// CONNACK. In 3.1.1 the client reads it as four bytes at once, before it
// knows its length: `bytes` are the three after the first, the remaining
// length and the two bytes a CONNACK carries; the type (only the high four
// bits of the header) and the length must be right, else "mqtt connack
// malformed: " and all four bytes in hexadecimal. In 5, `bytes` is the body:
// the flags, the reason code and the properties; a body of two bytes is
// taken as the 3.1.1 answer of a broker that does not speak 5 (`legacy`);
// any other shape fails with malformedText. A refusal decodes: checkConnack
// judges it.
struct Connack {
  bool sessionPresent = false;
  std::uint8_t code = 0;
  Properties properties{};
  bool legacy = false;  // a 3.1.1 CONNACK where 5 was asked for
};
base::Result<Connack> decodeConnack(std::uint8_t header, std::span<const std::uint8_t> body, Version version);

// Whether the connection is accepted. 3.1.1: code 0, else "mqtt connack
// refused with code <n>", and for codes 1 to 5 what the code means and the
// setting to check (": not authorized (check MQTT_USERNAME and the MQTT
// password)"). 5: reason code 0, else "mqtt connack: the broker
// refused the connection: " and reasonText; a broker that does not speak 5
// (a 3.1.1 code 1, or 0x84) says so and names MQTT_PROTOCOL=3.1.1. A broker
// that cannot serve now (3.1.1 code 3; 5: 0x88, 0x89, 0x9C, 0x9D) fails with
// kind unavailable, so that the next address is tried. An accepted version
// 5 connection fails still when the broker grants only QoS 0 or keeps no
// retained messages, which this client needs.
base::Status checkConnack(const Connack& connack, Version version);

// How every malformed packet from the broker is worded: "mqtt <packet>
// malformed: <why>". `packet` names it as packetTypeName does ("PUBACK"),
// except for the four bytes a 3.1.1 client reads as the answer to CONNECT,
// which need not be a CONNACK at all: those are named by what was read,
// "connack", the word the client's other CONNACK errors begin with.
std::string malformedText(std::string_view packet, std::string_view why);
// The same for a packet shown in hexadecimal: "mqtt <type> malformed: " (the
// type its first byte names), its first byte, the remaining length of `body`
// and at most 8 bytes of it ("..." after).
std::string malformedText(std::uint8_t header, std::span<const std::uint8_t> body);

// PUBACK or SUBACK as they must be: no flags, the identifier, and for a
// 3.1.1 SUBACK one return code, not looked at here. Version 5: a PUBACK may
// add a reason code and properties, and a SUBACK carries properties before
// its one reason code. Any other shape fails with malformedText. What the
// client matches an acknowledgement by. `code` is the PUBACK's reason code
// (0 when absent, and in 3.1.1); `reasonString` its Reason String.
struct Ack {
  PacketType type = PacketType::kPuback;
  std::uint16_t packetId = 0;
  std::uint8_t code = 0;
  std::optional<std::string_view> reasonString{};
};
base::Result<Ack> decodeAck(std::uint8_t header, std::span<const std::uint8_t> body, Version version);

// Whether a PUBACK's reason code says the message was taken: 0x00, or 0x10
// "No matching subscribers" (the broker took it and nobody listens). Codes
// from 0x80 on are refusals; decodeAck lets no other through.
constexpr bool pubackAccepted(std::uint8_t code) {
  return code == reason::kSuccess || code == reason::kNoMatchingSubscribers;
}

// SUBACK in full: the shape decodeAck checks, and a return code that is a QoS
// granted (0, 1 or 2) or a refusal: in 3.1.1 kSubackRefused only, in 5 any
// code from 0x80 on. Any other code: "mqtt SUBACK malformed: return code
// <n>".
struct Suback {
  std::uint16_t packetId = 0;
  std::uint8_t returnCode = 0;
  std::optional<std::string_view> reasonString{};
};
base::Result<Suback> decodeSuback(std::uint8_t header, std::span<const std::uint8_t> body, Version version);

// PINGRESP: D0 and an empty body, else malformedText.
base::Status decodePingresp(std::uint8_t header, std::span<const std::uint8_t> body);

// DISCONNECT from the broker, version 5 only: E0, a reason code (absent: 0x00)
// and properties. Any other shape fails with malformedText or why the
// properties are malformed.
struct Disconnect {
  std::uint8_t code = 0;
  std::optional<std::string_view> reasonString{};
  std::optional<std::string_view> serverReference{};
};
base::Result<Disconnect> decodeDisconnect(std::uint8_t header, std::span<const std::uint8_t> body);

// PUBLISH from the broker. The views point into `body`.
struct Publish {
  std::string_view topic{};
  std::uint8_t qos = 0;
  bool retain = false;
  std::uint16_t packetId = 0;  // QoS 1 and 2 only
  std::span<const std::uint8_t> payload{};
};
// Fails with "mqtt PUBLISH malformed: " and "QoS 3", "no topic" or "shorter
// than its topic" (its topic, and for QoS 1 and 2 its identifier, must fit);
// in version 5 also when its properties are malformed or carry a Topic
// Alias, which this client never allows.
base::Result<Publish> decodePublish(std::uint8_t header, std::span<const std::uint8_t> body, Version version);

}  // namespace mqtt
