#include "base/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/emulation.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Run in a child process of its own (a death test), since it signals itself:
// the first SIGTERM cancels the context; SIGTERM and SIGINT sent after the
// watching stopped, while the process winds down, must not end it.
TEST(SignalContextDeathTest, SignalsAfterTheFirstNeverEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, support::kDeathTestStyle);
  EXPECT_EXIT(
      {
        auto signals = SignalContext::start(Context::background());
        if (!signals) std::_Exit(3);
        ::kill(::getpid(), SIGTERM);
        // A sleep that runs its full time: the signal cancelled nothing.
        if (sleepUntil((*signals)->context(), Clock::now() + 10s)) std::_Exit(4);
        ::kill(::getpid(), SIGTERM);
        (*signals)->stop();
        ::kill(::getpid(), SIGTERM);
        ::kill(::getpid(), SIGINT);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
