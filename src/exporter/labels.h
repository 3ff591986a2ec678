// Which detections are published, and with which event type: the label filter
// and the minimum confidence, and the event types announced to Home Assistant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "recorder/detection.h"

namespace exporter {

struct LabelFilter {
  std::vector<std::string> labels{};  // as configured; empty: every label, default event types
  double minimumConfidence = 0;

  // The normalised labels announced to Home Assistant: the configured ones
  // (or person, vehicle, animal, motion when none are), without empty ones
  // and repeats, then "other" exactly once, last.
  [[nodiscard]] std::vector<std::string> eventTypes() const;
  // The event type of a detection: its label, else the recorder's event type,
  // when that normalises to one of `eventTypes`; "other" otherwise.
  [[nodiscard]] std::string eventType(const recorder::Detection& detection) const;
  // Whether a detection is published: confidence at least the minimum and,
  // when labels are configured, its label equal to one after normalising.
  [[nodiscard]] bool matches(const recorder::Detection& detection) const;
};

// `label` trimmed and lower-cased, letters and decimal digits kept, runs of
// "-", "_" and white space turned into one "_" between them, everything else
// dropped: "Pick-up (4x4)" becomes "pick_up_4x4".
[[nodiscard]] std::string normalizedLabel(std::string_view label);

}  // namespace exporter
