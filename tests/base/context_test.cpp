/*
 * Checks how a context ends, by cancellation or by deadline, and what sleepers, derived contexts
 * and registered callbacks see of it. Cancellation travels from a context down to those derived
 * from it, not back up, and a derived deadline can only be as late as the parent's. The sleeping
 * tests use the real clock, with upper bounds loose enough for a slow machine.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelWakesASleepAtOnce) {
  const Context ctx = Context::background().withCancel();
  // Starts as true, so the false checked below can only come from sleepUntil.
  std::atomic<bool> result{true};
  const auto start = Clock::now();
  std::jthread sleeper([&] { result = sleepUntil(ctx, Clock::now() + 1h); });
  std::this_thread::sleep_for(20ms);
  ctx.cancel();
  sleeper.join();
  EXPECT_FALSE(result);
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_EQ(ctx.err()->message(), "context canceled");
  EXPECT_TRUE(ctx.err()->is(ErrorKind::kCanceled));
}

TEST(Context, SleepEndsAtTheDeadlineAndReportsIt) {
  const Context ctx = Context::background().withTimeout(30ms);
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(sleepUntil(ctx, Clock::now() + 1h));
  EXPECT_TRUE(ctx.done());
  // An expired deadline makes the context done without counting as cancelled; err() tells the two
  // apart by kind.
  EXPECT_FALSE(ctx.cancelled());
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.err()->is(ErrorKind::kDeadlineExceeded));
  // Past the deadline the remaining time stops at zero instead of going negative.
  EXPECT_EQ(ctx.remaining(), Clock::duration::zero());
}

TEST(Context, SleepReturnsTrueWhenTheTimeComes) {
  const Context ctx = Context::background();
  const auto until = Clock::now() + 20ms;
  EXPECT_TRUE(sleepUntil(ctx, until));
  EXPECT_GE(Clock::now(), until);
  EXPECT_FALSE(ctx.err().has_value());
  // Without a deadline there is no remaining time at all, as distinct from the zero of an expired
  // one.
  EXPECT_FALSE(ctx.remaining().has_value());
}

TEST(Context, DerivedContextNeverOutlivesItsParent) {
  const Context parent = Context::background().withTimeout(1min);
  const Context longer = parent.withTimeout(1h);
  EXPECT_EQ(longer.deadline(), parent.deadline());
  const Context shorter = parent.withTimeout(1s);
  EXPECT_LT(*shorter.deadline(), *parent.deadline());

  const Context grandchild = shorter.withCancel();
  parent.cancel();
  EXPECT_TRUE(longer.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
}

TEST(Context, CancellingAChildLeavesTheParent) {
  const Context parent = Context::background().withCancel();
  const Context child = parent.withCancel();
  child.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_FALSE(parent.cancelled());
}

TEST(Context, ChildKeepsWorkingWhenTheParentHandleIsGone) {
  std::optional<Context> parent = Context::background().withCancel();
  const Context child = parent->withCancel();
  // A copy shares the state of the original handle, so cancelling through it still reaches the
  // child after the original is reset.
  const Context keep = *parent;
  parent.reset();
  keep.cancel();
  EXPECT_TRUE(child.cancelled());
}

TEST(Context, OnCancelRunsOnceWhileRegistered) {
  const Context ctx = Context::background().withCancel();
  int calls = 0;
  {
    // The registration ends with this block, so a callback that outlived it would show as 100
    // extra calls in the count.
    auto gone = ctx.onCancel([&] { calls += 100; });
  }
  auto reg = ctx.onCancel([&] { ++calls; });
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  // Registering on a cancelled context runs the wake-up at once.
  auto late = ctx.onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, AddSaturatingHoldsAtTheClockRange) {
  const auto now = Clock::now();
  // A plain addition would overflow the clock's signed count here; the sum is held at the latest
  // time point instead.
  EXPECT_EQ(addSaturating(now, Clock::duration::max()), Clock::time_point::max());
  EXPECT_EQ(addSaturating(now, 5s), now + 5s);
  // A deadline far beyond the clock's range does not wrap into the past.
  const Context ctx = Context::background().withTimeout(Clock::duration::max());
  EXPECT_FALSE(ctx.done());
}

}  // namespace
}  // namespace base
