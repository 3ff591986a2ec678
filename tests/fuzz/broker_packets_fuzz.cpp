// The decoders of what a broker sends, on arbitrary bytes read as a stream of
// packets: a first byte, a remaining length, and a body of that length (or
// what is left of the input). Whatever the bytes:
// - a remaining length decodes from at most four bytes, to at most
//   268,435,455, and its minimal encoding reads back to the same value;
// - every failure is a text that begins with "mqtt ";
// - a decoded PUBACK or SUBACK has no flags, the body's size for its type and
//   the identifier its first two bytes spell; a decoded SUBACK's return code
//   is a QoS granted or the refusal;
// - a decoded PUBLISH accounts for every byte of its body (topic, identifier,
//   payload, in that order), and one with QoS 1 encodes back to the same
//   packet.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mqtt/packet.h"
#include "property.h"

namespace {

std::string_view asText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

template <class R>
void requireMqttError(const R& r, std::string_view input) {
  if (r) return;
  fuzz::require(r.error().message().starts_with("mqtt "), "a decoder's error begins with \"mqtt \"",
                {{"input", input}, {"error", r.error().message()}});
}

void checkPacket(std::uint8_t header, std::span<const std::uint8_t> lengthBytes,
                 std::span<const std::uint8_t> body, std::string_view input) {
  const mqtt::PacketType type = mqtt::packetType(header);
  if (type == mqtt::PacketType::kPuback || type == mqtt::PacketType::kSuback) {
    const auto ack = mqtt::decodeAck(header, body);
    requireMqttError(ack, input);
    if (ack) {
      fuzz::require((header & 0x0F) == 0 && body.size() == (type == mqtt::PacketType::kSuback ? 3U : 2U) &&
                        ack->type == type && ack->packetId == (body[0] << 8 | body[1]),
                    "an acknowledgement decodes only from its exact shape", {{"input", input}});
    }
    if (type == mqtt::PacketType::kSuback) {
      const auto suback = mqtt::decodeSuback(header, body);
      requireMqttError(suback, input);
      if (suback) {
        fuzz::require(ack && suback->packetId == ack->packetId &&
                          (suback->returnCode <= 2 || suback->returnCode == mqtt::kSubackRefused),
                      "a SUBACK decodes only with a return code the broker may send", {{"input", input}});
      }
    }
  } else if (type == mqtt::PacketType::kPingresp) {
    requireMqttError(mqtt::decodePingresp(header, body), input);
  } else if (type == mqtt::PacketType::kPublish) {
    const auto publish = mqtt::decodePublish(header, body);
    requireMqttError(publish, input);
    if (publish) {
      const std::size_t idSize = publish->qos > 0 ? 2 : 0;
      fuzz::require(2 + publish->topic.size() + idSize + publish->payload.size() == body.size() &&
                        publish->qos < 3 && asText(body.subspan(2, publish->topic.size())) == publish->topic,
                    "a PUBLISH accounts for every byte of its body", {{"input", input}});
      if (header == 0x32 || header == 0x33) {
        std::string wire(1, static_cast<char>(header));
        wire += asText(lengthBytes);
        wire += asText(body);
        const auto again =
            mqtt::encodePublish(publish->topic, publish->packetId, asText(publish->payload), publish->retain);
        // A remaining length may be spelled with more bytes than it needs;
        // only the minimal spelling encodes back.
        // A packet the input cut short is not the packet its length announced.
        const auto spelled = mqtt::decodeRemainingLength(header, lengthBytes);
        if (spelled && *spelled == body.size() &&
            lengthBytes.size() == mqtt::encodeRemainingLength(body.size()).size) {
          fuzz::require(asText(again) == wire, "a QoS 1 PUBLISH encodes back to its bytes",
                        {{"input", input}, {"again", asText(again)}});
        }
      }
    }
  }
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
