// The decoders of what a broker sends, on arbitrary bytes read as a stream of
// packets: a first byte, a remaining length, and a body of that length (or
// what is left of the input). Every packet is read as both versions, 3.1.1
// and 5. Whatever the bytes:
// - a remaining length decodes from at most four bytes, to at most
//   268,435,455, and its minimal encoding reads back to the same value;
// - every failure, of a decoder or of checkConnack, is a text that begins
//   with "mqtt ";
// - 3.1.1: a CONNACK decodes only as its four exact bytes and is accepted
//   only with code 0 (kind unavailable for code 3 alone); a decoded PUBACK or
//   SUBACK has no flags, the body's size for its type and the identifier its
//   first two bytes spell; a decoded SUBACK's return code is a QoS granted or
//   the refusal; a decoded PUBLISH accounts for every byte of its body
//   (topic, identifier, payload, in that order), and one with QoS 1 encodes
//   back to the same packet;
// - 5: a CONNACK decodes with no flags but session present and a success or
//   refusal code, or as the two bytes of a 3.1.1 answer; checkConnack accepts
//   only a version 5 success whose broker grants QoS 1 and keeps retained
//   messages, and answers kind unavailable for exactly the codes that send
//   the client to another address; a refusal it answers names the reason,
//   then at most a hint on the setting to check; a PUBACK decodes only with a reason code a
//   PUBACK may carry and a SUBACK only with a QoS granted or a refusal; a
//   DISCONNECT decodes only without flags, with the code its first byte
//   spells; a PUBLISH decodes only when 3.1.1 reads it too, its properties
//   between the identifier and the payload, and one with QoS 1 and no
//   properties encodes back to the same packet;
// - properties decode with every value in its range, only where the client's
//   packet type allows them, and every view a decoder hands out (Reason
//   String, Server Reference, topic, ...) lies inside the body.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mqtt/packet.h"
#include "property.h"

namespace {

using mqtt::PacketType;
using mqtt::Version;

std::string_view asText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

template <class R>
void requireMqttError(const R& r, std::string_view input) {
  if (r) return;
  fuzz::require(r.error().message().starts_with("mqtt "), "a decoder's error begins with \"mqtt \"",
                {{"input", input}, {"error", r.error().message()}});
}

bool inside(std::optional<std::string_view> view, std::span<const std::uint8_t> body) {
  if (!view) return true;
  const auto* p = reinterpret_cast<const std::uint8_t*>(view->data());
  return view->empty() || (p >= body.data() && p + view->size() <= body.data() + body.size());
}

// The first two bytes of `body`, high first.
std::uint16_t idOf(std::span<const std::uint8_t> body) {
  return static_cast<std::uint16_t>(body[0] << 8 | body[1]);
}

// What holds of any properties decoded for a packet of `type` from `body`.
void checkProperties(PacketType type, const mqtt::Properties& p, std::span<const std::uint8_t> body,
                     std::string_view input) {
  fuzz::require(p.maximumQos.value_or(0) <= 1 && p.retainAvailable.value_or(0) <= 1 &&
                    p.receiveMaximum.value_or(1) != 0 && p.maximumPacketSize.value_or(1) != 0 &&
                    p.topicAlias.value_or(1) != 0,
                "a property decodes only with a value in its range", {{"input", input}});
  fuzz::require(inside(p.reasonString, body) && inside(p.serverReference, body) &&
                    inside(p.assignedClientIdentifier, body),
                "a property's text lies inside the body", {{"input", input}});
  const bool connackOnly = p.maximumQos || p.retainAvailable || p.receiveMaximum || p.maximumPacketSize ||
                           p.assignedClientIdentifier || p.topicAliasMaximum || p.serverKeepAlive;
  fuzz::require((!connackOnly || type == PacketType::kConnack) &&
                    (!p.topicAlias || type == PacketType::kPublish) &&
                    (!p.serverReference || type == PacketType::kConnack || type == PacketType::kDisconnect) &&
                    (!p.reasonString || (type != PacketType::kPublish && type != PacketType::kConnect)),
                "a property decodes only in a packet that may carry it", {{"input", input}});
}

// The property list at the start of `body`, read for a packet of the type
// `header` names: whatever the type, so that every placement rule is tried.
void checkPropertyList(std::uint8_t header, std::span<const std::uint8_t> body, std::string_view input) {
  const PacketType type = mqtt::packetType(header);
  mqtt::Reader r(body);
  const auto p = mqtt::decodeProperties(type, r);
  requireMqttError(p, input);
  if (!p) return;
  mqtt::Reader again(body);
  const auto length = again.varInt();
  fuzz::require(length && again.left() >= *length && r.left() == again.left() - *length,
                "properties take their length and exactly as many bytes", {{"input", input}});
  const bool carriesNone =
      type == PacketType::kPingreq || type == PacketType::kPingresp || static_cast<unsigned>(type) == 0;
  fuzz::require(!carriesNone || *length == 0, "a packet type without properties decodes only an empty list",
                {{"input", input}});
  checkProperties(type, *p, body, input);
}

void checkConnack(std::uint8_t header, std::span<const std::uint8_t> lengthBytes,
                  std::span<const std::uint8_t> body, std::string_view input) {
  // 3.1.1: the client reads the three bytes after the first at once.
  const std::span<const std::uint8_t> three(lengthBytes.data(), lengthBytes.size() + body.size());
  const auto old = mqtt::decodeConnack(header, three, Version::kV311);
  requireMqttError(old, input);
  const bool exact = mqtt::packetType(header) == PacketType::kConnack && three.size() == 3 && three[0] == 2;
  fuzz::require(old.has_value() == exact, "a 3.1.1 CONNACK decodes from its exact shape alone",
                {{"input", input}});
  if (old) {
    fuzz::require(old->code == three[2] && old->sessionPresent == ((three[1] & 1) != 0),
                  "a 3.1.1 CONNACK reads its flags and code", {{"input", input}});
    const auto status = mqtt::checkConnack(*old, Version::kV311);
    requireMqttError(status, input);
    fuzz::require(status.has_value() == (old->code == 0) &&
                      (status || (status.error().kind() == base::ErrorKind::kUnavailable) ==
                                     (old->code == mqtt::kConnackServerUnavailable)),
                  "a 3.1.1 CONNACK is accepted with code 0 alone", {{"input", input}});
  }

  const auto connack = mqtt::decodeConnack(header, body, Version::kV5);
  requireMqttError(connack, input);
  if (!connack) return;
  const mqtt::Connack& c = *connack;
  fuzz::require(body.size() >= 2 && c.code == body[1] && c.sessionPresent == ((body[0] & 1) != 0) &&
                    c.legacy == (body.size() == 2),
                "a version 5 CONNACK reads its flags and code", {{"input", input}});
  if (!c.legacy) {
    fuzz::require((header & 0x0F) == 0 && body[0] <= 1 && (c.code == 0 || c.code >= 0x80),
                  "a version 5 CONNACK decodes only with its flags and a success or a refusal",
                  {{"input", input}});
    checkProperties(PacketType::kConnack, c.properties, body, input);
  }
  const auto status = mqtt::checkConnack(c, Version::kV5);
  requireMqttError(status, input);
  const bool accept = !c.legacy && c.code == 0 && c.properties.maximumQos.value_or(1) != 0 &&
                      c.properties.retainAvailable.value_or(1) != 0;
  fuzz::require(status.has_value() == accept,
                "a version 5 CONNACK is accepted only as a success with QoS 1 and retained messages",
                {{"input", input}});
  if (status) return;
  const std::string& text = status.error().message();
  const bool elsewhere =
      !c.legacy && (c.code == mqtt::reason::kServerUnavailable || c.code == mqtt::reason::kServerBusy ||
                    c.code == mqtt::reason::kUseAnotherServer || c.code == mqtt::reason::kServerMoved);
  fuzz::require((status.error().kind() == base::ErrorKind::kUnavailable) == elsewhere,
                "a refusal is kind unavailable exactly when another address may serve",
                {{"input", input}, {"error", text}});
  if (c.legacy || c.code == mqtt::reason::kUnsupportedProtocolVersion) {
    fuzz::require(text.find("MQTT_PROTOCOL=3.1.1") != std::string::npos,
                  "a broker that does not speak 5 is named with the setting that fixes it",
                  {{"input", input}, {"error", text}});
  } else if (c.code != 0) {
    // The reason, then at most a hint on the setting to check.
    const std::string named = "mqtt connack: the broker refused the connection: " +
                              mqtt::reasonText(c.code, c.properties.reasonString);
    const std::string_view after = std::string_view(text).substr(std::min(named.size(), text.size()));
    fuzz::require(
        text.starts_with(named) && (after.empty() || (after.starts_with(" (check ") && after.ends_with(")"))),
        "a refusal names its reason", {{"input", input}, {"error", text}});
  }
}

void checkAcks(std::uint8_t header, std::span<const std::uint8_t> body, std::string_view input) {
  const PacketType type = mqtt::packetType(header);
  const auto ack = mqtt::decodeAck(header, body, Version::kV311);
  requireMqttError(ack, input);
  if (ack) {
    fuzz::require((header & 0x0F) == 0 && body.size() == (type == PacketType::kSuback ? 3U : 2U) &&
                      ack->type == type && ack->packetId == idOf(body),
                  "an acknowledgement decodes only from its exact shape", {{"input", input}});
  }
  if (type == PacketType::kSuback) {
    const auto suback = mqtt::decodeSuback(header, body, Version::kV311);
    requireMqttError(suback, input);
    if (suback) {
      fuzz::require(ack && suback->packetId == ack->packetId &&
                        (suback->returnCode <= 2 || suback->returnCode == mqtt::kSubackRefused),
                    "a SUBACK decodes only with a return code the broker may send", {{"input", input}});
    }
  }

  const auto ack5 = mqtt::decodeAck(header, body, Version::kV5);
  requireMqttError(ack5, input);
  if (ack5) {
    fuzz::require((header & 0x0F) == 0 && ack5->type == type && body.size() >= 2 &&
                      ack5->packetId == idOf(body) && inside(ack5->reasonString, body),
                  "a version 5 acknowledgement has no flags and the identifier its first two bytes spell",
                  {{"input", input}});
    if (type == PacketType::kPuback) {
      fuzz::require(ack5->code == (body.size() > 2 ? body[2] : 0) &&
                        (mqtt::pubackAccepted(ack5->code) || ack5->code >= 0x80) &&
                        (!ack5->reasonString || body.size() > 3),
                    "a version 5 PUBACK decodes only with a reason code a PUBACK carries",
                    {{"input", input}});
    } else {
      fuzz::require(body.size() >= 4 && ack5->code == 0, "a version 5 SUBACK carries properties and its code",
                    {{"input", input}});
    }
  }
  if (type == PacketType::kSuback) {
    const auto suback = mqtt::decodeSuback(header, body, Version::kV5);
    requireMqttError(suback, input);
    if (suback) {
      fuzz::require(ack5 && suback->packetId == ack5->packetId && suback->returnCode == body.back() &&
                        suback->reasonString == ack5->reasonString &&
                        (suback->returnCode <= 2 || mqtt::subackRefused(suback->returnCode)),
                    "a version 5 SUBACK decodes only with a QoS granted or a refusal", {{"input", input}});
    }
  }
}

void checkDisconnect(std::uint8_t header, std::span<const std::uint8_t> body, std::string_view input) {
  const auto d = mqtt::decodeDisconnect(header, body);
  requireMqttError(d, input);
  if (!d) return;
  fuzz::require(
      header == 0xE0 && d->code == (body.empty() ? 0 : body[0]) && (body.size() > 1 || !d->reasonString) &&
          inside(d->reasonString, body) && inside(d->serverReference, body),
      "a DISCONNECT decodes only without flags, with the code its first byte spells", {{"input", input}});
}

void checkPublish(std::uint8_t header, std::span<const std::uint8_t> lengthBytes,
                  std::span<const std::uint8_t> body, std::string_view input) {
  std::string wire(1, static_cast<char>(header));
  wire += asText(lengthBytes);
  wire += asText(body);
  // A remaining length may be spelled with more bytes than it needs; only
  // the minimal spelling encodes back.
  // A packet the input cut short is not the packet its length announced.
  const auto spelled = mqtt::decodeRemainingLength(header, lengthBytes);
  const bool whole = spelled && *spelled == body.size() &&
                     lengthBytes.size() == mqtt::encodeRemainingLength(body.size()).size;

  const auto publish = mqtt::decodePublish(header, body, Version::kV311);
  requireMqttError(publish, input);
  if (publish) {
    const std::size_t idSize = publish->qos > 0 ? 2 : 0;
    fuzz::require(2 + publish->topic.size() + idSize + publish->payload.size() == body.size() &&
                      publish->qos < 3 && asText(body.subspan(2, publish->topic.size())) == publish->topic,
                  "a PUBLISH accounts for every byte of its body", {{"input", input}});
    if ((header == 0x32 || header == 0x33) && whole) {
      const auto again = mqtt::encodePublish(publish->topic, publish->packetId, asText(publish->payload),
                                             publish->retain, Version::kV311);
      fuzz::require(asText(again) == wire, "a QoS 1 PUBLISH encodes back to its bytes",
                    {{"input", input}, {"again", asText(again)}});
    }
  }

  const auto publish5 = mqtt::decodePublish(header, body, Version::kV5);
  requireMqttError(publish5, input);
  if (!publish5) return;
  // Version 5 puts the properties between the identifier and the payload;
  // 3.1.1 reads them as the payload's start.
  fuzz::require(publish && publish5->topic == publish->topic && publish5->packetId == publish->packetId &&
                    publish5->qos == publish->qos && publish5->retain == publish->retain &&
                    inside(publish5->topic, body),
                "a version 5 PUBLISH reads as 3.1.1 up to its properties", {{"input", input}});
  const std::size_t head = 2 + publish5->topic.size() + (publish5->qos > 0 ? 2 : 0);
  mqtt::Reader r(body.subspan(head));
  const auto length = r.varInt();
  fuzz::require(length && r.left() >= *length && publish5->payload.size() == r.left() - *length &&
                    publish5->payload.data() + publish5->payload.size() == body.data() + body.size(),
                "a version 5 PUBLISH accounts for every byte of its body", {{"input", input}});
  if ((header == 0x32 || header == 0x33) && whole && body[head] == 0) {
    const auto again = mqtt::encodePublish(publish5->topic, publish5->packetId, asText(publish5->payload),
                                           publish5->retain, Version::kV5);
    fuzz::require(asText(again) == wire,
                  "a version 5 QoS 1 PUBLISH without properties encodes back to its bytes",
                  {{"input", input}, {"again", asText(again)}});
  }
}

void checkPacket(std::uint8_t header, std::span<const std::uint8_t> lengthBytes,
                 std::span<const std::uint8_t> body, std::string_view input) {
  switch (mqtt::packetType(header)) {
    case PacketType::kConnack:
      checkConnack(header, lengthBytes, body, input);
      break;
    case PacketType::kPuback:
    case PacketType::kSuback:
      checkAcks(header, body, input);
      break;
    case PacketType::kPingresp:
      requireMqttError(mqtt::decodePingresp(header, body), input);
      break;
    case PacketType::kPublish:
      checkPublish(header, lengthBytes, body, input);
      break;
    case PacketType::kDisconnect:
      checkDisconnect(header, body, input);
      break;
    default:
      break;
  }
  checkPropertyList(header, body, input);
  const std::string text = mqtt::malformedText(header, body);
  fuzz::require(text.starts_with("mqtt ") && text.find('\n') == std::string::npos,
                "a malformed packet is named on one line", {{"input", input}, {"text", text}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    const std::uint8_t header = in[0];
    in = in.subspan(1);
    std::size_t have = 0;
    std::optional<std::size_t> remaining;
    for (;;) {
      const auto decoded = mqtt::decodeRemainingLength(header, in.first(have));
      requireMqttError(decoded, input);
      if (!decoded) return 0;
      if (*decoded) {
        remaining = *decoded;
        break;
      }
      if (have == in.size()) return 0;
      ++have;
    }
    fuzz::require(have >= 1 && have <= 4 && *remaining <= mqtt::kMaxRemainingLength,
                  "a remaining length takes one to four bytes and stays in range", {{"input", input}});
    const auto minimal = mqtt::encodeRemainingLength(*remaining);
    const auto back = mqtt::decodeRemainingLength(header, minimal.view());
    fuzz::require(back && *back == remaining, "the minimal encoding of a length reads back",
                  {{"input", input}});
    const auto lengthBytes = in.first(have);
    in = in.subspan(have);
    const auto body = in.first(std::min(*remaining, in.size()));
    in = in.subspan(body.size());
    checkPacket(header, lengthBytes, body, input);
  }
  return 0;
}
