#include "base/ticker.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, HoldsOneMissedTickAndDropsTheRest) {
  const Context ctx = Context::background();
  constexpr auto period = 200ms;
  const auto start = Clock::now();
  Ticker ticker(period);
  std::this_thread::sleep_for(3 * period + period / 2);  // three ticks fall unseen
  // The first tick still to come, counted from `start` (the ticker started
  // a little later, so its ticks fall no earlier than these).
  const auto nextTickAfter = [&](Clock::time_point t) { return start + ((t - start) / period + 1) * period; };

  const auto before = Clock::now();
  ASSERT_TRUE(ticker.wait(ctx));  // one of the fallen ticks, held
  const auto held = Clock::now();
  EXPECT_LT(held, nextTickAfter(before));

  ASSERT_TRUE(ticker.wait(ctx));  // the others were dropped
  EXPECT_GE(Clock::now(), nextTickAfter(held));
}

TEST(Ticker, TicksAtAFixedRate) {
  // Half a period of work follows every tick. Ticks counted from the start
  // fall every period whatever the work takes, so the tenth comes ten periods
  // in. A ticker that counted each period from the start of its wait would
  // add the work every time, and as sleeps only ever run long, its tenth
  // would come no sooner than 14.5 periods in, however loaded the machine.
  // The bound between them, 12 periods, leaves a fixed-rate ticker two whole
  // periods for a late last wake-up; a wake-up late by 1.5 periods or more
  // drops a tick and costs one of them.
  constexpr auto kPeriod = 100ms;
  constexpr auto kWork = kPeriod / 2;
  constexpr int kTicks = 10;
  const Context ctx = Context::background();
  const auto start = Clock::now();
  Ticker ticker(kPeriod);
  for (int k = 1; k <= kTicks; ++k) {
    ASSERT_TRUE(ticker.wait(ctx));
    EXPECT_GE(Clock::now() - start, k * kPeriod) << "tick " << k;
    if (k < kTicks) std::this_thread::sleep_for(kWork);
  }
  EXPECT_LT(Clock::now() - start, (kTicks + 2) * kPeriod);
}

TEST(Ticker, CancellationEndsTheWait) {
  const Context ctx = Context::background().withCancel();
  Ticker ticker(1h);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(ticker.wait(ctx));
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(Ticker, LongestPeriodDoesNotOverflow) {
  const Context ctx = Context::background().withTimeout(20ms);
  Ticker ticker(std::chrono::seconds(9'223'372'036));
  EXPECT_FALSE(ticker.wait(ctx));
}

}  // namespace
}  // namespace base
