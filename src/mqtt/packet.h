// MQTT 3.1.1 control-packet framing: the fixed header, the remaining length
// and the length-prefixed string that packet bodies are built from.
//
// An encoder here is a pure function of its fields. The callers keep to the
// limits of the format before encoding: a string carries at most
// `kMaxStringLength` bytes and a body at most `kMaxRemainingLength`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"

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

// The whole packet: `header`, the remaining length of `body`, `body`; built
// in one buffer sized for the largest length so it never grows.
Bytes framePacket(std::uint8_t header, std::span<const std::uint8_t> body);

// Sends the packet framed from `header` and `payload` in a single write and
// returns the connection's error unchanged.
[[nodiscard]] base::Status writePacket(base::TcpConn& w, std::uint8_t header,
                                       std::span<const std::uint8_t> payload);

}  // namespace mqtt
