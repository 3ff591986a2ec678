// The recorder's identifier of a camera, checked once: it names the camera in
// the recorder's paths, and the sidecar's topics and identifiers are made of
// it, so it may neither add nor break a path step or a topic level.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace recorder {

// What a camera id may be made of, as the refusal of one says it.
inline constexpr std::string_view kSafeIdentifierRule =
    "only ASCII letters, digits, \"-\", \"_\" and \".\" are allowed, with at least one letter or digit";

// A camera id that is safe in topics, identifiers and the recorder's paths
// (see `safeIdentifier`), trimmed. Made only by `make`, so holding one is
// proof of the check.
class CameraId {
 public:
  // Fails with kSafeIdentifierRule as its text: the caller names the setting.
  static base::Result<CameraId> make(std::string_view value);

  const std::string& text() const { return text_; }

  bool operator==(const CameraId&) const = default;
  friend bool operator==(const CameraId& id, std::string_view text) { return id.text_ == text; }

 private:
  explicit CameraId(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// Whether `value`, trimmed, is made of ASCII letters, digits, "-", "_" and "."
// only, so it can neither add nor break topic levels, with one letter or
// digit at least (see kSafeIdentifierRule).
[[nodiscard]] bool safeIdentifier(std::string_view value);

}  // namespace recorder
