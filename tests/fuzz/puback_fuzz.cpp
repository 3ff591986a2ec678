// The PUBACK check: the input's first two bytes are the identifier of the
// publish (big-endian), the next four the answer. Besides not crashing: only
// 40 02 followed by that identifier is accepted; 40 02 with another
// identifier is a mismatch naming both; anything else is malformed and the
// message shows the four bytes.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "mqtt/client.h"
#include "property.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const auto id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::array<std::uint8_t, 4> b = {data[2], data[3], data[4], data[5]};
  const auto got = mqtt::checkPuback(b, id);

  const bool puback = b[0] == 0x40 && b[1] == 0x02;
  const auto answered = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  const std::string shownId = std::to_string(id);
  if (puback && answered == id) {
    fuzz::require(got.has_value(), "the PUBACK of this publish is accepted",
                  {{"bytes", hex}, {"id", shownId}});
    return 0;
  }
  fuzz::require(!got, "only the PUBACK of this publish is accepted", {{"bytes", hex}, {"id", shownId}});
  const std::string want =
      puback ? "mqtt PUBACK packet id " + std::to_string(answered) + " does not match publish " + shownId
             : "mqtt PUBACK malformed: " + std::string(hex);
  fuzz::require(got.error().message() == want, "the failure names both identifiers or the bytes",
                {{"got", got.error().message()}, {"want", want}});
  return 0;
}
