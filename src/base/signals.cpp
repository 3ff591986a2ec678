#include "base/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace base {

Result<std::unique_ptr<SignalContext>> SignalContext::start(const Context& parent) {
  std::unique_ptr<SignalContext> s(new SignalContext(parent));
  sigemptyset(&s->set_);
  sigaddset(&s->set_, SIGINT);
  sigaddset(&s->set_, SIGTERM);
  if (const int rc = pthread_sigmask(SIG_BLOCK, &s->set_, nullptr); rc != 0) {
    return fail("block signals: " + errnoText(rc));
  }
  s->signalFd_ = signalfd(-1, &s->set_, SFD_CLOEXEC | SFD_NONBLOCK);
  s->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->signalFd_ < 0 || s->wakeFd_ < 0) {
    const int err = errno;
    s->stop();
    return fail("watch signals: " + errnoText(err));
  }
  s->watcher_ = std::jthread([raw = s.get()] { raw->watch(); });
  return s;
}

SignalContext::~SignalContext() { stop(); }

void SignalContext::watch() {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      ctx_.cancel();
    }
  }
}

void SignalContext::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    watcher_.join();
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  // The signals stay blocked: one that comes from here on, while the process
  // winds down, stays pending and goes with the process. Giving them back
  // their default effect would let a second SIGTERM, sent a moment after the
  // first, end an orderly shutdown in its last steps.
}

}  // namespace base
