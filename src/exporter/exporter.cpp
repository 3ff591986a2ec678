#include "exporter/exporter.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "homeassistant/discovery.h"

namespace exporter {
base::Status Exporter::publishDiscovery(const base::Context& ctx, Publisher& publisher) const {
  HAM_RETURN_IF_ERROR(publishDiscoveryRecord(ctx, publisher));
  return publishAvailability(ctx, publisher);
}

base::Status Exporter::publishAvailability(const base::Context& ctx, Publisher& publisher) const {
  HAM_RETURN_IF_ERROR(publisher.publishQos1(ctx, topics_.status(), "online", true), "publish availability");
  return {};
}

base::Status Exporter::publishDiscoveryRecord(const base::Context& ctx, Publisher& publisher) const {
  HAM_ASSIGN_OR_RETURN(const std::string payload,
                       homeassistant::discoveryRecord(topics_, deviceName_, filter_.eventTypes()).encode(),
                       "encode discovery");
  HAM_RETURN_IF_ERROR(publisher.publishQos1(ctx, topics_.discovery(), payload, true), "publish discovery");
  return {};
}

namespace {

// The feed of the camera and source of `settings`, through its client.
recorder::DetectionFeed detectionFeed(const ExportSettings& settings) {
  return recorder::DetectionFeed{
      .recorder = settings.recorder(), .cameraId = settings.cameraId(), .source = settings.source};
}

// The device's name in Home Assistant: the camera's name, or its id when it
// has none.
std::string deviceNameOf(const ExportSettings& settings) {
  std::string name(base::text::trim(settings.cameraName));
  if (name.empty()) name = settings.cameraId().text();
  return name;
}

}  // namespace

Exporter::Exporter(const ExportSettings& settings)
    : topics_(settings.topics),
      feed_(detectionFeed(settings)),
      filter_(LabelFilter{.labels = settings.labels, .minimumConfidence = settings.minimumConfidence}),
      deviceName_(deviceNameOf(settings)),
      bounds_(settings.pageBounds()),
      maxAge_(settings.maxDetectionAge) {}

DetectionEvent Exporter::detectionEvent(const recorder::Detection& detection) const {
  return DetectionEvent{
      .eventType = filter_.eventType(detection),
      .deliveryId = feed_.cameraId.text() + ":detection:" + detection.id,
      .cameraId = feed_.cameraId.text(),
      .detectionId = detection.id,
      .timeMs = detection.timeMs,
      .playbackMs = detection.playbackMs,
      .label = detection.label,
      .confidence = detection.confidence,
      .source = detection.source,
  };
}

recorder::Cursor cursorAfter(const recorder::Cursor& cursor, const recorder::Detection& detection) {
  recorder::Cursor next = cursor;
  next.fromMs = detection.timeMs;
  next.afterId = detection.id;
  return next;
}

namespace {

// An id as a number: a row's is checked by the decoder; a stored after_id
// loads only when it reads as a positive integer, and an empty one is 0.
std::int64_t idNumber(std::string_view id) { return base::text::parseInt64(id).value_or(0); }

// The position just before `detection`, when `cursor` has passed it: a row
// that failed there is then asked for again. Ids are integers, so the one
// below the row's is the position right before it.
recorder::Cursor cursorBefore(const recorder::Cursor& cursor, const recorder::Detection& detection) {
  if (comesAfter(detection, cursor)) return cursor;
  recorder::Cursor back = cursor;
  back.fromMs = detection.timeMs;
  const std::int64_t below = idNumber(detection.id) - 1;
  back.afterId = below > 0 ? std::to_string(below) : std::string();
  return back;
}

}  // namespace

bool comesAfter(const recorder::Detection& detection, const recorder::Cursor& cursor) {
  if (detection.timeMs != cursor.fromMs) return detection.timeMs > cursor.fromMs;
  return idNumber(detection.id) > idNumber(cursor.afterId);
}

std::string futureRowNote(const FutureRow& row) {
  const auto tolerance = std::to_string(kFutureTolerance.count() / 1000) + " s";
  // Today in microseconds is about 1000 times today in milliseconds.
  if (row.nowMs > 0 && row.timeMs / row.nowMs >= 500 && row.timeMs / row.nowMs < 2000) {
    return "time_ms is about 1000 times the time now: the recorder seems to write microseconds, not "
           "milliseconds; such detections are held, not published";
  }
  return "time_ms is more than " + tolerance +
         " ahead of the sidecar's clock (is the recorder's clock right?): the detection is held until its "
         "time is that close; the detections after it go on";
}

std::optional<std::int64_t> Exporter::staleAgeMs(const recorder::Detection& detection) const {
  if (maxAge_ <= std::chrono::milliseconds::zero()) return std::nullopt;
  const std::int64_t nowMs =
      std::chrono::floor<std::chrono::milliseconds>(clock_()).time_since_epoch().count();
  // A recorder clock ahead of ours makes a row from the future: age 0, never
  // stale. time_ms is not negative, so the difference cannot overflow.
  const std::int64_t ageMs = std::max<std::int64_t>(0, nowMs - detection.timeMs);
  if (ageMs <= maxAge_.count()) return std::nullopt;
  return ageMs;
}

PollResult Exporter::pollOnce(const base::Context& ctx, Publisher& publisher, const recorder::Cursor& cursor,
                              const PendingRow& pending, const AnsweredHook& answered) const {
  // The cursor moves only past rows that are handled completely, so on every
  // way out it is safe to save: nothing after it has been skipped. A poll
  // that ends before it handles a row keeps the pending row as it was given.
  PollResult out{.cursor = cursor, .pending = pending};
  const auto fail = [&](base::Error err) {
    out.err = std::move(err);
    return std::move(out);
  };
  // A row that fails leaves the cursor before it, also when a row later in
  // the feed's order came first and moved the cursor past it.
  const auto failAt = [&](const recorder::Detection& detection, base::Error err) {
    out.cursor = cursorBefore(out.cursor, detection);
    return fail(std::move(err));
  };
  for (std::int64_t page = 0; page < bounds_.maxPages; ++page) {
    auto rows = feed_.fetchDetections(ctx, out.cursor, bounds_.pageSize);
    if (!rows) return fail(std::move(rows.error()));
    ++out.pages;
    out.rows += static_cast<int>(rows->size());
    if (answered) {
      if (auto said = answered(); !said) return fail(std::move(said.error()));
    }

    const recorder::Cursor before = out.cursor;
    const std::int64_t nowMs =
        std::chrono::floor<std::chrono::milliseconds>(clock_()).time_since_epoch().count();
    for (const recorder::Detection& detection : *rows) {
      // The clock reads far from the end of the range, so the sum cannot
      // overflow, whatever time_ms holds.
      if (detection.timeMs > nowMs + kFutureTolerance.count()) {
        if (out.held++ == 0) {
          out.firstHeld = FutureRow{.id = detection.id, .timeMs = detection.timeMs, .nowMs = nowMs};
        }
        continue;
      }
      // The pending row speaks of the first row handled, and of no other: a
      // row from the future, neither published nor passed, does not count
      // (a recorder that does not sort its answer lists it at the head of
      // every page).
      const bool eventTaken = out.pending.eventTaken && out.pending.id == detection.id;
      out.pending = {};
      if (filter_.matches(detection)) {
        auto payload = detectionEvent(detection).encode();
        if (!payload) return failAt(detection, base::wrap(std::move(payload.error()), "encode detection"));
        const std::optional<std::int64_t> withheldAgeMs = staleAgeMs(detection);
        if (!withheldAgeMs && eventTaken) {
          if (log_ != nullptr && log_->enabled(base::Level::kDebug)) {
            log_->debug("not sent again", {{"topic", topics_.detections()}, {"bytes", payload->size()}});
          }
        } else if (!withheldAgeMs) {
          if (auto sent = publisher.publishQos1(ctx, topics_.detections(), *payload, false); !sent) {
            return failAt(detection, base::wrap(std::move(sent.error()), "publish detection"));
          }
        }
        // The retained copy follows every row, withheld or not: it holds the
        // latest state, which an old row still is.
        if (auto sent = publisher.publishQos1(ctx, topics_.latestDetection(), *payload, true); !sent) {
          // The event went out, now or in an earlier poll; only a refusal
          // leaves it pending (see PendingRow).
          if (!withheldAgeMs && sent.error().is(base::ErrorKind::kRefused)) {
            out.pending = PendingRow{.id = detection.id, .eventTaken = true};
          }
          return failAt(detection, base::wrap(std::move(sent.error()), "publish latest detection"));
        }
        if (const auto ageMs = withheldAgeMs) {
          // The feed is in the recorder's order, not necessarily by time.
          out.newestWithheldAgeMs = out.withheld == 0 ? *ageMs : std::min(out.newestWithheldAgeMs, *ageMs);
          ++out.withheld;
          if (log_ != nullptr && log_->enabled(base::Level::kDebug)) {
            log_->debug("detection withheld",
                        {{"detection_id", detection.id}, {"time_ms", detection.timeMs}, {"age_ms", *ageMs}});
          }
        } else {
          ++out.published;
        }
      } else {
        ++out.filtered;
      }
      // Filtered rows move the cursor too: they are handled by being skipped.
      if (comesAfter(detection, out.cursor)) out.cursor = cursorAfter(out.cursor, detection);
    }
    // A short or empty page means the feed has been read to its end for now;
    // a full one that moved the cursor nowhere (rows from the future) would
    // come back the same.
    if (std::cmp_less(rows->size(), bounds_.pageSize) || out.cursor == before) break;
  }
  return out;
}

}  // namespace exporter
