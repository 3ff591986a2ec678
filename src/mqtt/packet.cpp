#include "mqtt/packet.h"

#include <algorithm>

#include "base/check.h"

namespace mqtt {
namespace {

constexpr std::uint8_t kQos1Flags = 0x02;
constexpr std::uint8_t kRetainFlag = 0x01;
constexpr std::uint8_t kSubscribeFlags = 0x02;  // the reserved flags 0010
constexpr std::uint8_t kProtocolLevel = 0x04;   // 3.1.1
constexpr std::uint8_t kQos0 = 0x00;

constexpr std::uint8_t kCleanSessionFlag = 0x02;
constexpr std::uint8_t kWillFlag = 0x04;
constexpr std::uint8_t kWillRetainFlag = 0x20;
constexpr std::uint8_t kPasswordFlag = 0x40;
constexpr std::uint8_t kUsernameFlag = 0x80;

constexpr std::string_view kProtocolName = "MQTT";

constexpr std::uint8_t headerOf(PacketType type, std::uint8_t flags = 0) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) << 4 | flags);
}

// The bytes `s` takes as an MQTT string.
std::size_t stringSize(std::string_view s) { return 2 + s.size(); }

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

// Sizes `out` to the whole frame of a packet whose body is `remaining` bytes
// (a buffer that was empty gets exactly that capacity) and writes its fixed
// header and remaining length; the body goes through the Writer returned.
Writer startFrame(Bytes& out, std::uint8_t header, std::size_t remaining) {
  const auto length = encodeRemainingLength(remaining);
  out.resize(1 + length.size + remaining);
  Writer w(out);
  w.byte(header);
  for (const std::uint8_t b : length.view()) w.byte(b);
  return w;
}

}  // namespace

std::string_view packetTypeName(PacketType type) {
  static constexpr std::string_view kNames[16] = {
      "reserved",  "CONNECT", "CONNACK",     "PUBLISH",  "PUBACK",  "PUBREC",   "PUBREL",     "PUBCOMP",
      "SUBSCRIBE", "SUBACK",  "UNSUBSCRIBE", "UNSUBACK", "PINGREQ", "PINGRESP", "DISCONNECT", "reserved"};
  return kNames[static_cast<std::uint8_t>(type) & 0x0F];
}

RemainingLength encodeRemainingLength(std::size_t n) {
  HAM_CHECK(n <= kMaxRemainingLength, "a remaining length holds at most 268435455");
  RemainingLength out;
  do {
    auto byte = static_cast<std::uint8_t>(n % 128);
    n /= 128;
    if (n > 0) byte |= 0x80;
    out.bytes[out.size++] = byte;
  } while (n > 0);
  return out;
}

// --- Writer.

std::uint8_t* Writer::take(std::size_t n) {
  HAM_CHECK(n <= left(), "an encoder wrote past the end of the frame it sized");
  std::uint8_t* p = out_.data() + at_;
  at_ += n;
  return p;
}

void Writer::byte(std::uint8_t v) { *take(1) = v; }

void Writer::uint16(std::uint16_t v) {
  std::uint8_t* p = take(2);
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

void Writer::string(std::string_view s) {
  HAM_CHECK(s.size() <= kMaxStringLength, "an MQTT string holds at most 65535 bytes");
  uint16(static_cast<std::uint16_t>(s.size()));
  raw(s);
}

void Writer::raw(std::string_view s) {
  if (s.empty()) return;
  std::copy_n(s.data(), s.size(), take(s.size()));
}

void Writer::finish() const { HAM_CHECK(left() == 0, "an encoder wrote less than the frame it sized"); }

// --- Encoders.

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

  Bytes out;
  Writer w = startFrame(out, headerOf(PacketType::kConnect), remaining);
  w.string(kProtocolName);
  w.byte(kProtocolLevel);
  w.byte(flags);
  w.uint16(fields.keepAliveSeconds);
  w.string(fields.clientId);
  if (fields.will != nullptr) {
    w.string(fields.will->topic);
    w.string(fields.will->payload);
  }
  if (hasUsername) w.string(username);
  if (fields.password) w.string(*fields.password);
  w.finish();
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
  const std::uint8_t flags = retain ? (kQos1Flags | kRetainFlag) : kQos1Flags;
  Writer w = startFrame(out, headerOf(PacketType::kPublish, flags), stringSize(topic) + 2 + payload.size());
  w.string(topic);
  w.uint16(packetId);
  w.raw(payload);
  w.finish();
}

Bytes encodeDisconnect() {
  Bytes out;
  startFrame(out, headerOf(PacketType::kDisconnect), 0).finish();
  return out;
}

Bytes encodeSubscribe(std::uint16_t packetId, std::string_view filter) {
  Bytes out;
  Writer w = startFrame(out, headerOf(PacketType::kSubscribe, kSubscribeFlags), 2 + stringSize(filter) + 1);
  w.uint16(packetId);
  w.string(filter);
  w.byte(kQos0);
  w.finish();
  return out;
}

Bytes encodePingreq() {
  Bytes out;
  startFrame(out, headerOf(PacketType::kPingreq), 0).finish();
  return out;
}

Bytes encodePuback(std::uint16_t packetId) {
  Bytes out;
  Writer w = startFrame(out, headerOf(PacketType::kPuback), 2);
  w.uint16(packetId);
  w.finish();
  return out;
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
  return base::fail("mqtt " + std::string(packetTypeName(packetType(header))) +
                    " malformed: a remaining length longer than four bytes");
}

base::Status decodeConnack(std::uint8_t header, std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  const auto length = r.byte();
  (void)r.byte();  // the session-present flag, not looked at
  const auto code = r.byte();
  if (packetType(header) == PacketType::kConnack && length == 2 && code && r.left() == 0) {
    if (*code == 0) return {};
    return base::fail(
        "mqtt connack refused with code " + std::to_string(*code),
        *code == kConnackServerUnavailable ? base::ErrorKind::kUnavailable : base::ErrorKind::kGeneric);
  }
  return base::fail("mqtt connack malformed: " + hex(std::span(&header, 1)) + hex(bytes));
}

std::string malformedText(std::uint8_t header, std::span<const std::uint8_t> body) {
  const auto length = encodeRemainingLength(std::min(body.size(), kMaxRemainingLength));
  return "mqtt " + std::string(packetTypeName(packetType(header))) +
         " malformed: " + hex(std::span(&header, 1)) + hex(length.view()) +
         hex(body.first(std::min<std::size_t>(body.size(), 8))) + (body.size() > 8 ? "..." : "");
}

base::Result<Ack> decodeAck(std::uint8_t header, std::span<const std::uint8_t> body) {
  const PacketType type = packetType(header);
  const std::size_t size = type == PacketType::kSuback ? 3 : 2;
  if ((type != PacketType::kPuback && type != PacketType::kSuback) || (header & 0x0F) != 0 ||
      body.size() != size) {
    return base::fail(malformedText(header, body));
  }
  Reader r(body);
  return Ack{.type = type, .packetId = *r.uint16()};
}

base::Result<Suback> decodeSuback(std::uint8_t header, std::span<const std::uint8_t> body) {
  if (packetType(header) != PacketType::kSuback) return base::fail(malformedText(header, body));
  HAM_ASSIGN_OR_RETURN(const Ack ack, decodeAck(header, body));
  Reader r(body.subspan(2));
  const std::uint8_t code = *r.byte();
  if (code > 2 && code != kSubackRefused) {
    return base::fail("mqtt SUBACK malformed: return code " + std::to_string(code));
  }
  return Suback{.packetId = ack.packetId, .returnCode = code};
}

base::Status decodePingresp(std::uint8_t header, std::span<const std::uint8_t> body) {
  if (header != headerOf(PacketType::kPingresp) || !body.empty())
    return base::fail(malformedText(header, body));
  return {};
}

base::Result<Publish> decodePublish(std::uint8_t header, std::span<const std::uint8_t> body) {
  const auto malformed = [](std::string_view why) {
    return base::fail("mqtt PUBLISH malformed: " + std::string(why));
  };
  Publish p{.qos = static_cast<std::uint8_t>((header >> 1) & 0x03), .retain = (header & kRetainFlag) != 0};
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
