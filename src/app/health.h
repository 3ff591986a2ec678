// How the sidecar is doing, as the recorder learns it: the delivery health
// that the broker sessions and the supervision loop write, and the heartbeat
// loop that reports it to the recorder every few seconds.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "mqtt/packet.h"
#include "recorder/client.h"

namespace app {

inline constexpr std::string_view kHealthConnecting = "connecting to Home Assistant MQTT";
inline constexpr std::string_view kHealthConnected = "Home Assistant MQTT connected";
inline constexpr std::string_view kHealthReconnecting = "Home Assistant MQTT unavailable; reconnecting";
// Added to whichever text stands while cursor.json cannot be written.
inline constexpr std::string_view kHealthPositionUnsaved =
    "; reading position not saved: cursor.json cannot be written";

// The health text after a failed session: kHealthReconnecting, and, when
// the error that ended it has a fix in the settings, the fix: a broker that
// does not speak the MQTT version `protocol` (MQTT_PROTOCOL) pins, or a
// recorder that refused the token. One line, made of fixed texts only, so
// that nothing of the error (a secret it might quote) reaches the recorder.
std::string reconnectingHealth(const base::Error& ended, mqtt::Protocol protocol);

// Between two heartbeats, and the most one attempt may take.
inline constexpr std::chrono::seconds kHeartbeatInterval{5};
inline constexpr std::chrono::seconds kHeartbeatTimeout{5};

// Readiness and a one-line health text, always written and read as a pair,
// so that a heartbeat never reports the readiness of one state with the text
// of another. The lock is held only while the pair is copied. Whether the
// reading position is being saved is kept beside them: the sessions' state
// and the cursor file's fail and mend independently, and a position that is
// not saved leaves the readiness alone, since detections still go out. So is
// what the broker refuses, which outlasts sessions; while it stands the
// sidecar reports not ready, since the detections are held back.
class DeliveryHealth {
 public:
  struct Snapshot {
    bool ready = false;
    std::string health{};

    bool operator==(const Snapshot&) const = default;
  };

  // Not ready, "connecting to Home Assistant MQTT".
  DeliveryHealth() = default;
  DeliveryHealth(const DeliveryHealth&) = delete;
  DeliveryHealth& operator=(const DeliveryHealth&) = delete;

  void set(bool ready, std::string_view health) HAM_EXCLUDES(mu_);
  // While false, the reported text carries kHealthPositionUnsaved.
  void setPositionSaved(bool saved) HAM_EXCLUDES(mu_);
  // Added to the reported text while the broker refuses messages; empty:
  // nothing refused.
  void setRefusal(std::string refusal) HAM_EXCLUDES(mu_);
  [[nodiscard]] Snapshot snapshot() const HAM_EXCLUDES(mu_);

 private:
  mutable base::SharedMutex mu_;
  bool ready_ HAM_GUARDED_BY(mu_) = false;
  std::string health_ HAM_GUARDED_BY(mu_){kHealthConnecting};
  bool positionSaved_ HAM_GUARDED_BY(mu_) = true;
  std::string refusal_ HAM_GUARDED_BY(mu_){};
};

// Posts the current health to the recorder at once and then once per
// `interval` until `ctx` is cancelled, each attempt limited to 5 s. A failed
// attempt is logged at WARN "heartbeat" unless the process is shutting down,
// and never retried early: the next tick carries the then current health.
// An accepted one is logged at DEBUG "heartbeat", and at INFO "readiness
// reported" when it differs from the last one accepted. Returns soon after
// `ctx` is cancelled.
void runHeartbeatLoop(const base::Context& ctx, base::Logger& log, recorder::RecorderClient api,
                      DeliveryHealth& health, std::chrono::nanoseconds interval);

}  // namespace app
