// One broker session: the life of one MQTT connection, from connecting with
// the "offline" last will to the closing "offline".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "config.h"
#include "exporter/cursor.h"
#include "exporter/topics.h"
#include "health.h"
#include "mqtt/client.h"

namespace app {

inline constexpr std::chrono::seconds kMqttKeepAlive{30};
// The client sends nothing of its own between publishes, and a broker drops a
// connection that stays silent for one and a half keep-alives, publishing the
// "offline" will although the sidecar is well. A session that has published
// nothing for half a keep-alive therefore repeats the retained "online".
inline constexpr std::chrono::seconds kIdleRefresh = kMqttKeepAlive / 2;
// How long the closing "offline" may take; it runs after cancellation too.
inline constexpr std::chrono::seconds kOfflineTimeout{2};

struct SessionResult {
  // The cursor last written to the cursor file in this session, or the one
  // the session was given when it wrote none.
  exporter::Cursor cursor{};
  // Why the session ended; a session always ends with an error.
  base::Error err{""};
};

// The MQTT client settings of this camera's sessions. Every field is set, so
// the client's own defaults never apply.
mqtt::Config mqttConfig(const Config& cfg, const exporter::Topics& topics);

// Connects, announces the camera to Home Assistant, marks `health` ready and
// polls the recorder at once and then once per poll interval, saving the
// cursor whenever a poll moved it, until an error or the cancellation of
// `ctx`. Once connected, every way out publishes a retained "offline" on the
// status topic and closes the connection. Between polls, a connection silent
// for `idleRefresh` gets the retained "online" again. Settings the exporter
// rejects end the session with that error before anything is connected.
SessionResult runBrokerSession(const base::Context& ctx, base::Logger& log, Config cfg,
                               exporter::Cursor cursor, DeliveryHealth& health,
                               std::chrono::nanoseconds idleRefresh = kIdleRefresh);

}  // namespace app
