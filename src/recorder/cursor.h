// How far the camera's detection feed has been read: the time and id of the
// last row handled, tied to the feed (camera and source) it was read for. It
// lives in cursor.json so that a restart resumes after the last row handled,
// neither publishing old detections again nor missing new ones.
//
// The file is one line of compact JSON and a line feed, for example (cut in
// two here, after the binding's closing brace)
//   {"binding":{"version":1,"resource":"detections","camera_id":"driveway","mode":"ingest"},
//   "from_ms":1752730000000,"after_id":"42"}
// with "after_id" left out while it is empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "recorder/feed_binding.h"

namespace recorder {

struct Cursor {
  FeedBinding binding{};
  std::int64_t fromMs = 0;  // ms since the Unix epoch: the last row's time, or where a fresh cursor starts
  std::string afterId{};    // the last row's id; empty for a fresh cursor

  void writeJson(base::json::Writer& out) const;
  [[nodiscard]] base::json::Slot jsonSlot();

  bool operator==(const Cursor&) const = default;
};

// The exporter reads the recorder's "detections" in the "ingest" mode; a
// stored cursor belongs to that feed of one camera and source.
inline constexpr std::string_view kDetectionsResource = "detections";
inline constexpr std::string_view kIngestMode = "ingest";

// The binding of the recorder's detection feed for one camera and source.
[[nodiscard]] FeedBinding detectionFeedBinding(std::string_view cameraId, std::string_view source);

// A cursor for the detection feed of `cameraId` and `source` that starts at
// `fromMs` with no row handled yet.
[[nodiscard]] Cursor freshCursor(std::string_view cameraId, std::string_view source, std::int64_t fromMs);

// Whether `text` may stand as a stored after_id: an optional sign and decimal
// digits only, within the signed 64-bit range, greater than 0 ("+42" and
// "0042" pass). It goes back to the recorder as the after_id of the next
// request, so only what reads as the identifier of a real row may pass.
[[nodiscard]] bool isPositiveIntegerText(std::string_view text);

// The cursor stored at `path` when it belongs to the feed of `cameraId` and
// `source`; a fresh one from `initialFromMs` when there is no file or it
// belongs to another feed. A file that cannot be read or decoded, a negative
// stored from_ms, a stored after_id that is not a positive integer and a
// negative `initialFromMs` are errors, whichever feed the file belongs to;
// each error about the file names `path` ("decode cursor <path>: from_ms must
// be non-negative"). Never writes.
base::Result<Cursor> loadCursor(const std::string& path, std::string_view cameraId, std::string_view source,
                                std::int64_t initialFromMs);

// Replaces the file at `path` with `cursor`, atomically; the errors name
// `path` or its directory ("replace cursor <path>: ...").
base::Status saveCursor(const std::string& path, const Cursor& cursor);

}  // namespace recorder
