// Ties a context to SIGINT and SIGTERM. The signals are blocked in the calling
// thread (and so in every thread started after it) and read by a thread of
// the watcher's own, which cancels the context on the first one; later ones
// are taken and ignored, so they cannot cut a shutdown short. Create it
// before any other thread starts.
#pragma once

#include <signal.h>

#include <memory>
#include <thread>

#include "base/context.h"

namespace base {

class SignalContext {
 public:
  // Starts watching: the returned object's context is derived from
  // `parent` and cancelled by SIGINT or SIGTERM.
  static Result<std::unique_ptr<SignalContext>> start(const Context& parent);

  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  // Stops watching, if `stop` was not called.
  ~SignalContext();

  const Context& context() const { return ctx_; }

  // Stops watching. SIGINT and SIGTERM stay blocked in the threads that
  // block them, so a later one never ends the process with its default
  // effect: the process is shutting down already.
  void stop();

 private:
  explicit SignalContext(const Context& parent) : ctx_(parent.withCancel()) {}
  void watch();

  Context ctx_;
  sigset_t set_{};
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::jthread watcher_;
  bool stopped_ = false;
};

}  // namespace base
