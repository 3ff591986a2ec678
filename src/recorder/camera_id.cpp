#include "recorder/camera_id.h"

#include <algorithm>

#include "base/text.h"

namespace recorder {

base::Result<CameraId> CameraId::make(std::string_view value) {
  if (!safeIdentifier(value)) return base::fail(std::string(kSafeIdentifierRule));
  return CameraId(std::string(base::text::trim(value)));
}

bool safeIdentifier(std::string_view value) {
  const std::string_view v = base::text::trim(value);
  const auto letterOrDigit = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // One letter or digit at least: ".", ".." and "-" alone are no name (and
  // "." and ".." steps in the recorder's paths), and an id of separators
  // alone has a slug of separators alone.
  return std::ranges::any_of(v, letterOrDigit) &&
         std::ranges::all_of(v, [&](char c) { return letterOrDigit(c) || c == '-' || c == '_' || c == '.'; });
}

}  // namespace recorder
