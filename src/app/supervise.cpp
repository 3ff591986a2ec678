/*
 * Runs sessions one at a time on the calling thread, handing each the cursor its predecessor
 * reached. After a failure the loop updates health, logs the error, counts quick closes and then
 * pauses. The count is local to one call, so it needs no lock.
 */
#include "app/supervise.h"

#include <chrono>
#include <string>
#include <utility>

#include "app/session.h"
#include "recorder/cursor.h"

namespace app {
namespace {

// Counts the quick closes in a row and says a stretch of them once.
class QuickCloses {
 public:
  explicit QuickCloses(const std::string& clientId) : clientId_(clientId) {}

  void sessionEnded(base::Logger& log, const SessionResult& ended) {
    // A session that never connected has no connectedFor, so it resets the count; so does one
    // lasting exactly 20 s.
    const bool quick =
        ended.connectedFor && *ended.connectedFor < kQuickClose &&
        (ended.err.is(base::ErrorKind::kEof) || ended.err.is(base::ErrorKind::kConnectionReset));
    if (!quick) {
      inARow_ = 0;
      return;
    }
    // Said when the count is reached, not again until it starts over.
    if (++inARow_ != kQuickClosesInARow) return;
    // Closes 1 and 2 are silent, 3 warns, 4 onwards are silent until another kind of ending resets
    // the count.
    log.warn("client id shared",
             {{"client_id", clientId_},
              {"err", base::Error("the broker closed " + std::to_string(kQuickClosesInARow) +
                                  " sessions in a row within " + std::to_string(kQuickClose.count()) +
                                  " s of connecting, without a reason: another client may be connected "
                                  "with the same client id (a second sidecar for this camera?)")}});
  }

 private:
  // A reference: the string must outlive this object.
  const std::string& clientId_;
  int inARow_ = 0;
};

}  // namespace

recorder::Cursor superviseSessions(const base::Context& ctx, base::Logger& log, DeliveryHealth& health,
                                   recorder::Cursor cursor, const Session& session,
                                   const SupervisedBroker& broker, std::chrono::nanoseconds pause) {
  QuickCloses quickCloses(broker.clientId);
  while (!ctx.cancelled()) {
    SessionResult ended = session(ctx, cursor);
    // Taken before the cancellation check, so that progress made during shutdown is returned too.
    cursor = std::move(ended.cursor);
    if (ctx.cancelled()) break;
    health.set(false, reconnectingHealth(ended.err, broker.protocol));
    log.warn("broker session", {{"err", ended.err}});
    quickCloses.sessionEnded(log, ended);
    // False when cancelled mid-pause, so shutdown need not wait it out.
    if (!base::sleepUntil(ctx, base::addSaturating(base::Clock::now(), pause))) break;
  }
  return cursor;
}

}  // namespace app
