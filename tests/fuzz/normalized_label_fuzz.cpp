// Label normalisation on arbitrary bytes. Besides not crashing: the result is
// valid UTF-8 made of letters, decimal digits and "_" only, with no "_" at
// either end or twice in a row, and normalising it again gives it back.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "exporter/labels.h"
#include "property.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace text = base::text;
  const std::string_view label = fuzz::bytes(data, size);
  const std::string out = exporter::normalizedLabel(label);

  fuzz::require(text::isValidUtf8(out), "the result is valid UTF-8", {{"label", label}, {"out", out}});
  for (std::size_t i = 0; i < out.size();) {
    const auto r = text::decodeRune(out, i);
    fuzz::require(r.value == '_' || text::isLetter(r.value) || text::isDigit(r.value),
                  "only letters, digits and _", {{"label", label}, {"out", out}});
    i += r.size;
  }
  fuzz::require(!out.starts_with('_') && !out.ends_with('_') && out.find("__") == std::string::npos,
                "no _ at either end or doubled", {{"label", label}, {"out", out}});
  const std::string again = exporter::normalizedLabel(out);
  fuzz::require(again == out, "normalising twice changes nothing",
                {{"label", label}, {"out", out}, {"again", again}});
  return 0;
}
