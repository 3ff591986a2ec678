/*
 * Converts a feed position to JSON and back, and decides at load time whether a stored position
 * may be resumed. loadCursor decodes into a default Cursor through jsonSlot, checks the position,
 * then compares its binding with the one detectionFeedBinding builds for the requested camera and
 * source; a mismatch yields freshCursor instead. writeJson and jsonSlot must agree on key names,
 * or a saved cursor would not load back unchanged.
 */
#include "recorder/cursor.h"

#include <optional>

#include "base/text.h"
#include "recorder/state_file.h"

namespace recorder {

namespace {

constexpr std::string_view kLabel = "cursor";

// In the form of the state file's own decoding errors: "decode cursor
// <path>: <reason>".
base::Error decodeError(const std::string& path, std::string message) {
  return base::wrap(base::Error(std::move(message)), "decode " + std::string(kLabel) + " " + path);
}

}  // namespace

FeedBinding detectionFeedBinding(std::string_view cameraId, std::string_view source) {
  return feedBinding(kDetectionsResource, cameraId, source, kIngestMode);
}

bool isPositiveIntegerText(std::string_view text) {
  const auto value = base::text::parseInt64(text);
  return value && *value > 0;
}

void Cursor::writeJson(base::json::Writer& out) const {
  out.beginObject();
  out.key("binding");
  binding.writeJson(out);
  out.key("from_ms").value(fromMs);
  if (!afterId.empty()) out.key("after_id").value(afterId);
  out.endObject();
}

base::json::Slot Cursor::jsonSlot() {
  using base::json::Slot;
  // The slots write into this cursor's own members, so it must stay alive and in place until
  // decoding ends.
  return Slot::object([this](std::string_view key) -> std::optional<Slot> {
    if (key == "binding") return binding.jsonSlot();
    if (key == "from_ms") return Slot::integer(fromMs);
    if (key == "after_id") return Slot::text(afterId);
    return std::nullopt;
  });
}

Cursor freshCursor(std::string_view cameraId, std::string_view source, std::int64_t fromMs) {
  return Cursor{.binding = detectionFeedBinding(cameraId, source), .fromMs = fromMs, .afterId = {}};
}

base::Result<Cursor> loadCursor(const std::string& path, std::string_view cameraId, std::string_view source,
                                std::int64_t initialFromMs) {
  const FeedBinding expected = detectionFeedBinding(cameraId, source);

  Cursor stored;
  HAM_ASSIGN_OR_RETURN(auto found, loadJson(path, kLabel, stored));

  // Checked after the load, so a file that fails to decode is reported first, and a negative start
  // is refused even when a stored cursor would be used instead.
  if (initialFromMs < 0) return base::fail("initial from_ms must be non-negative");
  if (!found) return freshCursor(cameraId, source, initialFromMs);

  // A broken position is an error even when it belongs to another feed: it
  // says the file was damaged or written by something else, and replacing it
  // quietly would hide that.
  if (stored.fromMs < 0) return base::fail(decodeError(path, "from_ms must be non-negative"));
  // Empty passes, since a fresh cursor is saved without an id; "0" and "-5" are refused.
  if (!stored.afterId.empty() && !isPositiveIntegerText(stored.afterId)) {
    return base::fail(decodeError(path, "after_id must be a positive integer string"));
  }

  if (stored.binding.matches(expected)) return stored;
  return freshCursor(cameraId, source, initialFromMs);
}

base::Status saveCursor(const std::string& path, const Cursor& cursor) {
  return saveJsonAtomic(path, kLabel, cursor);
}

}  // namespace recorder
