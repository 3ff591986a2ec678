#include "exporter/bridge.h"

namespace exporter {

// Placeholder until the poll cycle lands.
PollResult Bridge::PollOnce(const base::Context&, const Cursor& cursor) const {
  return {cursor, base::Error("poll not built yet")};
}
DetectionEvent Bridge::detectionEvent(const Detection&) const { return {}; }
Cursor cursorAfter(const Cursor& cursor, const Detection&) { return cursor; }

}  // namespace exporter
