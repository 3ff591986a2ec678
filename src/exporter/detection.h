// The two records a detection passes through: `Detection`, one row of the
// recorder's detection feed as it arrives, and `DetectionEvent`, the message
// published for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace exporter {

struct Detection {
  std::string ID{};         // a JSON string holding a positive integer; becomes the cursor's after_id
  std::int64_t TimeMS = 0;  // required, not negative; becomes the cursor's from_ms
  std::int64_t PlaybackMS = 0;
  std::int64_t Channel = 0;
  std::string EventType{};
  std::string Label{};
  double Confidence = 0;
  std::string Source{};

  bool operator==(const Detection&) const = default;
};

// The rows of one page of the feed: the first JSON value of `body`, which
// must be an array of row objects (or null: no rows); what follows it is
// ignored. Every row must hold an id that reads as a positive integer and a
// time_ms that is not negative, or the whole page fails: the failure names
// the first such row, as in `[2].id: "abc" is not a positive integer`.
[[nodiscard]] base::Result<std::vector<Detection>> decodeDetections(std::string_view body);

struct DetectionEvent {
  std::string EventType{};
  std::string DeliveryID{};  // camera id + ":detection:" + row id: the same on every repeat
  std::string CameraID{};
  std::string DetectionID{};
  std::int64_t TimeMS = 0;
  std::int64_t PlaybackMS = 0;
  std::string Label{};  // as received
  double Confidence = 0;
  std::string Source{};

  // All nine keys, always, in field order.
  void writeJSON(base::json::Writer& out) const;
  // The compact JSON text; fails only for a confidence that is NaN or
  // infinite.
  [[nodiscard]] base::Result<std::string> encode() const;

  bool operator==(const DetectionEvent&) const = default;
};

}  // namespace exporter
