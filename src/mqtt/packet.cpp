#include "mqtt/packet.h"

namespace mqtt {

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

Bytes framePacket(std::uint8_t header, std::span<const std::uint8_t> body) {
  Bytes out;
  out.reserve(body.size() + 5);
  out.push_back(header);
  const auto length = encodeRemainingLength(body.size());
  out.insert(out.end(), length.view().begin(), length.view().end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

base::Status writePacket(base::TcpConn& w, std::uint8_t header, std::span<const std::uint8_t> payload) {
  return w.write(framePacket(header, payload));
}

}  // namespace mqtt
