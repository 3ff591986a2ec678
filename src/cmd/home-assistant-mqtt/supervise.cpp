#include "supervise.h"

#include "base/signals.h"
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

  auto signals = base::SignalContext::start(base::Context::background());
  if (!signals) {
    log.error("signals", {{"err", signals.error()}});
    return 1;
  }
  const base::Context& ctx = (*signals)->context();

  superviseSessions(ctx, log, [&](const base::Context& sessionCtx) {
    return runBrokerSession(sessionCtx, log, *cfg);
  });

  (*signals)->stop();
  return 0;
}

}  // namespace app
