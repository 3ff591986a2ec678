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
  if (fields.will) {
    flags |= kWillFlag;
    if (fields.will->retain) flags |= kWillRetainFlag;
  }
  if (fields.password) flags |= kPasswordFlag;
  if (hasUsername) flags |= kUsernameFlag;

  // Protocol name, level, flags and keep-alive, then the payload.
  std::size_t remaining = stringSize(kProtocolName) + 1 + 1 + 2 + stringSize(fields.clientId);
  if (fields.will) remaining += stringSize(fields.will->topic) + stringSize(fields.will->payload);
  if (hasUsername) remaining += stringSize(username);
  if (fields.password) remaining += stringSize(*fields.password);

  Bytes out = startFrame(kConnectHeader, remaining);
  writeMqttString(out, kProtocolName);
  out.push_back(kProtocolLevel);
  out.push_back(flags);
  writeUint16(out, fields.keepAliveSeconds);
  writeMqttString(out, fields.clientId);
  if (fields.will) {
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

}  // namespace mqtt
