#include "app/session.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/client_publisher.h"
#include "base/ticker.h"
#include "exporter/exporter.h"
#include "homeassistant/birth.h"

namespace app {

mqtt::ClientConfig mqttConfig(const Config& cfg, std::shared_ptr<base::TlsSessionCache> sessions) {
  mqtt::ClientConfig out{
      .version = cfg.mqttProtocol == mqtt::Protocol::kV311 ? mqtt::Version::kV311 : mqtt::Version::kV5,
      .fallback = cfg.mqttProtocol == mqtt::Protocol::kAuto,
      .addr = cfg.mqttAddr,
      .clientId = cfg.exportSettings.topics.clientId(),
      .username = cfg.mqttUsername,
      .password = cfg.mqttPassword,
      .keepAlive = kMqttKeepAlive,
  };
  // Made once for the process: a broker found to speak only 3.1.1 is spoken
  // to in 3.1.1 by every later session.
  out.legacy = std::make_shared<mqtt::LegacyBrokers>();
  if (cfg.mqttTls) {
    out.tls = mqtt::Tls{
        .files = {.caFile = cfg.mqttTlsCaFile,
                  .certFile = cfg.mqttTlsCertFile,
                  .keyFile = cfg.mqttTlsKeyFile,
                  .serverName = cfg.mqttTlsServerName},
        .sessions = std::move(sessions),
    };
  }
  return out;
}

SessionSetup::SessionSetup(Config cfg)
    : cfg_(std::move(cfg)),
      // A client of its own, as each session's: the set-up's exporter sends
      // nothing itself, the sessions take copies with clients of their own.
      exporter_(exporter::Exporter(cfg_.exportSettings).withHttpClient(cfg_.recorderClient())),
      mqtt_(mqttConfig(cfg_, cfg_.mqttTls ? std::make_shared<base::TlsSessionCache>() : nullptr)),
      rng_(std::random_device{}()) {}

std::chrono::milliseconds SessionSetup::randomPause(std::chrono::milliseconds spread) {
  const base::MutexLock lock(rngMu_);
  return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, spread.count() - 1)(rng_));
}

exporter::PendingRow SessionSetup::pendingRow() const {
  const base::MutexLock lock(pendingMu_);
  return pending_;
}

void SessionSetup::keepPendingRow(exporter::PendingRow row) {
  const base::MutexLock lock(pendingMu_);
  pending_ = std::move(row);
}

namespace {

// The first error of the threads that run beside the poll; it cancels the
// session's context, so that the poll stops at once.
class SessionFault {
 public:
  explicit SessionFault(base::Context session) : session_(std::move(session)) {}

  void set(base::Error err) HAM_EXCLUDES(mu_) {
    {
      const base::MutexLock lock(mu_);
      if (!err_) err_ = std::move(err);
    }
    session_.cancel();
  }
  std::optional<base::Error> get() const HAM_EXCLUDES(mu_) {
    const base::MutexLock lock(mu_);
    return err_;
  }

 private:
  const base::Context session_;
  mutable base::Mutex mu_;
  std::optional<base::Error> err_ HAM_GUARDED_BY(mu_);
};

// Home Assistant's births as the client delivers them (homeassistant/birth.h
// says what counts as one), waiting to be answered.
class Births {
 public:
  explicit Births(std::string topic) : topic_(std::move(topic)) {}

  // Called by whichever thread reads the connection, with the client held.
  void offer(const mqtt::Message& m) HAM_EXCLUDES(mu_) {
    if (!homeassistant::isBirth(topic_, m.topic, m.payload, m.retain)) return;
    const base::MutexLock lock(mu_);
    pending_ = true;
    cv_.notify_all();
  }

  // Waits for a birth not yet answered; false once `ctx` ends.
  bool next(const base::Context& ctx) HAM_EXCLUDES(mu_) {
    const base::MutexLock lock(mu_);
    const auto pending = [&] {
      mu_.assertHeld();  // the wait calls it with the lock taken again
      return pending_;
    };
    if (!cv_.wait(mu_, ctx.stopToken(), pending)) return false;
    pending_ = false;
    return true;
  }

 private:
  const std::string topic_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ HAM_GUARDED_BY(mu_) = false;
};

// The camera's availability as the sessions say it. "online" says that the
// camera's detections reach Home Assistant, so it waits for the recorder's
// first answer in the session: a session whose polls fail says nothing but
// its closing "offline", and Home Assistant sees the camera unavailable once
// for the whole outage rather than a blink of "online" per reconnect. For
// the same reason a refused detection says "offline" once, when the refusal
// begins, and the first detection the broker then takes says "online": the
// retries in between say nothing, and a session that starts while the hold
// lasts (it is kept in BrokerRefusals, across sessions) waits for a detection
// to go through, not for the recorder's answer.
//
// The poll publishes through it; it passes every message on to the session's
// publisher and watches the detections' outcomes. Its lock is held while an
// availability message goes out, so that the poll and a birth's answer never
// say the two states in the wrong order.
class Availability final : public exporter::Publisher {
 public:
  Availability(const exporter::Exporter& exporter, exporter::Publisher& inner, BrokerRefusals& refusals)
      : exporter_(exporter), inner_(inner), refusals_(refusals) {}

  // Called by the poll for each page the recorder answered, before its
  // detections: publishes "online" unless it stands or a refusal holds it.
  // Its error, a refusal too, holds the page back, so that no detection goes
  // out while Home Assistant sees the camera unavailable.
  base::Status recorderAnswered(const base::Context& ctx) HAM_EXCLUDES(mu_) {
    const base::MutexLock lock(mu_);
    answered_ = true;
    if (online_ || refusals_.availabilityHeld()) return {};
    HAM_RETURN_IF_ERROR(exporter_.publishAvailability(ctx, inner_));
    online_ = true;
    return {};
  }

  // A birth's "online" again, once the recorder has answered this session
  // and while no refusal holds it; true when it was said. A refusal says
  // nothing more: the poll meets it again.
  base::Result<bool> answerBirth(const base::Context& ctx) HAM_EXCLUDES(mu_) {
    const base::MutexLock lock(mu_);
    if (!answered_ || refusals_.availabilityHeld()) return false;
    if (auto said = exporter_.publishAvailability(ctx, inner_); !said) {
      if (said.error().is(base::ErrorKind::kRefused)) return false;
      return base::fail(std::move(said.error()));
    }
    online_ = true;
    return true;
  }

  base::Status publishQos1(const base::Context& ctx, std::string_view topic, std::string_view payload,
                           bool retain) HAM_EXCLUDES(mu_) override {
    base::Status sent = inner_.publishQos1(ctx, topic, payload, retain);
    const homeassistant::Topics& topics = exporter_.topics();
    if (topic != topics.detections() && topic != topics.latestDetection()) return sent;
    const base::MutexLock lock(mu_);
    if (!sent) {
      if (!sent.error().is(base::ErrorKind::kRefused)) return sent;
      refusals_.holdAvailability();
      if (!online_) return sent;
      online_ = false;
      // A refused "offline" leaves nothing more to say; a connection that
      // failed is why the session ends.
      auto offline = inner_.publishQos1(ctx, topics.status(), "offline", true);
      if (!offline && !offline.error().is(base::ErrorKind::kRefused)) {
        return base::fail(base::wrap(std::move(offline.error()), "publish availability"));
      }
      return sent;
    }
    // The retained copy is the last message of every row: the row went
    // through. "online" follows it and never takes its place in the
    // outcome: a row the broker took is not published again. When "online"
    // fails, the recorder's next answer tries it again.
    if (topic == topics.latestDetection() && refusals_.releaseAvailability()) {
      online_ = exporter_.publishAvailability(ctx, inner_).has_value();
    }
    return sent;
  }

 private:
  const exporter::Exporter& exporter_;
  exporter::Publisher& inner_;
  BrokerRefusals& refusals_;
  base::Mutex mu_;
  // Whether the recorder has answered in this session, and whether the
  // camera's "online" stands.
  bool answered_ HAM_GUARDED_BY(mu_) = false;
  bool online_ HAM_GUARDED_BY(mu_) = false;
};

// Answers each birth until `ctx` ends: the discovery record after a random
// pause, "online" shortly after, once the recorder has answered this session
// (until then the first answer brings it). Publishing goes through the same
// client as the poll's, one message at a time, so a birth during a poll lands
// between two of its publishes. A refused record or "online" costs that
// answer, not the session.
void answerBirths(const base::Context& ctx, base::Logger& log, Births& births, SessionSetup& setup,
                  const exporter::Exporter& exporter, exporter::Publisher& publisher,
                  Availability& availability, SessionFault& fault) {
  while (births.next(ctx)) {
    const std::chrono::milliseconds pause = setup.randomPause(kBirthSpread);
    if (!base::sleepUntil(ctx, base::Clock::now() + pause)) return;
    const base::Status record = exporter.publishDiscoveryRecord(ctx, publisher);
    if (!record && !record.error().is(base::ErrorKind::kRefused)) {
      return fault.set(base::wrap(record.error(), "answer home assistant birth"));
    }
    bool online = false;
    if (record) {
      if (!base::sleepUntil(ctx, base::Clock::now() + kBirthToOnline)) return;
      auto said = availability.answerBirth(ctx);
      if (!said) return fault.set(base::wrap(std::move(said.error()), "answer home assistant birth"));
      online = *said;
    }
    log.info("home assistant birth answered", {{"pause_ms", pause.count()}, {"online", online}});
  }
}

// Polls until an error or the cancellation of `ctx`. After every poll the
// cursor file is brought up to the position reached, which moves on whether
// or not the file can be written: a position the file misses is not a reason
// to publish again what the broker has acknowledged. A message the broker
// refuses ends the poll before its row and keeps the session: the next tick
// polls again from the row, so nothing after it overtakes it, with the
// pending row the poll returned, so that an event the broker took is not
// sent again. Until the
// broker takes the discovery record (`announced`), each tick offers it again
// instead of polling: detections for an entity Home Assistant has not got
// would move the cursor past events nobody can see.
SessionResult pollUntilDone(const base::Context& ctx, base::Logger& log, SessionSetup& setup,
                            const exporter::Exporter& exporter, exporter::Publisher& publisher,
                            Availability& availability, CursorSaver& saver, recorder::Cursor cursor,
                            bool announced) {
  const Config& cfg = setup.config();
  const exporter::Exporter::AnsweredHook answered = [&] { return availability.recorderAnswered(ctx); };
  // Fixed rate from here; a poll that overruns the period is followed at
  // once by one more, never by a burst.
  base::Ticker ticker(cfg.pollInterval);
  for (bool first = true;; first = false) {
    if (!announced && !first) {
      base::Status record = exporter.publishDiscoveryRecord(ctx, publisher);
      if (!record && !record.error().is(base::ErrorKind::kRefused)) {
        return {std::move(cursor), std::move(record.error())};
      }
      announced = record.has_value();
    }
    if (announced) {
      exporter::PollResult polled =
          exporter.pollOnce(ctx, availability, cursor, setup.pendingRow(), answered);
      // The progress of a failed poll is kept too: what it published before
      // failing is not fetched again, and an event the broker took is not
      // sent again.
      cursor = std::move(polled.cursor);
      setup.keepPendingRow(std::move(polled.pending));
      saver.saveIfMoved(cursor);
      // Said at INFO: a replay after a long pause is a change of state the
      // operator may want to see, and it costs one line per poll, not per row.
      if (polled.withheld > 0) {
        log.info("detections withheld",
                 {{"count", polled.withheld}, {"newest_age_ms", polled.newestWithheldAgeMs}});
      }
      // The recorder serves a row from the future at every poll while it
      // lasts: said when the first poll meets one, and once more when a poll
      // that ends without an error meets none.
      if (const auto& held = polled.firstHeld) {
        if (setup.futureRowsStart()) {
          log.warn("detection from the future", {{"detection_id", held->id},
                                                 {"time_ms", held->timeMs},
                                                 {"ahead_ms", held->timeMs - held->nowMs},
                                                 {"err", exporter::futureRowNote(*held)}});
        }
      } else if (!polled.err && setup.futureRowsEnd()) {
        log.info("detections on time again");
      }
      // A poll that found nothing new is the common case and says nothing.
      if (polled.rows > 0 && log.enabled(base::Level::kDebug)) {
        log.debug("poll", {{"pages", polled.pages},
                           {"rows", polled.rows},
                           {"published", polled.published},
                           {"filtered", polled.filtered},
                           {"cursor_ms", cursor.fromMs},
                           {"cursor_id", cursor.afterId}});
      }
      // BrokerRefusals has said the refusal once; the retries say nothing.
      if (polled.err && !polled.err->is(base::ErrorKind::kRefused)) {
        return {std::move(cursor), std::move(*polled.err)};
      }
    }
    if (!ticker.wait(ctx)) return {std::move(cursor), ctx.err().value_or(base::canceledError())};
  }
}

// The connected phase of a session: the announcement, the subscription to
// Home Assistant's status topic, then the polls, with the keep-alive and the
// birth answers on threads of their own, until an error or the cancellation
// of `ctx`. The connection stays open: the caller says "offline" and closes
// it on every way out.
SessionResult serveConnected(const base::Context& ctx, base::Logger& log, SessionSetup& setup,
                             const exporter::Exporter& exporter, mqtt::Client& client, Births& births,
                             recorder::Cursor cursor, CursorSaver& saver, DeliveryHealth& health) {
  const Config& cfg = setup.config();
  ClientPublisher clientPublisher(client);
  RefusalReportingPublisher publisher(clientPublisher, setup.refusals(), log, health);
  // The announcement first: the discovery record is the session's first
  // publish; "online" follows the recorder's first answer. A refused record
  // keeps the session, and the polls wait for it.
  const base::Status announced = exporter.publishDiscoveryRecord(ctx, publisher);
  if (!announced && !announced.error().is(base::ErrorKind::kRefused)) {
    return {std::move(cursor), announced.error()};
  }
  auto subscribed = client.subscribe(ctx, cfg.haStatusTopic);
  if (!subscribed) {
    return {std::move(cursor), base::wrap(std::move(subscribed.error()), "subscribe home assistant status")};
  }
  // A broker that refuses the subscription (publish-only rights are
  // common) costs the birth answers, not the session: said once per
  // process.
  if (!mqtt::subackRefused(*subscribed)) {
    log.info("subscribed", {{"topic", cfg.haStatusTopic}, {"qos", *subscribed}});
  } else if (setup.firstRefusal()) {
    // Over 3.1.1 the code says no more than that; version 5 names why.
    const std::string why = client.version() == mqtt::Version::kV5 && *subscribed != mqtt::kSubackRefused
                                ? " (" + mqtt::reasonText(*subscribed) + ")"
                                : "";
    log.warn("home assistant status", {{"topic", cfg.haStatusTopic},
                                       {"err", base::Error("the broker refused the subscription" + why +
                                                           "; Home Assistant restarts go unanswered")}});
  }
  health.set(true, kHealthConnected);

  const base::Context session = ctx.withCancel();
  SessionFault fault(session);
  std::jthread keeper([&] {
    if (auto kept = client.keepAlive(session); !kept) fault.set(std::move(kept.error()));
  });
  Availability availability(exporter, publisher, setup.refusals());
  std::jthread answerer(
      [&] { answerBirths(session, log, births, setup, exporter, publisher, availability, fault); });
  SessionResult polled = pollUntilDone(session, log, setup, exporter, publisher, availability, saver,
                                       std::move(cursor), announced.has_value());
  session.cancel();
  keeper.join();
  answerer.join();
  // A fault of the connection ended the poll: it, not the cancellation it
  // caused, is why the session ends.
  if (auto err = fault.get(); err && !ctx.done() && polled.err.is(base::ErrorKind::kCanceled)) {
    polled.err = std::move(*err);
  }
  return polled;
}

// Closing, on every way out after the connect: its own deadline, not the
// process context's, so that it also runs during shutdown. A broker that is
// gone costs at most this deadline. No failure here is a warning: the INFO
// record only says whether the "offline" was acknowledged.
void sayOfflineAndClose(base::Logger& log, SessionSetup& setup, DeliveryHealth& health, mqtt::Client& client,
                        const std::string& status) {
  const Config& cfg = setup.config();
  const base::Context closing = base::Context::background().withTimeout(kOfflineTimeout);
  const base::Status said = client.publishQos1(closing, status, "offline", true);
  setup.refusals().reportOutcome(log, health, status, said);
  const bool offline = said.has_value();
  closing.cancel();
  (void)client.close();
  log.info("broker disconnected", {{"addr", cfg.mqttAddr}, {"offline", offline}});
}

}  // namespace

SessionResult runBrokerSession(const base::Context& ctx, base::Logger& log, SessionSetup& setup,
                               recorder::Cursor cursor, CursorSaver& saver, DeliveryHealth& health) {
  const Config& cfg = setup.config();
  // The session's own HTTP client: a session inherits no connection of an
  // earlier one.
  const exporter::Exporter exporter = setup.exporter().withHttpClient(cfg.recorderClient()).withLogger(&log);
  const std::string& status = exporter.topics().status();

  Births births(cfg.haStatusTopic);
  mqtt::ClientConfig mqttCfg = setup.mqtt();
  mqttCfg.logger = &log;
  mqtt::Client client(std::move(mqttCfg), [&births](const mqtt::Message& m) { births.offer(m); });
  if (auto connected = client.connect(ctx, mqtt::Will{.topic = status, .payload = "offline", .retain = true});
      !connected) {
    return {std::move(cursor), std::move(connected.error())};
  }
  const base::Clock::time_point connectedAt = base::Clock::now();
  log.info("broker connected", {{"addr", cfg.mqttAddr},
                                {"tls", cfg.mqttTls},
                                {"protocol", mqtt::versionName(client.version())},
                                {"client_id", client.config().clientId}});

  SessionResult result =
      serveConnected(ctx, log, setup, exporter, client, births, std::move(cursor), saver, health);
  result.connectedFor = base::Clock::now() - connectedAt;
  sayOfflineAndClose(log, setup, health, client, status);
  return result;
}

}  // namespace app
