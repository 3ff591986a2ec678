// One broker session: the life of one MQTT connection, from connecting with
// the "offline" last will to the closing "offline".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "app/config.h"
#include "app/cursor_saver.h"
#include "app/health.h"
#include "app/refusals.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "exporter/exporter.h"
#include "homeassistant/topics.h"
#include "mqtt/client.h"
#include "recorder/cursor.h"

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
  // The position the session reached: behind the last row it handled, or
  // the one it was given when it handled none. The cursor file may lag
  // behind it while it cannot be written.
  recorder::Cursor cursor{};
  // Why the session ended; a session always ends with an error.
  base::Error err{""};
  // How long it ran after the broker's CONNACK; nullopt: it never connected.
  std::optional<std::chrono::nanoseconds> connectedFor{};
};

// The MQTT client settings of this camera's sessions. Every field is set, so
// the client's own defaults never apply. `sessions` is where TLS sessions are
// kept for resumption (with MQTT_TLS on). The client id is the camera's
// (see homeassistant::Topics).
mqtt::ClientConfig mqttConfig(const Config& cfg, std::shared_ptr<base::TlsSessionCache> sessions = nullptr);

// What every session of the process shares, made once by run() before any
// thread starts: the settings, the exporter made from their checked values,
// the MQTT client settings with the one TLS session cache, so that each new
// session can resume the TLS session of the one before, and the little state
// the answers to Home Assistant keep from session to session. HTTP clients
// are not in it: each session makes its own, so that no session inherits
// another's open connections.
class SessionSetup {
 public:
  // The settings hold checked values (configFromEnv), so nothing here can
  // refuse them: the topics that "offline" lands on are the camera's own.
  explicit SessionSetup(Config cfg);

  SessionSetup(const SessionSetup&) = delete;
  SessionSetup& operator=(const SessionSetup&) = delete;

  const Config& config() const { return cfg_; }
  const exporter::Exporter& exporter() const { return exporter_; }
  const mqtt::ClientConfig& mqtt() const { return mqtt_; }

  // A pause in [0, spread), drawn from a generator seeded once per process,
  // so that sidecars started together pick different ones.
  std::chrono::milliseconds randomPause(std::chrono::milliseconds spread) HAM_EXCLUDES(rngMu_);
  // True the first time only: a refused subscription is said once per
  // process, not once per session.
  bool firstRefusal() { return !refusalReported_.exchange(true); }
  // What the broker refuses, across sessions.
  BrokerRefusals& refusals() { return refusals_; }
  // The row the broker took part of (exporter::PendingRow), from one poll to
  // the next, also in a later session: like the cursor the sessions hand on,
  // it lasts as long as the process. Only the polls touch it, one session at
  // a time; a session given another cursor meets another row first, and the
  // exporter then drops it.
  exporter::PendingRow pendingRow() const HAM_EXCLUDES(pendingMu_);
  void keepPendingRow(exporter::PendingRow row) HAM_EXCLUDES(pendingMu_);
  // A stretch of polls that meet a row from the future, across sessions (the
  // recorder serves such a row at every poll): true at its start only, and
  // at its end only, the first poll that meets none.
  bool futureRowsStart() { return !futureRowsSaid_.exchange(true); }
  bool futureRowsEnd() { return futureRowsSaid_.exchange(false); }

 private:
  const Config cfg_;
  const exporter::Exporter exporter_;
  const mqtt::ClientConfig mqtt_;
  base::Mutex rngMu_;
  std::mt19937_64 rng_ HAM_GUARDED_BY(rngMu_);
  std::atomic<bool> refusalReported_{false};
  std::atomic<bool> futureRowsSaid_{false};
  BrokerRefusals refusals_;
  mutable base::Mutex pendingMu_;
  exporter::PendingRow pending_ HAM_GUARDED_BY(pendingMu_);
};

// Connects, publishes the discovery record, subscribes to Home Assistant's
// status topic, marks `health` ready and polls the recorder from `cursor` at
// once and then once per poll interval, until an error or the cancellation
// of `ctx`. The first page the recorder answers brings "online", before any
// detection; after every poll `saver` brings the cursor file up to the
// position reached (a save that fails does not end the session). Meanwhile
// the connection is kept alive on its own clock, and each "online" Home
// Assistant publishes on its status topic (its birth) is answered, after a
// short random pause, with the discovery record and then, once the recorder
// has answered, "online" again. Once connected, every way out publishes a
// retained "offline" on the status topic and closes the connection. A
// message the broker refuses (MQTT 5) keeps the session: it is reported
// through the setup's BrokerRefusals and offered again at the next tick (a
// refused discovery record holds the polls until the broker takes it), and a
// refused detection has the camera say "offline" until a detection goes
// through. A row whose event the broker took before it refused the retained
// copy gets the copy alone at the retries (the exporter decides, from the
// setup's pending row). Any other failure ends the session.
SessionResult runBrokerSession(const base::Context& ctx, base::Logger& log, SessionSetup& setup,
                               recorder::Cursor cursor, CursorSaver& saver, DeliveryHealth& health);

}  // namespace app
