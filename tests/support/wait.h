// A bounded wait on a condition that a test cannot be told of: another
// thread's or process's progress, read by polling.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace support {

// Polls `done` every 10 ms until it holds or `timeout` has passed; true when
// it held. `done` is asked at least once, also with a timeout of zero.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace support
