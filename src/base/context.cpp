/*
 * Forms a tree of cancellation states, in which a stop callback passes cancellation from parent to
 * child, never back up. A deadline that passes requests no stop; done, err and sleepUntil notice
 * it by comparing it with the clock. A wait therefore needs both the stop token and the deadline.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>

namespace base {

Context Context::background() { return Context(std::make_shared<State>()); }

// Under a parent already cancelled the child starts cancelled, because the stop callback then runs
// while it is constructed.
Context Context::derive(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->deadline = state_->deadline;
  // A child can only shorten the deadline: asking for 5 s under a parent with 2 s left gives 2 s.
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  // The callback holds the child's stop source, not the child itself, so no
  // cycle keeps either state alive.
  child->fromParent.emplace(state_->stop.get_token(),
                            [stop = child->stop]() mutable { stop.request_stop(); });
  return Context(std::move(child));
}

Context Context::withCancel() const { return derive(std::nullopt); }

Context Context::withTimeout(Clock::duration timeout) const {
  return derive(addSaturating(Clock::now(), timeout));
}

Context Context::withDeadline(Clock::time_point deadline) const { return derive(deadline); }

// The first call runs the registered callbacks on the calling thread; later calls do nothing.
void Context::cancel() const { state_->stop.request_stop(); }

bool Context::done() const { return cancelled() || (state_->deadline && Clock::now() >= *state_->deadline); }

std::optional<Error> Context::err() const {
  if (cancelled()) return canceledError();
  if (state_->deadline && Clock::now() >= *state_->deadline) return deadlineExceededError();
  return std::nullopt;
}

std::optional<Clock::duration> Context::remaining() const {
  if (!state_->deadline) return std::nullopt;
  const auto left = *state_->deadline - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

// If the context is already cancelled, wake runs here, before the return. A passed deadline does
// not call it.
Context::Registration Context::onCancel(std::function<void()> wake) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(state_->stop.get_token(),
                                                                     std::move(wake));
}

Error canceledError() { return Error("context canceled", ErrorKind::kCanceled); }

Error deadlineExceededError() { return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded); }

bool sleepUntil(const Context& ctx, Clock::time_point until) {
  Clock::time_point wakeAt = until;
  if (const auto deadline = ctx.deadline(); deadline && *deadline < wakeAt) wakeAt = *deadline;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The stop token overload registers the cancellation wake-up for the wait.
  cv.wait_until(lock, ctx.stopToken(), wakeAt, [] { return false; });
  // A deadline equal to `until` gives false, as the context is done by then.
  return !ctx.done() && Clock::now() >= until;
}

Clock::time_point addSaturating(Clock::time_point t, Clock::duration d) {
  using Rep = Clock::duration::rep;
  Rep sum;
  // Only operands of the same sign can overflow, so the sign of d tells which end was passed.
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(sum));
}

}  // namespace base
