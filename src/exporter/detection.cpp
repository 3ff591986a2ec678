/*
 * Reads a page of detection rows from JSON and writes the event published for a row.
 * decodeDetections binds array elements to Detection fields through jsonSlot, while DetectionEvent
 * goes the other way: encode runs writeJSON on a new writer and returns the finished text.
 */
#include "exporter/detection.h"

#include <utility>

namespace exporter {

base::json::Slot Detection::jsonSlot() {
  using base::json::Slot;
  // The lambda holds a pointer to this row, which must not move while the slot is in use.
  return Slot::object([this](std::string_view key) -> std::optional<Slot> {
    if (key == "id") return Slot::text(ID);
    if (key == "time_ms") return Slot::integer(TimeMS);
    if (key == "playback_ms") return Slot::integer(PlaybackMS);
    if (key == "channel") return Slot::integer(Channel);
    if (key == "event_type") return Slot::text(EventType);
    if (key == "label") return Slot::text(Label);
    if (key == "confidence") return Slot::number(Confidence);
    if (key == "source") return Slot::text(Source);
    return std::nullopt;
  });
}

base::Result<std::vector<Detection>> decodeDetections(std::string_view body) {
  std::vector<Detection> rows;
  const auto slot = base::json::Slot::arrayOf(rows, [](Detection& row) { return row.jsonSlot(); });
  // On failure the local rows are discarded, so a caller never gets part of a page.
  if (auto read = base::json::readFirst(body, slot); !read) return base::fail(std::move(read.error()));
  return rows;
}

void DetectionEvent::writeJSON(base::json::Writer& out) const {
  out.beginObject();
  out.key("event_type").value(EventType);
  out.key("delivery_id").value(DeliveryID);
  out.key("camera_id").value(CameraID);
  out.key("detection_id").value(DetectionID);
  out.key("time_ms").value(TimeMS);
  out.key("playback_ms").value(PlaybackMS);
  out.key("label").value(Label);
  out.key("confidence").value(Confidence);
  out.key("source").value(Source);
  out.endObject();
}

base::Result<std::string> DetectionEvent::encode() const {
  base::json::Writer out;
  writeJSON(out);
  // writeJSON returns nothing, so a value that cannot be written is reported only here.
  return std::move(out).finish();
}

}  // namespace exporter
