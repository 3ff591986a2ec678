// A fixed-rate ticker that holds at most one pending tick: ticks fall at
// start + k * period. A wait that begins after one or more ticks have fallen
// returns at once for one of them; the others are dropped, and the next tick
// is the first one still to come.
#pragma once

#include "base/context.h"

namespace base {

class Ticker {
 public:
  // Starts ticking now. `period` must be positive.
  explicit Ticker(Clock::duration period);

  // Waits for the next tick. True on a tick; false when `ctx` is done first.
  bool wait(const Context& ctx);

  // When the next tick falls; a time already past means a tick is held.
  Clock::time_point next() const { return next_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace base
