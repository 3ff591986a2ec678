#include "app/run.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include "app/health.h"
#include "app/session.h"
#include "app/supervise.h"
#include "base/signals.h"
#include "recorder/cursor.h"
#include "recorder/state_file.h"

namespace app {

int run(base::Logger& log, const Getenv& getenv) {
  auto cfg = configFromEnv(getenv);
  if (!cfg) {
    log.error("config", {{"err", cfg.error()}});
    return 2;
  }
  log.setThreshold(cfg->logLevel);

  // Where a feed without a stored position starts: the look-back before now.
  // A look-back reaching before the epoch gives a negative start, which the
  // cursor store refuses.
  const auto lookbackStart = std::chrono::system_clock::now() - cfg->lookback;
  const std::int64_t initialFromMs =
      std::chrono::floor<std::chrono::milliseconds>(lookbackStart).time_since_epoch().count();
  // What a save cut short by a kill or a power cut left beside cursor.json
  // ("cursor" is the label the cursor is stored under); this process is
  // the only one that saves there, and it has not saved yet.
  recorder::removeStaleTempFiles(cfg->cursorPath, "cursor");
  auto loaded = recorder::loadCursor(cfg->cursorPath, cfg->cameraId().text(), cfg->exportSettings.source,
                                     initialFromMs);
  if (!loaded) {
    log.error("load cursor", {{"err", loaded.error()}});
    return 2;
  }

  // Everything the sessions share, made once, before any thread starts.
  SessionSetup setup(*cfg);

  auto signals = base::SignalContext::start(base::Context::background());
  if (!signals) {
    log.error("signals", {{"err", signals.error()}});
    return 1;
  }
  const base::Context& ctx = (*signals)->context();
  log.info(
      "started",
      {{"camera", cfg->cameraId().text()}, {"cursor_ms", loaded->fromMs}, {"cursor_id", loaded->afterId}});
  // Said once: every request carries the token, and over plain http anyone
  // on the path between here and the recorder can read it.
  if (const auto host = cfg->recorder().tokenInTheClear()) {
    log.info("token sent unencrypted", {{"host", *host},
                                        {"note",
                                         "NVR_BASE_URL is http://: the recorder's token crosses the network "
                                         "readable; use https:// to protect it"}});
  }
  // Said by the thread that takes the signal, at once: the session may take
  // a moment to say "offline" and close.
  const std::stop_callback shuttingDown(ctx.stopToken(), [&log] { log.info("shutting down"); });

  DeliveryHealth health;
  // The heartbeat's own copy of the settings with its own HTTP client: the
  // thread shares nothing with the sessions but the context, the logger and
  // the health record. It reports at once, before the first session.
  std::jthread heartbeat([&ctx, &log, api = cfg->recorder(), &health] {
    runHeartbeatLoop(ctx, log, api, health, kHeartbeatInterval);
  });

  // What cursor.json holds; the sessions' position runs ahead of it only
  // while the file cannot be written.
  CursorSaver saver(cfg->cursorPath, *loaded, log, health);
  const recorder::Cursor last = superviseSessions(
      ctx, log, health, std::move(*loaded),
      [&](const base::Context& sessionCtx, const recorder::Cursor& from) {
        return runBrokerSession(sessionCtx, log, setup, from, saver, health);
      },
      SupervisedBroker{.clientId = setup.mqtt().clientId, .protocol = cfg->mqttProtocol});

  // No heartbeat is in flight once the process exits.
  heartbeat.join();
  (*signals)->stop();
  log.info("shut down", {{"cursor_ms", last.fromMs}, {"cursor_id", last.afterId}});
  return 0;
}

}  // namespace app
