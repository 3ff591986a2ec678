#include "base/ticker.h"

#include "base/check.h"

namespace base {

Ticker::Ticker(Clock::duration period) : period_(period), next_(addSaturating(Clock::now(), period)) {
  HAM_CHECK(period > Clock::duration::zero(), "a ticker needs a positive period");
}

bool Ticker::wait(const Context& ctx) {
  if (!sleepUntil(ctx, next_)) return false;
  // Skip every tick that has fallen meanwhile: at most one is held.
  const auto now = Clock::now();
  const auto missed = (now - next_) / period_;
  const auto step = period_ * (missed + 1);
  next_ = addSaturating(next_, step);
  return true;
}

}  // namespace base
