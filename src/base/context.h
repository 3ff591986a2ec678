// Cancellation contexts: every blocking operation takes one. A context is
// done when it is cancelled (by its own cancel or its parent's) or when its
// deadline passes. Copies share one state; a derived context never outlives
// its parent: its deadline is at most the parent's and it is cancelled with it.
//
// Blocking waits register one wake-up with `onCancel` for the time of the
// wait and take the time left until the deadline as their timeout.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A fresh context: never cancelled by anyone else, no deadline.
  static Context background();

  // A child that can be cancelled on its own.
  Context withCancel() const;
  // A child whose deadline is `timeout` from now, or the parent's when that
  // comes first.
  Context withTimeout(Clock::duration timeout) const;
  Context withDeadline(Clock::time_point deadline) const;

  // Cancels this context and every context derived from it. Idempotent.
  void cancel() const;

  bool cancelled() const { return state_->stop.stop_requested(); }
  // Cancelled, or past the deadline.
  bool done() const;
  // Why the context is done: kind canceled ("context canceled") or
  // deadline_exceeded ("context deadline exceeded"); nullopt while not done.
  std::optional<Error> err() const;

  std::optional<Clock::time_point> deadline() const { return state_->deadline; }
  // Time left until the deadline (zero when past it); nullopt without one.
  std::optional<Clock::duration> remaining() const;

  std::stop_token stopToken() const { return state_->stop.get_token(); }

  // Runs `wake` once when the context is cancelled, at once when it already
  // is, for as long as the returned registration lives. Deadlines do not
  // call it: waits turn the deadline into their timeout.
  using Registration = std::unique_ptr<std::stop_callback<std::function<void()>>>;
  [[nodiscard]] Registration onCancel(std::function<void()> wake) const;

 private:
  struct State {
    std::stop_source stop;
    std::optional<Clock::time_point> deadline;
    // Keeps the chain of parents alive and carries their cancellation here.
    std::shared_ptr<const State> parent;
    std::optional<std::stop_callback<std::function<void()>>> fromParent;
  };
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context derive(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<State> state_;
};

Error canceledError();
Error deadlineExceededError();

// Blocks until `until` or until `ctx` is done, whichever comes first. True when
// `until` was reached and `ctx` is not done.
bool sleepUntil(const Context& ctx, Clock::time_point until);

// `t + d`, held at the clock's range instead of overflowing.
Clock::time_point addSaturating(Clock::time_point t, Clock::duration d);

}  // namespace base
