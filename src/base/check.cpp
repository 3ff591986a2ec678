/*
 * Prints and flushes the message first, since abort need not flush streams and runs no
 * destructors.
 */
#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace base::internal {

void checkFailed(const char* file, int line, const char* condition, const char* message) noexcept {
  std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", file, line, condition, message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace base::internal
