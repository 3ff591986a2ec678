/*
 * Shares a ready flag and its text between whoever sets them and a loop that reports them as
 * heartbeats; both change and are read under one lock, so a beat never pairs a flag with another
 * state's text.
 */
#include "health.h"

#include <mutex>

#include "base/ticker.h"

namespace app {

void DeliveryHealth::set(bool ready, std::string_view health) {
  std::string text(health);  // copied before the lock is taken
  const base::WriterLock lock(mu_);
  ready_ = ready;
  // The old text leaves in `text`, which is freed after the lock is released.
  health_.swap(text);
}

DeliveryHealth::Snapshot DeliveryHealth::snapshot() const {
  const base::ReaderLock lock(mu_);
  return Snapshot{ready_, health_};
}

std::shared_ptr<DeliveryHealth> DeliveryHealth::make() { return std::make_shared<DeliveryHealth>(); }

void runHeartbeatLoop(const base::Context& ctx, base::Logger& log, sidecar::Runtime runtime,
                      DeliveryHealth& health, std::chrono::nanoseconds interval) {
  base::Ticker ticker(interval);
  do {
    // A copy, so no lock is held during the call below.
    const auto [ready, detail] = health.snapshot();
    const base::Context heartbeatCtx = ctx.withTimeout(kHeartbeatTimeout);
    const base::Status sent = runtime.heartbeat(heartbeatCtx, ready, detail);
    heartbeatCtx.cancel();
    // A failure once `ctx` is cancelled belongs to the shutdown and is not logged.
    if (!sent && !ctx.cancelled()) log.warn("heartbeat", {{"err", sent.error()}});
  } while (ticker.wait(ctx));
}

}  // namespace app
