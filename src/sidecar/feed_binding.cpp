/*
 * Makes the binding of one camera's detection feed, tests a stored binding against another and
 * maps it to and from JSON. Version, resource and mode are fixed on building, so two bindings
 * built here can differ only in camera and source.
 */
#include "sidecar/feed_binding.h"

#include "base/text.h"

namespace sidecar {

FeedBinding NewDetectionFeedBinding(std::string_view cameraID, std::string_view source) {
  // Blanks around a setting make no new feed: " main " and "main" both give the source "main".
  return FeedBinding{
      .Version = 1,
      .Resource = "detections",
      .CameraID = std::string(base::text::trim(cameraID)),
      .Source = std::string(base::text::trim(source)),
      .Mode = "ingest",
  };
}

bool FeedBinding::Matches(const FeedBinding& expected) const { return Version > 0 && *this == expected; }

void FeedBinding::writeJSON(base::json::Writer& out) const {
  out.beginObject();
  out.key("version").value(Version);
  out.key("resource").value(Resource);
  out.key("camera_id").value(CameraID);
  if (!Source.empty()) out.key("source").value(Source);
  out.key("mode").value(Mode);
  out.endObject();
}

base::json::Slot FeedBinding::jsonSlot() {
  // Keys are matched exactly and must stay the ones writeJSON writes, or a saved field would not
  // be read back.
  return base::json::Slot::object([this](std::string_view key) -> std::optional<base::json::Slot> {
    if (key == "version") return base::json::Slot::integer(Version);
    if (key == "resource") return base::json::Slot::text(Resource);
    if (key == "camera_id") return base::json::Slot::text(CameraID);
    if (key == "source") return base::json::Slot::text(Source);
    if (key == "mode") return base::json::Slot::text(Mode);
    return std::nullopt;
  });
}

}  // namespace sidecar
