// How far the camera's detection feed has been read: the time and id of the
// last row handled, tied to the feed (camera and source) it was read for. It
// lives in cursor.json so that a restart resumes after the last row handled,
// neither publishing old detections again nor missing new ones.
//
// The file is one line of compact JSON and a line feed, for example
//   {"binding":{"version":1,"resource":"detections","camera_id":"driveway","mode":"ingest"},"from_ms":1752730000000,"after_id":"42"}
// with "after_id" left out while it is empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "sidecar/feed_binding.h"

namespace exporter {

struct Cursor {
  sidecar::FeedBinding Binding{};
  std::int64_t FromMS = 0;  // ms since the Unix epoch: the last row's time, or where a fresh cursor starts
  std::string AfterID{};    // the last row's id; empty for a fresh cursor

  void writeJSON(base::json::Writer& out) const;
  [[nodiscard]] base::json::Slot jsonSlot();

  bool operator==(const Cursor&) const = default;
};

// Whether `text` may stand as a stored after_id: an optional sign and decimal
// digits only, within the signed 64-bit range, greater than 0 ("+42" and
// "0042" pass). It goes back to the recorder as the after_id of the next
// request, so only what reads as the identifier of a real row may pass.
[[nodiscard]] bool isPositiveIntegerText(std::string_view text);

// A cursor for the detection feed of `cameraID` and `source` that starts at
// `fromMS` with no row handled yet.
[[nodiscard]] Cursor NewCursor(std::string_view cameraID, std::string_view source, std::int64_t fromMS);

// The cursor stored at `path` when it belongs to the feed of `cameraID` and
// `source`; a fresh one from `initialFromMS` when there is no file or it
// belongs to another feed. A file that cannot be read or decoded, a negative
// stored from_ms, a stored after_id that is not a positive integer and a
// negative `initialFromMS` are errors, whichever feed the file belongs to.
// Never writes.
[[nodiscard]] base::Result<Cursor> LoadCursor(const std::string& path, std::string_view cameraID,
                                              std::string_view source, std::int64_t initialFromMS);

// Replaces the file at `path` with `cursor`, atomically.
[[nodiscard]] base::Status SaveCursor(const std::string& path, const Cursor& cursor);

}  // namespace exporter
