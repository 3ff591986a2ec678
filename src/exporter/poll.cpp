#include <utility>

#include "exporter/exporter.h"

namespace exporter {

PollResult Exporter::pollOnce(const base::Context& ctx, Publisher& publisher, const Cursor& cursor) const {
  // `next` moves only past rows that are handled completely, so on every way
  // out it is safe to save: nothing after it has been skipped.
  Cursor next = cursor;
  for (std::int64_t page = 0; page < bounds_.maxPages; ++page) {
    auto rows = feed_.fetchDetections(ctx, next, bounds_.pageSize);
    if (!rows) return {std::move(next), std::move(rows.error())};

    for (const Detection& detection : *rows) {
      if (filter_.matches(detection)) {
        auto payload = detectionEvent(detection).encode();
        if (!payload) return {std::move(next), base::wrap(std::move(payload.error()), "encode detection")};
        if (auto sent = publisher.publishQos1(ctx, topics_.detections, *payload, false); !sent) {
          return {std::move(next), base::wrap(std::move(sent.error()), "publish detection")};
        }
        if (auto sent = publisher.publishQos1(ctx, topics_.latestDetection, *payload, true); !sent) {
          return {std::move(next), base::wrap(std::move(sent.error()), "publish latest detection")};
        }
      }
      // Filtered rows move the cursor too: they are handled by being skipped.
      next = cursorAfter(next, detection);
    }
    // A short or empty page means the feed has been read to its end for now.
    if (std::cmp_less(rows->size(), bounds_.pageSize)) break;
  }
  return {std::move(next), std::nullopt};
}

}  // namespace exporter
