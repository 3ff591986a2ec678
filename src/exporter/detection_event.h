// The message published for a detection: what Home Assistant's event entity
// receives on the detections topic and keeps as the latest one.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace exporter {

struct DetectionEvent {
  std::string eventType{};
  std::string deliveryId{};  // camera id + ":detection:" + row id: the same on every repeat
  std::string cameraId{};
  std::string detectionId{};
  std::int64_t timeMs = 0;
  std::int64_t playbackMs = 0;
  std::string label{};  // as received (cut at recorder::kMaxRowTextBytes by the decoder)
  double confidence = 0;
  std::string source{};

  // All nine keys, always, in field order.
  void writeJson(base::json::Writer& out) const;
  // The compact JSON text; fails only for a confidence that is NaN or
  // infinite.
  base::Result<std::string> encode() const;

  bool operator==(const DetectionEvent&) const = default;
};

}  // namespace exporter
