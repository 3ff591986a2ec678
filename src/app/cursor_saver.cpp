/*
 * Writes the cursor file only when the position has moved, with failingSince_ serving both as the
 * mark of a failing run and as the start of its measured lag.
 */
#include "app/cursor_saver.h"

#include <chrono>
#include <utility>

namespace app {

CursorSaver::CursorSaver(std::string path, recorder::Cursor stored, base::Logger& log, DeliveryHealth& health)
    : path_(std::move(path)), saved_(std::move(stored)), log_(log), health_(health) {}

void CursorSaver::saveIfMoved(const recorder::Cursor& cursor) {
  if (cursor == saved_) return;
  if (auto written = recorder::saveCursor(path_, cursor); !written) {
    if (!failingSince_) {
      failingSince_ = base::Clock::now();
      health_.setPositionSaved(false);
      log_.error("save cursor", {{"err", written.error()}});
    }
    return;
  }
  // A failed write returns before this, leaving saved_ at the older position, so a later call with
  // the same cursor still differs and tries again.
  saved_ = cursor;
  if (failingSince_) {
    const auto lagged =
        std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - *failingSince_);
    failingSince_.reset();
    health_.setPositionSaved(true);
    log_.info("cursor saved again",
              {{"lagged_ms", lagged.count()}, {"cursor_ms", cursor.fromMs}, {"cursor_id", cursor.afterId}});
  }
}

}  // namespace app
