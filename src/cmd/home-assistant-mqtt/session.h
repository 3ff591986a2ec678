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

// Announced in CONNECT; the client sends PINGREQ after half of it without
// traffic, whatever the poll is doing.
inline constexpr std::chrono::seconds kMqttKeepAlive{30};
// After Home Assistant's birth, the longest pause before the discovery record
// goes out again (each sidecar picks its own, so that many do not answer at
// the same instant), and the pause between it and "online", by which Home
// Assistant has subscribed to the availability topic the record names.
inline constexpr std::chrono::milliseconds kBirthSpread{4000};
inline constexpr std::chrono::milliseconds kBirthToOnline{1000};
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

// Connects, announces the camera to Home Assistant, subscribes to Home
// Assistant's status topic, marks `health` ready and polls the recorder at
// once and then once per poll interval, saving the cursor whenever a poll
// moved it, until an error or the cancellation of `ctx`. Meanwhile the
// connection is kept alive on its own clock, and each "online" Home
// Assistant publishes on its status topic (its birth) is answered, after a
// short random pause, with the discovery record and then "online" again.
// Once connected, every way out publishes a retained "offline" on the status
// topic and closes the connection. Settings the exporter rejects end the
// session with that error before anything is connected.
SessionResult runBrokerSession(const base::Context& ctx, base::Logger& log, Config cfg,
                               exporter::Cursor cursor, DeliveryHealth& health);

}  // namespace app
