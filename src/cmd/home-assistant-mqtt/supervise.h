// The process entry and the supervision loop that runs broker sessions one
// after another until shutdown.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/logger.h"
#include "config.h"

namespace app {

// The pause after a failed broker session. It never grows.
inline constexpr std::chrono::seconds kSessionRetryPause{5};

// Waits `delay`. True when the delay ran out, false when `ctx` was done first.
bool waitContext(const base::Context& ctx, std::chrono::nanoseconds delay);

// One broker session: returns when it ended, always with the error that
// ended it.
using Session = std::function<base::Error(const base::Context& ctx)>;

// Runs sessions until `ctx` is cancelled, with `pause` after each failed one.
// A session that ends because of the cancellation is not logged.
void superviseSessions(const base::Context& ctx, base::Logger& log, const Session& session,
                       std::chrono::nanoseconds pause = kSessionRetryPause);

// The whole life of the process, from reading the settings to the orderly
// shutdown after SIGINT or SIGTERM; returns the exit status.
int run(base::Logger& log, const Getenv& getenv = processEnv);

}  // namespace app
