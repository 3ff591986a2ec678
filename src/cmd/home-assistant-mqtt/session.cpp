#include "session.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Waits for the next tick of `ticker`. Meanwhile, whenever the connection
// has been silent for `idleRefresh`, repeats the retained "online" so that
// the broker keeps it. Nullopt on a tick; otherwise the error that ends the
// session (the cancellation, or a refresh the broker did not acknowledge).
std::optional<base::Error> waitForTick(const base::Context& ctx, base::Ticker& ticker,
                                       ClientPublisher& publisher, const std::string& status,
                                       std::chrono::nanoseconds idleRefresh) {
  for (;;) {
    const auto refreshAt = base::addSaturating(publisher.lastSent(), idleRefresh);
    if (ticker.next() <= refreshAt) {
      if (ticker.wait(ctx)) return std::nullopt;
      return ctx.err().value_or(base::canceledError());
    }
    if (!base::sleepUntil(ctx, refreshAt)) return ctx.err().value_or(base::canceledError());
    if (auto sent = publisher.publishQos1(ctx, status, "online", true); !sent) {
      return base::wrap(std::move(sent.error()), "publish availability");
    }
  }
}

// Everything after a successful connect: announce, then poll until an error
// or the cancellation. The caller says "offline" and closes afterwards.
SessionResult announceAndPoll(const base::Context& ctx, base::Logger& log, const Config& cfg,
                              const exporter::Exporter& exporter, ClientPublisher& publisher,
                              exporter::Cursor cursor, DeliveryHealth& health,
                              std::chrono::nanoseconds idleRefresh) {
  if (auto announced = exporter.publishDiscovery(ctx, publisher); !announced) {
    return {std::move(cursor), std::move(announced.error())};
  }
  health.set(true, kHealthConnected);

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

    if (auto ended = waitForTick(ctx, ticker, publisher, exporter.topics().status, idleRefresh)) {
      return {std::move(cursor), std::move(*ended)};
    }
    log.debug("Home Assistant MQTT poll complete",
              {{"cursor_ms", cursor.fromMs}, {"cursor_id", cursor.afterId}});
  }
}

}  // namespace

SessionResult runBrokerSession(const base::Context& ctx, base::Logger& log, Config cfg,
                               exporter::Cursor cursor, DeliveryHealth& health,
                               std::chrono::nanoseconds idleRefresh) {
  // The start refuses settings the exporter cannot use; this guard keeps a
  // session that is handed such settings from connecting at all.
  auto made = exporter::Exporter::make(cfg.bridge());
  if (!made) return {std::move(cursor), std::move(made.error())};
  const exporter::Exporter& exporter = *made;
  const std::string& status = exporter.topics().status;

  const std::shared_ptr<mqtt::Client> client = mqtt::newClient(mqttConfig(cfg, exporter.topics()));
  if (auto connected =
          client->connect(ctx, mqtt::Will{.topic = status, .payload = "offline", .retain = true});
      !connected) {
    return {std::move(cursor), std::move(connected.error())};
  }

  ClientPublisher publisher(client);
  SessionResult result =
      announceAndPoll(ctx, log, cfg, exporter, publisher, std::move(cursor), health, idleRefresh);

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
