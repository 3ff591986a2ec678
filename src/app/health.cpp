/*
 * Setters change separate parts of the health under one lock, and snapshot() joins them into the
 * readiness and text to report. The heartbeat loop takes such a snapshot on each round and sends
 * it to the recorder. It remembers the last one accepted, which decides whether a change is
 * logged.
 */
#include "app/health.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/ticker.h"

namespace app {

std::string reconnectingHealth(const base::Error& ended, mqtt::Protocol protocol) {
  // Stays empty for other kinds of error, which leaves kHealthReconnecting on its own.
  std::string_view fix;
  if (ended.is(base::ErrorKind::kUnsupportedVersion)) {
    switch (protocol) {
      case mqtt::Protocol::kV5:
        fix = "; the broker does not speak MQTT 5 (set MQTT_PROTOCOL=auto or 3.1.1)";
        break;
      case mqtt::Protocol::kV311:
        fix = "; the broker does not speak MQTT 3.1.1 (set MQTT_PROTOCOL=auto or 5)";
        break;
      case mqtt::Protocol::kAuto:
        // Only a broker found to speak 3.1.1 alone that then refuses it.
        fix = "; the broker does not speak the MQTT version asked for (check MQTT_PROTOCOL)";
        break;
    }
  } else if (ended.is(base::ErrorKind::kUnauthorized)) {
    fix = "; the recorder refused the token (check NVR_API_TOKEN or NVR_API_TOKEN_FILE)";
  }
  return std::string(kHealthReconnecting) + std::string(fix);
}

void DeliveryHealth::set(bool ready, std::string_view health) {
  std::string text(health);  // copied before the lock is taken
  const base::WriterLock lock(mu_);
  ready_ = ready;
  // The old text moves into `text`, which was declared before the lock and so is freed only after
  // the lock is released.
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

void runHeartbeatLoop(const base::Context& ctx, base::Logger& log, recorder::RecorderClient api,
                      DeliveryHealth& health, std::chrono::nanoseconds interval) {
  base::Ticker ticker(interval);
  // What the recorder last accepted, so that a change is said once.
  std::optional<DeliveryHealth::Snapshot> reported;
  do {
    auto now = health.snapshot();
    const base::Context heartbeatCtx = ctx.withTimeout(kHeartbeatTimeout);
    const base::Result<int> sent = api.heartbeat(heartbeatCtx, now.ready, now.health);
    heartbeatCtx.cancel();
    if (!sent) {
      if (!ctx.cancelled()) log.warn("heartbeat", {{"err", sent.error()}});
      // In a do-while this jumps to the condition, so a failure still waits for the ticker and
      // still ends the loop on cancellation.
      continue;
    }
    if (log.enabled(base::Level::kDebug)) {
      log.debug("heartbeat", {{"status", *sent}, {"ready", now.ready}});
    }
    // An empty `reported` differs from any snapshot, so the first accepted heartbeat is logged.
    // Failures leave it untouched: if "not ready" was accepted, "ready" fails and "not ready" is
    // accepted next, nothing is logged.
    if (reported != now) {
      log.info("readiness reported", {{"ready", now.ready}, {"health", now.health}});
      reported = std::move(now);
    }
  } while (ticker.wait(ctx));
}

}  // namespace app
