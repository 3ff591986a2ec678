#include <utility>

#include "exporter/bridge.h"

namespace exporter {

PollResult Bridge::pollOnce(const base::Context& ctx, const Cursor& cursor) const {
  if (auto invalid = validate()) return {cursor, std::move(invalid)};
  const PageBounds bounds = pageBounds();
  // Valid once validation has passed.
  const std::string base = normalizeTopicPrefix(topicPrefix).value() + "/cameras/" + cameraId;
  const std::string detectionsTopic = base + "/detections";
  const std::string latestTopic = base + "/latest_detection";

  // `next` moves only past rows that are handled completely, so on every way
  // out it is safe to save: nothing after it has been skipped.
  Cursor next = cursor;
  for (std::int64_t page = 0; page < bounds.maxPages; ++page) {
    auto rows = fetchDetections(ctx, next, bounds.pageSize);
    if (!rows) return {std::move(next), std::move(rows.error())};

    for (const Detection& detection : *rows) {
      if (matches(detection)) {
        auto payload = detectionEvent(detection).encode();
        if (!payload) return {std::move(next), base::wrap(std::move(payload.error()), "encode detection")};
        if (auto sent = publisher->publishQos1(ctx, detectionsTopic, *payload, false); !sent) {
          return {std::move(next), base::wrap(std::move(sent.error()), "publish detection")};
        }
        if (auto sent = publisher->publishQos1(ctx, latestTopic, *payload, true); !sent) {
          return {std::move(next), base::wrap(std::move(sent.error()), "publish latest detection")};
        }
      }
      // Filtered rows move the cursor too: they are handled by being skipped.
      next = cursorAfter(next, detection);
    }
    // A short or empty page means the feed has been read to its end for now.
    if (std::cmp_less(rows->size(), bounds.pageSize)) break;
  }
  return {std::move(next), std::nullopt};
}

DetectionEvent Bridge::detectionEvent(const Detection& detection) const {
  return DetectionEvent{
      .eventType = eventType(detection),
      .deliveryId = cameraId + ":detection:" + detection.id,
      .cameraId = cameraId,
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
