// The CONNACK check on the first four bytes of the input. Besides not
// crashing: only a CONNACK (type 2, any flags) of remaining length 2 with
// return code 0 is accepted, whatever its session-present byte; a CONNACK
// with another code is refused with that code; anything else is malformed and
// the message shows the four bytes.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "mqtt/client.h"
#include "property.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::array<std::uint8_t, 4> b = {data[0], data[1], data[2], data[3]};
  const auto got = mqtt::checkConnack(b);

  const bool connack = (b[0] & 0xF0) == 0x20 && b[1] == 0x02;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  if (connack && b[3] == 0) {
    fuzz::require(got.has_value(), "an accepting CONNACK is accepted", {{"bytes", hex}});
    return 0;
  }
  fuzz::require(!got, "only an accepting CONNACK is accepted", {{"bytes", hex}});
  const std::string want = connack ? "mqtt connack refused with code " + std::to_string(b[3])
                                   : "mqtt connack malformed: " + std::string(hex);
  fuzz::require(got.error().message() == want, "the failure names the code or the bytes",
                {{"bytes", hex}, {"got", got.error().message()}, {"want", want}});
  return 0;
}
