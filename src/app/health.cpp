#include "app/health.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/ticker.h"

namespace app {

void DeliveryHealth::set(bool ready, std::string_view health) {
  std::string text(health);  // copied before the lock is taken
  const base::WriterLock lock(mu_);
  ready_ = ready;
  health_.swap(text);
}

void DeliveryHealth::setPositionSaved(bool saved) {
  const base::WriterLock lock(mu_);
  positionSaved_ = saved;
}

void DeliveryHealth::setRefusal(std::string refusal) {
  const base::WriterLock lock(mu_);
  refusal_.swap(refusal);
}

DeliveryHealth::Snapshot DeliveryHealth::snapshot() const {
  const base::ReaderLock lock(mu_);
  if (positionSaved_ && refusal_.empty()) return Snapshot{ready_, health_};
  // A refusal holds the detections back, so the sidecar is not ready while
  // it lasts, even with its session up.
  return Snapshot{ready_ && refusal_.empty(),
                  health_ + refusal_ + (positionSaved_ ? "" : std::string(kHealthPositionUnsaved))};
}

void runHeartbeatLoop(const base::Context& ctx, base::Logger& log, sidecar::Runtime runtime,
                      DeliveryHealth& health, std::chrono::nanoseconds interval) {
  base::Ticker ticker(interval);
  // What the recorder last accepted, so that a change is said once.
  std::optional<DeliveryHealth::Snapshot> reported;
  do {
    auto now = health.snapshot();
    const base::Context heartbeatCtx = ctx.withTimeout(kHeartbeatTimeout);
    const base::Result<int> sent = runtime.heartbeat(heartbeatCtx, now.ready, now.health);
    heartbeatCtx.cancel();
    if (!sent) {
      if (!ctx.cancelled()) log.warn("heartbeat", {{"err", sent.error()}});
      continue;
    }
    if (log.enabled(base::Level::kDebug)) {
      log.debug("heartbeat", {{"status", *sent}, {"ready", now.ready}});
    }
    if (reported != now) {
      log.info("readiness reported", {{"ready", now.ready}, {"health", now.health}});
      reported = std::move(now);
    }
  } while (ticker.wait(ctx));
}

}  // namespace app
