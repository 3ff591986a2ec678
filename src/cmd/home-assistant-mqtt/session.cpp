#include "session.h"

namespace app {

base::Error runBrokerSession(const base::Context& ctx, base::Logger&, const config&) {
  // The process has no broker client yet: a session holds it idle, quietly,
  // until shutdown.
  base::sleepUntil(ctx, base::Clock::time_point::max());
  return ctx.err().value_or(base::canceledError());
}

}  // namespace app
