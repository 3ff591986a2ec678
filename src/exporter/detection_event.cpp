/*
 * Serializes a detection event as one JSON object: encode() owns the writer, writeJson() fills it,
 * and finishing it gives the text.
 */
#include "exporter/detection_event.h"

#include <utility>

namespace exporter {

void DetectionEvent::writeJson(base::json::Writer& out) const {
  out.beginObject();
  out.key("event_type").value(eventType);
  out.key("delivery_id").value(deliveryId);
  out.key("camera_id").value(cameraId);
  out.key("detection_id").value(detectionId);
  out.key("time_ms").value(timeMs);
  out.key("playback_ms").value(playbackMs);
  out.key("label").value(label);
  out.key("confidence").value(confidence);
  out.key("source").value(source);
  out.endObject();
}

base::Result<std::string> DetectionEvent::encode() const {
  base::json::Writer out;
  writeJson(out);
  // writeJson() returns no status, so a NaN or infinite confidence surfaces only here.
  return std::move(out).finish();
}

}  // namespace exporter
