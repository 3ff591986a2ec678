/*
 * Turns the feed position into JSON and back, and decides whether a stored position may be used.
 * LoadCursor decodes the file into a default cursor, checks its values and then its binding, and
 * returns either that cursor or a fresh one from NewCursor. SaveCursor writes a cursor back
 * through the same state-file helpers.
 */
#include "exporter/cursor.h"

#include <optional>

#include "base/text.h"
#include "sidecar/state_file.h"

namespace exporter {

namespace {

constexpr std::string_view kLabel = "cursor";

base::Error decodeError(std::string message) {
  return base::wrap(base::Error(std::move(message)), "decode " + std::string(kLabel));
}

}  // namespace

bool isPositiveIntegerText(std::string_view text) {
  const auto value = base::text::parseInt64(text);
  return value && *value > 0;
}

void Cursor::writeJSON(base::json::Writer& out) const {
  out.beginObject();
  out.key("binding");
  Binding.writeJSON(out);
  out.key("from_ms").value(FromMS);
  // Leaving the key out loses nothing: LoadCursor decodes into a cursor whose AfterID starts
  // empty.
  if (!AfterID.empty()) out.key("after_id").value(AfterID);
  out.endObject();
}

base::json::Slot Cursor::jsonSlot() {
  using base::json::Slot;
  // The slot writes through `this`, so the cursor must stay in place until decoding ends.
  return Slot::object([this](std::string_view key) -> std::optional<Slot> {
    if (key == "binding") return Binding.jsonSlot();
    if (key == "from_ms") return Slot::integer(FromMS);
    if (key == "after_id") return Slot::text(AfterID);
    return std::nullopt;
  });
}

Cursor NewCursor(std::string_view cameraID, std::string_view source, std::int64_t fromMS) {
  return Cursor{
      .Binding = sidecar::NewDetectionFeedBinding(cameraID, source), .FromMS = fromMS, .AfterID = {}};
}

base::Result<Cursor> LoadCursor(const std::string& path, std::string_view cameraID, std::string_view source,
                                std::int64_t initialFromMS) {
  const sidecar::FeedBinding expected = sidecar::NewDetectionFeedBinding(cameraID, source);

  Cursor stored;
  auto found = sidecar::LoadJSON(path, kLabel, stored);
  if (!found) return base::fail(std::move(found.error()));

  // Tested before the stored position is looked at, so a start of -1 fails even when a matching
  // file would have made it unnecessary.
  if (initialFromMS < 0) return base::fail("initial from_ms must be non-negative");
  if (!*found) return NewCursor(cameraID, source, initialFromMS);

  // A broken position is an error even when it belongs to another feed: it
  // says the file was damaged or written by something else, and replacing it
  // quietly would hide that.
  if (stored.FromMS < 0) return base::fail(decodeError("from_ms must be non-negative"));
  if (!stored.AfterID.empty() && !isPositiveIntegerText(stored.AfterID)) {
    return base::fail(decodeError("after_id must be a positive integer string"));
  }

  // With a file for camera "a" at 9000, a call for "b" with a start of 5000 gets 5000 and no row
  // id.
  if (stored.Binding.Matches(expected)) return stored;
  return NewCursor(cameraID, source, initialFromMS);
}

base::Status SaveCursor(const std::string& path, const Cursor& cursor) {
  return sidecar::SaveJSONAtomic(path, kLabel, cursor);
}

}  // namespace exporter
