#include "soak/verdict.h"

#include <algorithm>
#include <cstdio>

namespace soak {
namespace {

constexpr std::size_t kExamples = 8;

std::string seconds(TimePoint t, TimePoint start) {
  char text[32];
  std::snprintf(text, sizeof text, "+%.3fs", std::chrono::duration<double>(t - start).count());
  return text;
}

}  // namespace

Verdict judge(const std::vector<Delivery>& deliveries, std::int64_t detections,
              const std::function<std::optional<TimePoint>(std::int64_t)>& firstServed,
              const std::vector<TimePoint>& replayFaults, TimePoint start) {
  Verdict v;
  std::vector<bool> seen(static_cast<std::size_t>(detections) + 1, false);
  std::int64_t highest = 0;
  std::size_t examples[3] = {0, 0, 0};  // unknown, out of order, unexplained
  const auto note = [&](std::size_t kind, std::string text) {
    if (examples[kind]++ < kExamples) v.problems.push_back(std::move(text));
  };

  for (const Delivery& d : deliveries) {
    const auto served = d.id >= 1 && d.id <= detections ? firstServed(d.id) : std::nullopt;
    if (!served || *served > d.at) {
      ++v.unknown;
      note(0, "row " + std::to_string(d.id) + " arrived at " + seconds(d.at, start) +
                  " but the recorder had not sent it whole before");
      continue;
    }
    const auto index = static_cast<std::size_t>(d.id);
    if (!seen[index]) {
      seen[index] = true;
      ++v.delivered;
      if (d.id < highest) {
        ++v.outOfOrder;
        note(1, "row " + std::to_string(d.id) + " first arrived at " + seconds(d.at, start) + " after row " +
                    std::to_string(highest));
      }
      highest = std::max(highest, d.id);
      continue;
    }
    ++v.duplicates;
    const auto fault = std::upper_bound(replayFaults.begin(), replayFaults.end(), *served);
    if (fault == replayFaults.end() || *fault >= d.at) {
      ++v.unexplained;
      note(2, "row " + std::to_string(d.id) + " arrived again at " + seconds(d.at, start) +
                  " with no sidecar kill or broker restart since it was first sent at " +
                  seconds(*served, start));
    }
  }
  v.lost = detections - v.delivered;
  std::int64_t listed = 0;
  for (std::int64_t id = 1; id <= detections && listed < static_cast<std::int64_t>(kExamples); ++id) {
    if (!seen[static_cast<std::size_t>(id)]) {
      v.problems.push_back("row " + std::to_string(id) + " never arrived");
      ++listed;
    }
  }
  return v;
}

}  // namespace soak
