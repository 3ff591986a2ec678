// Set-up shared by the benchmark programs that run the real sidecar.
#pragma once

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace bench {

// The test fixtures report set-up failures by throwing; here they become
// errors that name what was being set up.
template <class T, class... Args>
base::Result<std::unique_ptr<T>> make(std::string_view what, Args&&... args) {
  try {
    return std::make_unique<T>(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    return base::fail(std::string(what) + ": " + e.what());
  }
}

// Runs the figure `name`, says on standard error how it went and how long it
// took, and returns whether it was measured. Whatever escapes it counts as
// its failure; its fixtures and children are gone by then.
inline bool runFigure(const char* name, const std::function<base::Status()>& run) {
  const auto began = std::chrono::steady_clock::now();
  base::Status status;
  try {
    status = run();
  } catch (const std::exception& e) {
    status = base::fail(std::string("unexpected exception: ") + e.what());
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  std::fprintf(stderr, "%s: %s in %.1f s\n", name, status ? "done" : "FAILED", took.count());
  if (!status) std::fprintf(stderr, "%s: %s\n", name, status.error().message().c_str());
  return static_cast<bool>(status);
}

}  // namespace bench
