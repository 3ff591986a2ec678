// The process entry: the whole life of the sidecar, from reading the settings
// to the orderly shutdown after SIGINT or SIGTERM.
#pragma once

#include "app/config.h"
#include "base/logger.h"

namespace app {

// Returns the exit status: 0 after an orderly shutdown, 2 when the settings
// or the cursor file cannot be used, 1 when SIGINT and SIGTERM cannot be
// taken over.
int run(base::Logger& log, const Getenv& getenv = processEnv);

}  // namespace app
