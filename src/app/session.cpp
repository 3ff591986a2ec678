#include "app/session.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/publisher.h"
#include "base/ticker.h"
#include "exporter/exporter.h"

namespace app {

mqtt::Config mqttConfig(const Config& cfg, const exporter::Topics& topics,
                        std::shared_ptr<base::TlsSessionCache> sessions) {
  mqtt::Config out{
      .version = cfg.mqttProtocol == mqtt::Protocol::kV311 ? mqtt::Version::kV311 : mqtt::Version::kV5,
      .fallback = cfg.mqttProtocol == mqtt::Protocol::kAuto,
      .addr = cfg.mqttAddr,
      .clientId = topics.clientId,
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

base::Result<std::unique_ptr<SessionSetup>> SessionSetup::make(Config cfg) {
  HAM_ASSIGN_OR_RETURN(exporter::Exporter exporter, exporter::Exporter::make(cfg.bridge()));
  return std::unique_ptr<SessionSetup>(new SessionSetup(std::move(cfg), std::move(exporter)));
}

SessionSetup::SessionSetup(Config cfg, exporter::Exporter exporter)
    : cfg_(std::move(cfg)),
      exporter_(std::move(exporter)),
      mqtt_(mqttConfig(cfg_, exporter_.topics(),
                       cfg_.mqttTls ? std::make_shared<base::TlsSessionCache>() : nullptr)),
      rng_(std::random_device{}()) {}

std::chrono::milliseconds SessionSetup::randomPause(std::chrono::milliseconds spread) {
  const base::MutexLock lock(rngMu_);
  return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, spread.count() - 1)(rng_));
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

// Home Assistant's births as the client delivers them: only a live "online"
// on its status topic counts; a retained one is the broker replaying an old
// birth to a new subscription.
class Births {
 public:
  explicit Births(std::string topic) : topic_(std::move(topic)) {}

  // Called by whichever thread reads the connection, with the client held.
  void offer(const mqtt::Message& m) HAM_EXCLUDES(mu_) {
    if (m.retain || m.topic != topic_ || m.payload != "online") return;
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

// The session's "online". It says that the camera's detections can be read,
// so it waits for the recorder's first answer in this session: a session
// whose polls fail says nothing but its closing "offline", and Home Assistant
// sees the camera unavailable once for the whole outage rather than a blink
// of "online" per reconnect.
class Availability {
 public:
  Availability(const exporter::Exporter& exporter, exporter::Publisher& publisher)
      : exporter_(exporter), publisher_(publisher) {}

  // Called by the poll for each page the recorder answered: publishes
  // "online" the first time, before the page's detections.
  base::Status recorderAnswered(const base::Context& ctx) {
    // Marked before the publish, so that a birth answered meanwhile does not
    // wait for it; a failed publish ends the session anyway.
    if (answered_.exchange(true)) return {};
    return exporter_.publishAvailability(ctx, publisher_);
  }
  // Whether a birth's answer may say "online" again.
  bool recorderHasAnswered() const { return answered_.load(); }

 private:
  const exporter::Exporter& exporter_;
  exporter::Publisher& publisher_;
  std::atomic<bool> answered_{false};
};

// Answers each birth until `ctx` ends: the discovery record after a random
// pause, "online" shortly after, once the recorder has answered this session
// (until then the first answer brings it). Publishing goes through the same
// client as the poll's, one message at a time, so a birth during a poll lands
// between two of its publishes.
void answerBirths(const base::Context& ctx, base::Logger& log, Births& births, SessionSetup& setup,
                  const exporter::Exporter& exporter, exporter::Publisher& publisher,
                  const Availability& availability, SessionFault& fault) {
  while (births.next(ctx)) {
    const std::chrono::milliseconds pause = setup.randomPause(kBirthSpread);
    if (!base::sleepUntil(ctx, base::Clock::now() + pause)) return;
    if (auto sent = exporter.publishDiscoveryRecord(ctx, publisher); !sent) {
      return fault.set(base::wrap(std::move(sent.error()), "answer home assistant birth"));
    }
    if (!base::sleepUntil(ctx, base::Clock::now() + kBirthToOnline)) return;
    const bool online = availability.recorderHasAnswered();
    if (online) {
      if (auto sent = exporter.publishAvailability(ctx, publisher); !sent) {
        return fault.set(base::wrap(std::move(sent.error()), "answer home assistant birth"));
      }
    }
    log.info("home assistant birth answered", {{"pause_ms", pause.count()}, {"online", online}});
  }
}

// Polls until an error or the cancellation of `ctx`. After every poll the
// cursor file is brought up to the position reached, which moves on whether
// or not the file can be written: a position the file misses is not a reason
// to publish again what the broker has acknowledged.
SessionResult pollUntilDone(const base::Context& ctx, base::Logger& log, const Config& cfg,
                            const exporter::Exporter& exporter, exporter::Publisher& publisher,
                            Availability& availability, CursorSaver& saver, exporter::Cursor cursor) {
  const exporter::Exporter::AnsweredHook answered = [&] { return availability.recorderAnswered(ctx); };
  // Fixed rate from here; a poll that overruns the period is followed at
  // once by one more, never by a burst.
  base::Ticker ticker(cfg.pollInterval);
  for (;;) {
    exporter::PollResult polled = exporter.pollOnce(ctx, publisher, cursor, answered);
    // The progress of a failed poll is kept too: what it published before
    // failing is not fetched again.
    cursor = std::move(polled.cursor);
    saver.keep(cursor);
    // Said at INFO: a replay after a long pause is a change of state the
    // operator may want to see, and it costs one line per poll, not per row.
    if (polled.withheld > 0) {
      log.info("detections withheld",
               {{"count", polled.withheld}, {"newest_age_ms", polled.newestWithheldAgeMs}});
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
    if (polled.err) return {std::move(cursor), std::move(*polled.err)};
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
                             exporter::Cursor cursor, CursorSaver& saver, DeliveryHealth& health) {
  const Config& cfg = setup.config();
  ClientPublisher clientPublisher(client);
  RefusalAwarePublisher publisher(clientPublisher, setup.refusals(), log, health);
  // The announcement first: the discovery record is the session's first
  // publish; "online" follows the recorder's first answer.
  if (auto announced = exporter.publishDiscoveryRecord(ctx, publisher); !announced) {
    return {std::move(cursor), std::move(announced.error())};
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
  Availability availability(exporter, publisher);
  std::jthread answerer(
      [&] { answerBirths(session, log, births, setup, exporter, publisher, availability, fault); });
  SessionResult polled =
      pollUntilDone(session, log, cfg, exporter, publisher, availability, saver, std::move(cursor));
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
  setup.refusals().note(log, health, status, said);
  const bool offline = said.has_value();
  closing.cancel();
  (void)client.close();
  log.info("broker disconnected", {{"addr", cfg.mqttAddr}, {"offline", offline}});
}

}  // namespace

SessionResult runBrokerSession(const base::Context& ctx, base::Logger& log, SessionSetup& setup,
                               exporter::Cursor cursor, CursorSaver& saver, DeliveryHealth& health) {
  const Config& cfg = setup.config();
  // The session's own HTTP client: a session inherits no connection of an
  // earlier one.
  const exporter::Exporter exporter = setup.exporter().withHttpClient(cfg.recorderClient()).withLogger(&log);
  const std::string& status = exporter.topics().status;

  Births births(cfg.haStatusTopic);
  mqtt::Config mqttCfg = setup.mqtt();
  mqttCfg.logger = &log;
  mqtt::Client client(std::move(mqttCfg), [&births](const mqtt::Message& m) { births.offer(m); });
  if (auto connected = client.connect(ctx, mqtt::Will{.topic = status, .payload = "offline", .retain = true});
      !connected) {
    return {std::move(cursor), std::move(connected.error())};
  }
  log.info("broker connected", {{"addr", cfg.mqttAddr},
                                {"tls", cfg.mqttTls},
                                {"protocol", mqtt::versionName(client.version())},
                                {"client_id", client.config().clientId}});

  SessionResult result =
      serveConnected(ctx, log, setup, exporter, client, births, std::move(cursor), saver, health);
  sayOfflineAndClose(log, setup, health, client, status);
  return result;
}

}  // namespace app
