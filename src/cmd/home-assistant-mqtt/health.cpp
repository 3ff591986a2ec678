#include "health.h"

#include <mutex>

#include "base/ticker.h"

namespace app {

void deliveryHealth::Set(bool newReady, std::string_view newHealth) {
  std::string text(newHealth);  // copied before the lock is taken
  std::unique_lock lock(mu);
  ready = newReady;
  health.swap(text);
}

deliveryHealth::Snapshot deliveryHealth::snapshot() const {
  std::shared_lock lock(mu);
  return Snapshot{ready, health};
}

std::shared_ptr<deliveryHealth> newDeliveryHealth() { return std::make_shared<deliveryHealth>(); }

void runHeartbeatLoop(const base::Context& ctx, base::Logger& log, exporter::Bridge bridge,
                      deliveryHealth& health, std::chrono::nanoseconds interval) {
  base::Ticker ticker(interval);
  do {
    const auto [ready, detail] = health.snapshot();
    const base::Context heartbeatCtx = ctx.withTimeout(kHeartbeatTimeout);
    const base::Status sent = bridge.Heartbeat(heartbeatCtx, ready, detail);
    heartbeatCtx.cancel();
    if (!sent && !ctx.cancelled()) log.warn("heartbeat", {{"err", sent.error()}});
  } while (ticker.wait(ctx));
}

}  // namespace app
