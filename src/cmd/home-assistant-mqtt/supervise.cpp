#include "supervise.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "base/signals.h"
#include "exporter/cursor.h"
#include "session.h"

namespace app {

bool waitContext(const base::Context& ctx, std::chrono::nanoseconds delay) {
  return base::sleepUntil(ctx, base::addSaturating(base::Clock::now(), delay));
}

void superviseSessions(const base::Context& ctx, base::Logger& log, const Session& session,
                       std::chrono::nanoseconds pause) {
  while (!ctx.cancelled()) {
    const base::Error err = session(ctx);
    if (ctx.cancelled()) return;
    log.warn("broker session", {{"err", err}});
    if (!waitContext(ctx, pause)) return;
  }
}

int run(base::Logger& log, const Getenv& getenv) {
  auto cfg = configFromEnv(getenv);
  if (!cfg) {
    log.error("config", {{"err", cfg.error()}});
    return 2;
  }

  // Where a feed without a stored position starts: the look-back before now.
  // A look-back reaching before the epoch gives a negative start, which the
  // cursor store refuses.
  const auto lookbackStart = std::chrono::system_clock::now() - cfg->lookback;
  const std::int64_t initialFromMS =
      std::chrono::floor<std::chrono::milliseconds>(lookbackStart).time_since_epoch().count();
  auto loaded = exporter::LoadCursor(cfg->cursorPath, cfg->cameraID, cfg->source, initialFromMS);
  if (!loaded) {
    log.error("load cursor", {{"err", loaded.error()}});
    return 2;
  }
  // The reading position the broker sessions start from.
  exporter::Cursor cursor = std::move(*loaded);

  auto signals = base::SignalContext::start(base::Context::background());
  if (!signals) {
    log.error("signals", {{"err", signals.error()}});
    return 1;
  }
  const base::Context& ctx = (*signals)->context();

  superviseSessions(ctx, log,
                    [&](const base::Context& sessionCtx) { return runBrokerSession(sessionCtx, log, *cfg); });

  (*signals)->stop();
  return 0;
}

}  // namespace app
