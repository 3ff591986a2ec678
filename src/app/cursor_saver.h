// Keeps cursor.json up with the position the sessions reach. A state
// directory that cannot be written (full, or remounted read-only) must not
// make the sidecar publish again what the broker has acknowledged: the
// position in memory moves on regardless, and the file catches up as soon as
// it can be written. Only a restart falls back to the file, so a detection is
// still delivered at least once when the process dies while the file lags.
#pragma once

#include <optional>
#include <string>

#include "app/health.h"
#include "base/context.h"
#include "base/logger.h"
#include "recorder/cursor.h"

namespace app {

class CursorSaver {
 public:
  // `stored` is what the file at `path` holds (or the fresh cursor that
  // stands for a missing file). `log` and `health` must outlive the saver.
  CursorSaver(std::string path, recorder::Cursor stored, base::Logger& log, DeliveryHealth& health);
  CursorSaver(const CursorSaver&) = delete;
  CursorSaver& operator=(const CursorSaver&) = delete;

  // Writes `cursor` unless the file holds it already. The first failure of a
  // run of them is logged at ERROR "save cursor" and marks the health as not
  // saving the position; the save that ends the run is logged at INFO
  // "cursor saved again" with how long the file lagged, and clears the mark.
  // Failures in between say nothing: the caller tries again after its next
  // poll.
  void saveIfMoved(const recorder::Cursor& cursor);

 private:
  const std::string path_;
  // What the file holds.
  recorder::Cursor saved_;
  base::Logger& log_;
  DeliveryHealth& health_;
  // When the current run of failed saves began.
  std::optional<base::Clock::time_point> failingSince_;
};

}  // namespace app
