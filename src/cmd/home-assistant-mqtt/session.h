// One broker session: from connecting to the broker to closing the
// connection.
#pragma once

#include "base/context.h"
#include "base/logger.h"
#include "config.h"

namespace app {

// Runs one session until it fails or `ctx` is cancelled; returns the error
// that ended it.
base::Error runBrokerSession(const base::Context& ctx, base::Logger& log, const config& cfg);

}  // namespace app
