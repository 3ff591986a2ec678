#include "recorder/detection.h"

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"

namespace recorder {

namespace {

// Which of a row's values the answer held: the row itself (not null), and
// the two that become the cursor.
struct RowPresence {
  bool row = false;
  bool id = false;
  bool timeMs = false;
};

base::json::Slot rowSlot(Detection& row, RowPresence& presence) {
  using base::json::Slot;
  return Slot::object([&row, &presence](std::string_view key) -> std::optional<Slot> {
           if (key == "id") return Slot::text(row.id).withPresence(presence.id);
           if (key == "time_ms") return Slot::integer(row.timeMs).withPresence(presence.timeMs);
           if (key == "playback_ms") return Slot::integer(row.playbackMs);
           if (key == "channel") return Slot::integer(row.channel);
           if (key == "event_type") return Slot::text(row.eventType);
           if (key == "label") return Slot::text(row.label);
           if (key == "confidence") return Slot::number(row.confidence);
           if (key == "source") return Slot::text(row.source);
           return std::nullopt;
         })
      .withPresence(presence.row);
}

// Every row moves the cursor to its id and time, and the next start must be
// able to load that cursor: a row that could not stand there fails the
// page, before anything of it is published, rather than leave a cursor file
// that stops every later start or that sends the next poll back to the
// epoch.
std::optional<base::Error> unusableRow(std::size_t index, const Detection& row, const RowPresence& presence) {
  const std::string at = "[" + std::to_string(index) + "]";
  if (!presence.row) return base::Error(at + " is null");
  if (!presence.id) return base::Error(at + ".id is missing");
  if (!isDetectionIdText(row.id)) {
    std::string quoted;
    base::json::appendString(quoted, base::text::shortened(row.id));
    return base::Error(at + ".id: " + quoted + " is not a positive integer");
  }
  if (!presence.timeMs) return base::Error(at + ".time_ms is missing");
  if (row.timeMs < 0) return base::Error(at + ".time_ms: " + std::to_string(row.timeMs) + " is negative");
  return std::nullopt;
}

// `text` cut to kMaxRowTextBytes, "..." included, at the start of a UTF-8
// sequence. The reader has made the text valid UTF-8 already.
void capRowText(std::string& text) {
  if (text.size() <= kMaxRowTextBytes) return;
  constexpr std::string_view kMarker = "...";
  std::size_t cut = kMaxRowTextBytes - kMarker.size();
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text.append(kMarker);
  text.shrink_to_fit();
}

}  // namespace

bool isDetectionIdText(std::string_view text) {
  if (text.empty() || text.front() < '1' || text.front() > '9') return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // Digits alone, so only the range is left to check.
  return base::text::parseInt64(text).has_value();
}

base::Result<std::vector<Detection>> decodeDetections(std::string_view body) {
  std::vector<Detection> rows;
  // A deque: the slot of the row being read points into it while later rows
  // are added.
  std::deque<RowPresence> presence;
  const auto slot = base::json::Slot::arrayOf(
      rows, [&presence](Detection& row) { return rowSlot(row, presence.emplace_back()); });
  HAM_RETURN_IF_ERROR(base::json::readFirst(body, slot));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto unusable = unusableRow(i, rows[i], presence[i])) return base::fail(std::move(*unusable));
    // Each goes out twice per row, and Home Assistant keeps what it is sent:
    // a label of megabytes would cost that on every message.
    capRowText(rows[i].label);
    capRowText(rows[i].eventType);
    capRowText(rows[i].source);
  }
  return rows;
}

}  // namespace recorder
