// What the soak concludes from the deliveries the consumer saw: what was
// lost, whether the first deliveries kept the feed's order, and whether every
// repeat is explained by a fault that makes the sidecar (or the broker) send
// something again.
//
// Which faults explain a repeat: a SIGKILL of the sidecar (it publishes again
// what lies after its saved cursor) and a broker restart (a publish whose
// acknowledgement was lost is sent again by the next session, and the broker
// delivers again what its consumer had not acknowledged). The recorder's
// faults explain none: a failed poll keeps its progress in the cursor file,
// so the next session starts behind the last row it published.
//
// A repeat of row r is explained when such a fault happened after the
// recorder first sent r in a complete answer (the sidecar cannot have
// published r before then) and before the repeat arrived. The first arrival
// of r is not the bound: a fault can fall between the sidecar's publish and
// the broker's delivery of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "soak/delivery_log.h"

namespace soak {

using TimePoint = std::chrono::steady_clock::time_point;

struct Verdict {
  std::int64_t delivered = 0;  // distinct rows of the feed that arrived
  std::int64_t lost = 0;
  std::int64_t duplicates = 0;  // arrivals beyond the first of a row
  std::int64_t unexplained = 0;
  std::int64_t outOfOrder = 0;  // first arrivals below an earlier first arrival
  std::int64_t unknown = 0;     // arrivals of rows the feed does not hold or never sent whole
  // The first few cases of each problem, for the failure message.
  std::vector<std::string> problems;
};

// `deliveries` in order of arrival, for a feed of rows 1..`detections`;
// `firstServed` as the recorder tells it; `replayFaults` the moments of the
// faults that explain a repeat, ascending; `start` the origin of the times
// printed.
Verdict judge(const std::vector<Delivery>& deliveries, std::int64_t detections,
              const std::function<std::optional<TimePoint>(std::int64_t)>& firstServed,
              const std::vector<TimePoint>& replayFaults, TimePoint start);

}  // namespace soak
