#include "exporter/exporter.h"

#include <utility>

#include "base/text.h"

namespace exporter {

base::Result<Exporter> Exporter::make(const Bridge& bridge) {
  if (auto invalid = bridge.validate()) return base::fail(std::move(*invalid));
  // Cannot fail once the settings passed validation.
  ASSIGN_OR_RETURN(Topics topics, Topics::make(bridge.topicPrefix, bridge.discoveryPrefix, bridge.cameraId));
  std::string deviceName(base::text::trim(bridge.cameraName));
  if (deviceName.empty()) deviceName = bridge.cameraId;
  return Exporter(std::move(topics), DetectionFeed::of(bridge),
                  LabelFilter{.labels = bridge.labels, .minimumConfidence = bridge.minimumConfidence},
                  std::move(deviceName), bridge.pageBounds());
}

DetectionEvent Exporter::detectionEvent(const Detection& detection) const {
  return DetectionEvent{
      .eventType = filter_.eventType(detection),
      .deliveryId = feed_.cameraId + ":detection:" + detection.id,
      .cameraId = feed_.cameraId,
      .detectionId = detection.id,
      .timeMs = detection.timeMs,
      .playbackMs = detection.playbackMs,
      .label = detection.label,
      .confidence = detection.confidence,
      .source = detection.source,
  };
}

Cursor cursorAfter(const Cursor& cursor, const Detection& detection) {
  Cursor next = cursor;
  next.fromMs = detection.timeMs;
  next.afterId = detection.id;
  return next;
}

}  // namespace exporter
