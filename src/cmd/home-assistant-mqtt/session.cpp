#include "session.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/ticker.h"
#include "exporter/exporter.h"
#include "publisher.h"

namespace app {

mqtt::Config mqttConfig(const Config& cfg, const exporter::Topics& topics) {
  mqtt::Config out{
      .addr = cfg.mqttAddr,
      .clientId = topics.clientId,
      .username = cfg.mqttUsername,
      .password = cfg.mqttPassword,
      .keepAlive = kMqttKeepAlive,
  };
  if (cfg.mqttTls) {
    // One cache for the whole process, so that each new session can resume
    // the TLS session of the one before.
    static const auto sessions = std::make_shared<base::TlsSessionCache>();
    out.tls = mqtt::Tls{
        .files = {.caFile = cfg.mqttTlsCaFile,
                  .certFile = cfg.mqttTlsCertFile,
                  .keyFile = cfg.mqttTlsKeyFile,
                  .serverName = cfg.mqttTlsServerName},
        .sessions = sessions,
    };
  }
  return out;
}

namespace {

// The first error of the threads that run beside the poll; it cancels the
// session's context, so that the poll stops at once.
class SessionFault {
 public:
  explicit SessionFault(base::Context session) : session_(std::move(session)) {}

  void set(base::Error err) {
    {
      std::lock_guard lock(mu_);
      if (!err_) err_ = std::move(err);
    }
    session_.cancel();
  }
  std::optional<base::Error> get() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  const base::Context session_;
  mutable std::mutex mu_;
  std::optional<base::Error> err_;
};

// Home Assistant's births as the client delivers them: only a live "online"
// on its status topic counts; a retained one is the broker replaying an old
// birth to a new subscription.
class Births {
 public:
  explicit Births(std::string topic) : topic_(std::move(topic)) {}

  // Called by whichever thread reads the connection, with the client held.
  void offer(const mqtt::Message& m) {
    if (m.retain || m.topic != topic_ || m.payload != "online") return;
    std::lock_guard lock(mu_);
    pending_ = true;
    cv_.notify_all();
  }

  // Waits for a birth not yet answered; false once `ctx` ends.
  bool next(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, ctx.stopToken(), [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

 private:
  const std::string topic_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// A pause in [0, spread), different for each process.
std::chrono::milliseconds randomPause(std::chrono::milliseconds spread) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, spread.count() - 1)(rng));
}

// Answers each birth until `ctx` ends: the discovery record after a random
// pause, "online" shortly after. Publishing goes through the same client as
// the poll's, one message at a time, so a birth during a poll lands between
// two of its publishes.
void answerBirths(const base::Context& ctx, Births& births, const exporter::Exporter& exporter,
                  ClientPublisher& publisher, SessionFault& fault) {
  while (births.next(ctx)) {
    if (!base::sleepUntil(ctx, base::Clock::now() + randomPause(kBirthSpread))) return;
    if (auto sent = exporter.publishDiscoveryRecord(ctx, publisher); !sent) {
      return fault.set(base::wrap(std::move(sent.error()), "answer home assistant birth"));
    }
    if (!base::sleepUntil(ctx, base::Clock::now() + kBirthToOnline)) return;
    if (auto sent = exporter.publishAvailability(ctx, publisher); !sent) {
      return fault.set(base::wrap(std::move(sent.error()), "answer home assistant birth"));
    }
  }
}

// Polls until an error or the cancellation of `ctx`, saving the cursor
// whenever a poll moved it.
SessionResult pollUntilDone(const base::Context& ctx, base::Logger& log, const Config& cfg,
                            const exporter::Exporter& exporter, ClientPublisher& publisher,
                            exporter::Cursor cursor) {
  // Fixed rate from here; a poll that overruns the period is followed at
  // once by one more, never by a burst.
  base::Ticker ticker(cfg.pollInterval);
  for (;;) {
    exporter::PollResult polled = exporter.pollOnce(ctx, publisher, cursor);
    // The progress of a failed poll is kept too: what it published before
    // failing is not fetched again. The cursor in memory only follows what
    // the file holds.
    if (polled.cursor != cursor) {
      if (auto saved = exporter::saveCursor(cfg.cursorPath, polled.cursor); !saved) {
        return {std::move(cursor), base::wrap(std::move(saved.error()), "save cursor")};
      }
      cursor = std::move(polled.cursor);
    }
    if (polled.err) return {std::move(cursor), std::move(*polled.err)};
    if (!ticker.wait(ctx)) return {std::move(cursor), ctx.err().value_or(base::canceledError())};
    log.debug("Home Assistant MQTT poll complete",
              {{"cursor_ms", cursor.fromMs}, {"cursor_id", cursor.afterId}});
  }
}

// A broker that refuses the subscription (publish-only rights are common)
// costs the birth answers, not the session: said once per process.
std::atomic<bool> refusalReported{false};

}  // namespace

SessionResult runBrokerSession(const base::Context& ctx, base::Logger& log, Config cfg,
                               exporter::Cursor cursor, DeliveryHealth& health) {
  // The start refuses settings the exporter cannot use; this guard keeps a
  // session that is handed such settings from connecting at all.
  auto made = exporter::Exporter::make(cfg.bridge());
  if (!made) return {std::move(cursor), std::move(made.error())};
  const exporter::Exporter& exporter = *made;
  const std::string& status = exporter.topics().status;

  Births births(cfg.haStatusTopic);
  const std::shared_ptr<mqtt::Client> client = mqtt::newClient(
      mqttConfig(cfg, exporter.topics()), [&births](const mqtt::Message& m) { births.offer(m); });
  if (auto connected =
          client->connect(ctx, mqtt::Will{.topic = status, .payload = "offline", .retain = true});
      !connected) {
    return {std::move(cursor), std::move(connected.error())};
  }
  ClientPublisher publisher(client);

  SessionResult result = [&]() -> SessionResult {
    // The announcement first: the discovery record and "online" are the
    // session's first two publishes.
    if (auto announced = exporter.publishDiscovery(ctx, publisher); !announced) {
      return {cursor, std::move(announced.error())};
    }
    auto subscribed = client->subscribe(ctx, cfg.haStatusTopic);
    if (!subscribed)
      return {cursor, base::wrap(std::move(subscribed.error()), "subscribe home assistant status")};
    if (*subscribed == 0x80 && !refusalReported.exchange(true)) {
      log.warn("home assistant status",
               {{"topic", cfg.haStatusTopic},
                {"err",
                 base::Error("the broker refused the subscription; Home Assistant restarts go unanswered")}});
    }
    health.set(true, kHealthConnected);

    const base::Context session = ctx.withCancel();
    SessionFault fault(session);
    std::jthread keeper([&] {
      if (auto kept = client->keepAlive(session); !kept) fault.set(std::move(kept.error()));
    });
    std::jthread answerer([&] { answerBirths(session, births, exporter, publisher, fault); });
    SessionResult polled = pollUntilDone(session, log, cfg, exporter, publisher, std::move(cursor));
    session.cancel();
    keeper.join();
    answerer.join();
    // A fault of the connection ended the poll: it, not the cancellation it
    // caused, is why the session ends.
    if (auto err = fault.get(); err && !ctx.done() && polled.err.is(base::ErrorKind::canceled)) {
      polled.err = std::move(*err);
    }
    return polled;
  }();

  // Closing, on every way out after the connect: its own deadline, not the
  // process context's, so that it also runs during shutdown. A broker that is
  // gone costs at most this deadline; nothing here is reported.
  const base::Context closing = base::Context::background().withTimeout(kOfflineTimeout);
  (void)client->publishQos1(closing, status, "offline", true);
  closing.cancel();
  (void)client->close();
  return result;
}

}  // namespace app
