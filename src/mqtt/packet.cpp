#include "mqtt/packet.h"

#include <algorithm>

namespace mqtt {
namespace {

constexpr std::uint8_t kConnectHeader = 0x10;
constexpr std::uint8_t kPublishHeader = 0x32;  // QoS 1
constexpr std::uint8_t kRetainFlag = 0x01;
constexpr std::uint8_t kDisconnectHeader = 0xE0;
constexpr std::uint8_t kSubscribeHeader = 0x82;  // the reserved flags 0010
constexpr std::uint8_t kPingreqHeader = 0xC0;
constexpr std::uint8_t kPubackHeader = 0x40;
constexpr std::uint8_t kProtocolLevel = 0x04;  // 3.1.1

constexpr std::uint8_t kCleanSessionFlag = 0x02;
constexpr std::uint8_t kWillFlag = 0x04;
constexpr std::uint8_t kWillRetainFlag = 0x20;
constexpr std::uint8_t kPasswordFlag = 0x40;
constexpr std::uint8_t kUsernameFlag = 0x80;

constexpr std::string_view kProtocolName = "MQTT";

// The bytes `s` takes as an MQTT string.
std::size_t stringSize(std::string_view s) { return 2 + s.size(); }

// A buffer reserved to the whole frame of a body of `remaining` bytes, with
// the fixed header and the remaining length already in it.
// Received bytes as lower-case hexadecimal digits, two for each.
std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * b.size());
  for (const std::uint8_t byte : b) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

Bytes startFrame(std::uint8_t header, std::size_t remaining) {
  const auto length = encodeRemainingLength(remaining);
  Bytes out;
  out.reserve(1 + length.size + remaining);
  out.push_back(header);
  out.insert(out.end(), length.view().begin(), length.view().end());
  return out;
}

}  // namespace

RemainingLength encodeRemainingLength(std::size_t n) {
  RemainingLength out;
  do {
    auto byte = static_cast<std::uint8_t>(n % 128);
    n /= 128;
    if (n > 0) byte |= 0x80;
    out.bytes[out.size++] = byte;
  } while (n > 0 && out.size < out.bytes.size());
  return out;
}

void writeMqttString(Bytes& buf, std::string_view s) {
  writeUint16(buf, static_cast<std::uint16_t>(s.size()));
  buf.insert(buf.end(), s.begin(), s.end());
}

void writeUint16(Bytes& buf, std::uint16_t v) {
  buf.push_back(static_cast<std::uint8_t>(v >> 8));
  buf.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

Bytes encodeConnect(const ConnectFields& fields) {
  const bool hasUsername = fields.username || fields.password;
  const std::string_view username = fields.username.value_or("");

  std::uint8_t flags = 0;
  if (fields.cleanSession) flags |= kCleanSessionFlag;
  if (fields.will != nullptr) {
    flags |= kWillFlag;
    if (fields.will->retain) flags |= kWillRetainFlag;
  }
  if (fields.password) flags |= kPasswordFlag;
  if (hasUsername) flags |= kUsernameFlag;

  // Protocol name, level, flags and keep-alive, then the payload.
  std::size_t remaining = stringSize(kProtocolName) + 1 + 1 + 2 + stringSize(fields.clientId);
  if (fields.will != nullptr) remaining += stringSize(fields.will->topic) + stringSize(fields.will->payload);
  if (hasUsername) remaining += stringSize(username);
  if (fields.password) remaining += stringSize(*fields.password);

  Bytes out = startFrame(kConnectHeader, remaining);
  writeMqttString(out, kProtocolName);
  out.push_back(kProtocolLevel);
  out.push_back(flags);
  writeUint16(out, fields.keepAliveSeconds);
  writeMqttString(out, fields.clientId);
  if (fields.will != nullptr) {
    writeMqttString(out, fields.will->topic);
    writeMqttString(out, fields.will->payload);
  }
  if (hasUsername) writeMqttString(out, username);
  if (fields.password) writeMqttString(out, *fields.password);
  return out;
}

Bytes encodePublish(std::string_view topic, std::uint16_t packetId, std::string_view payload, bool retain) {
  Bytes out;
  encodePublishTo(out, topic, packetId, payload, retain);
  return out;
}

void encodePublishTo(Bytes& out, std::string_view topic, std::uint16_t packetId, std::string_view payload,
                     bool retain) {
  // Sized once and filled in place: this runs for every message.
  const std::size_t remaining = stringSize(topic) + 2 + payload.size();
  const auto length = encodeRemainingLength(remaining);
  out.resize(1 + length.size + remaining);
  std::uint8_t* p = out.data();
  *p++ = retain ? (kPublishHeader | kRetainFlag) : kPublishHeader;
  p = std::copy_n(length.bytes.begin(), length.size, p);
  *p++ = static_cast<std::uint8_t>(topic.size() >> 8);
  *p++ = static_cast<std::uint8_t>(topic.size() & 0xFF);
  p = std::copy_n(topic.data(), topic.size(), p);
  *p++ = static_cast<std::uint8_t>(packetId >> 8);
  *p++ = static_cast<std::uint8_t>(packetId & 0xFF);
  std::copy_n(payload.data(), payload.size(), p);
}

Bytes encodeDisconnect() { return Bytes{kDisconnectHeader, 0x00}; }

Bytes encodeSubscribe(std::uint16_t packetId, std::string_view filter) {
  Bytes out = startFrame(kSubscribeHeader, 2 + stringSize(filter) + 1);
  writeUint16(out, packetId);
  writeMqttString(out, filter);
  out.push_back(0x00);  // QoS 0
  return out;
}

Bytes encodePingreq() { return Bytes{kPingreqHeader, 0x00}; }

Bytes encodePuback(std::uint16_t packetId) {
  return Bytes{kPubackHeader, 0x02, static_cast<std::uint8_t>(packetId >> 8),
               static_cast<std::uint8_t>(packetId & 0xFF)};
}

std::string_view packetTypeName(std::uint8_t type) {
  static constexpr std::string_view kNames[16] = {
      "reserved",  "CONNECT", "CONNACK",     "PUBLISH",  "PUBACK",  "PUBREC",   "PUBREL",     "PUBCOMP",
      "SUBSCRIBE", "SUBACK",  "UNSUBSCRIBE", "UNSUBACK", "PINGREQ", "PINGRESP", "DISCONNECT", "reserved"};
  return kNames[type & 0x0F];
}

// --- Decoders.

std::optional<std::uint8_t> Reader::byte() {
  if (left() < 1) return std::nullopt;
  return in_[at_++];
}

std::optional<std::uint16_t> Reader::uint16() {
  if (left() < 2) return std::nullopt;
  const auto v = static_cast<std::uint16_t>(in_[at_] << 8 | in_[at_ + 1]);
  at_ += 2;
  return v;
}

std::optional<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
  if (left() < n) return std::nullopt;
  const auto part = in_.subspan(at_, n);
  at_ += n;
  return part;
}

std::span<const std::uint8_t> Reader::rest() {
  const auto part = in_.subspan(at_);
  at_ = in_.size();
  return part;
}

base::Result<std::optional<std::size_t>> decodeRemainingLength(std::uint8_t header,
                                                               std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  std::size_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const auto b = r.byte();
    if (!b) return std::nullopt;
    value |= static_cast<std::size_t>(*b & 0x7F) << (7 * i);
    if ((*b & 0x80) == 0) return value;
  }
  return base::fail("mqtt " + std::string(packetTypeName(header >> 4)) +
                    " malformed: a remaining length longer than four bytes");
}

base::Status decodeConnack(std::span<const std::uint8_t, 4> b) {
  if ((b[0] >> 4) == kConnackType && b[1] == 2) {
    if (b[3] == 0) return {};
    return base::fail(
        "mqtt connack refused with code " + std::to_string(b[3]),
        b[3] == kConnackServerUnavailable ? base::ErrorKind::kUnavailable : base::ErrorKind::kGeneric);
  }
  return base::fail("mqtt connack malformed: " + hex(b));
}

std::string malformedText(std::uint8_t header, std::span<const std::uint8_t> body) {
  const auto length = encodeRemainingLength(std::min(body.size(), kMaxRemainingLength));
  return "mqtt " + std::string(packetTypeName(header >> 4)) + " malformed: " + hex(std::span(&header, 1)) +
         hex(length.view()) + hex(body.first(std::min<std::size_t>(body.size(), 8))) +
         (body.size() > 8 ? "..." : "");
}

base::Result<Ack> decodeAck(std::uint8_t header, std::span<const std::uint8_t> body) {
  const std::uint8_t type = header >> 4;
  const std::size_t size = type == kSubackType ? 3 : 2;
  if ((type != kPubackType && type != kSubackType) || (header & 0x0F) != 0 || body.size() != size) {
    return base::fail(malformedText(header, body));
  }
  Reader r(body);
  Ack ack{.packetId = *r.uint16()};
  if (type == kSubackType) ack.returnCode = *r.byte();
  return ack;
}

base::Result<std::uint8_t> subackReturnCode(std::uint8_t code) {
  if (code > 2 && code != 0x80) return base::fail("mqtt SUBACK malformed: return code " + std::to_string(code));
  return code;
}

base::Status decodePingresp(std::uint8_t header, std::span<const std::uint8_t> body) {
  if (header != (kPingrespType << 4) || !body.empty()) return base::fail(malformedText(header, body));
  return {};
}

base::Result<Publish> decodePublish(std::uint8_t header, std::span<const std::uint8_t> body) {
  const auto malformed = [](std::string_view why) {
    return base::fail("mqtt PUBLISH malformed: " + std::string(why));
  };
  Publish p{.qos = static_cast<std::uint8_t>((header >> 1) & 0x03), .retain = (header & 0x01) != 0};
  if (p.qos == 3) return malformed("QoS 3");
  Reader r(body);
  const auto topicLength = r.uint16();
  if (!topicLength) return malformed("no topic");
  const auto topic = r.take(*topicLength);
  if (!topic) return malformed("shorter than its topic");
  p.topic = std::string_view(reinterpret_cast<const char*>(topic->data()), topic->size());
  if (p.qos > 0) {
    const auto id = r.uint16();
    if (!id) return malformed("shorter than its topic");
    p.packetId = *id;
  }
  p.payload = r.rest();
  return p;
}

}  // namespace mqtt
