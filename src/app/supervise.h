// The supervision loop that runs broker sessions one after another until
// shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/config.h"
#include "app/health.h"
#include "app/session.h"
#include "base/context.h"
#include "base/logger.h"
#include "mqtt/packet.h"
#include "recorder/cursor.h"

namespace app {

// The pause after a failed broker session. It never grows.
inline constexpr std::chrono::seconds kSessionRetryPause{5};

// A broker that closes a client's connection because another client
// connected with the same client id says nothing over 3.1.1, and mosquitto
// says nothing over 5 either: the session reads the end of the stream. Two
// sidecars on one id take it from each other in turn, so each session ends
// about one retry pause after its CONNACK. A session that the broker closes
// so (EOF or a reset, no DISCONNECT) within kQuickClose of its CONNACK is a
// quick close; kQuickClosesInARow of them in a row are said once, with the
// client id. A broker restart or a link that drops costs one session, which
// had mostly been up for longer than that; a session that lasts, or one that
// ends any other way (a failed connect, a DISCONNECT that names its reason,
// the recorder), starts the count again.
inline constexpr std::chrono::seconds kQuickClose{20};
inline constexpr int kQuickClosesInARow = 3;

// What the loop's texts name: the client id the sessions connect with, and
// the MQTT_PROTOCOL setting.
struct SupervisedBroker {
  std::string clientId{};
  mqtt::Protocol protocol = mqtt::Protocol::kAuto;
};

// One broker session from `cursor`: returns when it ended, always with the
// error that ended it and the position it reached.
using Session = std::function<SessionResult(const base::Context& ctx, const recorder::Cursor& cursor)>;

// Runs sessions until `ctx` is cancelled, each from the cursor the one before
// returned, with `pause` after each failed one, during which `health` reports
// the sidecar as reconnecting (with the fix, when the error names one). A
// session that ends because of the cancellation is not logged. Returns the
// last cursor.
recorder::Cursor superviseSessions(const base::Context& ctx, base::Logger& log, DeliveryHealth& health,
                                   recorder::Cursor cursor, const Session& session,
                                   const SupervisedBroker& broker,
                                   std::chrono::nanoseconds pause = kSessionRetryPause);

}  // namespace app
