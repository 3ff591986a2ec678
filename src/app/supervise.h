// The supervision loop that runs broker sessions one after another until
// shutdown.
#pragma once

#include <chrono>
#include <functional>

#include "app/config.h"
#include "app/health.h"
#include "app/session.h"
#include "base/context.h"
#include "base/logger.h"
#include "exporter/cursor.h"

namespace app {

// The pause after a failed broker session. It never grows.
inline constexpr std::chrono::seconds kSessionRetryPause{5};

// One broker session from `cursor`: returns when it ended, always with the
// error that ended it and the position it reached.
using Session = std::function<SessionResult(const base::Context& ctx, const exporter::Cursor& cursor)>;

// Runs sessions until `ctx` is cancelled, each from the cursor the one before
// returned, with `pause` after each failed one, during which `health` reports
// the sidecar as reconnecting. A session that ends because of the
// cancellation is not logged. Returns the last cursor.
exporter::Cursor superviseSessions(const base::Context& ctx, base::Logger& log, DeliveryHealth& health,
                                   exporter::Cursor cursor, const Session& session,
                                   std::chrono::nanoseconds pause = kSessionRetryPause);

}  // namespace app
