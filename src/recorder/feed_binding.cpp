/*
 * Builds a feed's binding, compares it with a stored one and carries it to and from JSON. Trimming
 * happens only on building, so a stored camera of "porch-1 " does not match a built "porch-1".
 */
#include "recorder/feed_binding.h"

#include "base/text.h"

namespace recorder {

FeedBinding feedBinding(std::string_view resource, std::string_view cameraId, std::string_view source,
                        std::string_view mode) {
  return FeedBinding{
      .version = kFeedBindingVersion,
      .resource = std::string(resource),
      .cameraId = std::string(base::text::trim(cameraId)),
      .source = std::string(base::text::trim(source)),
      .mode = std::string(mode),
  };
}

// Two default bindings are equal, yet do not match: their version 0 fails the first test.
bool FeedBinding::matches(const FeedBinding& expected) const { return version > 0 && *this == expected; }

void FeedBinding::writeJson(base::json::Writer& out) const {
  out.beginObject();
  out.key("version").value(version);
  out.key("resource").value(resource);
  out.key("camera_id").value(cameraId);
  // Leaving the key out loses nothing when the text is read into a fresh binding, whose source
  // starts empty.
  if (!source.empty()) out.key("source").value(source);
  out.key("mode").value(mode);
  out.endObject();
}

base::json::Slot FeedBinding::jsonSlot() {
  // The lambda keeps `this`, so the binding must outlive the slot and not move meanwhile.
  return base::json::Slot::object([this](std::string_view key) -> std::optional<base::json::Slot> {
    if (key == "version") return base::json::Slot::integer(version);
    if (key == "resource") return base::json::Slot::text(resource);
    if (key == "camera_id") return base::json::Slot::text(cameraId);
    if (key == "source") return base::json::Slot::text(source);
    if (key == "mode") return base::json::Slot::text(mode);
    return std::nullopt;
  });
}

}  // namespace recorder
