/*
 * Carries the cursor from session to session in one loop on the caller's thread, so at most one
 * session runs at a time.
 */
#include "app/supervise.h"

#include <chrono>
#include <utility>

#include "app/session.h"
#include "exporter/cursor.h"

namespace app {

exporter::Cursor superviseSessions(const base::Context& ctx, base::Logger& log, DeliveryHealth& health,
                                   exporter::Cursor cursor, const Session& session,
                                   std::chrono::nanoseconds pause) {
  while (!ctx.cancelled()) {
    SessionResult ended = session(ctx, cursor);
    cursor = std::move(ended.cursor);
    // Tested only after the cursor is taken over, so the progress of a session ended by shutdown
    // still reaches the caller.
    if (ctx.cancelled()) break;
    // One text for every kind of failure, the recorder's API included.
    health.set(false, kHealthReconnecting);
    log.warn("broker session", {{"err", ended.err}});
    if (!base::sleepUntil(ctx, base::addSaturating(base::Clock::now(), pause))) break;
  }
  return cursor;
}

}  // namespace app
