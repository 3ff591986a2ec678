// Checks of what the code itself promises: a precondition a caller must meet,
// a state that cannot happen unless this program has a fault. A failed check
// is a bug, not an error to report: it prints where it failed, the condition
// and why it must hold to stderr, and aborts. Errors a peer, a file or a user
// can cause are returned as base::Error instead.
//
//   HAM_CHECK(cond, "message")   always on; for a fault that would otherwise
//                                put wrong bytes on the wire or corrupt memory.
//   HAM_DCHECK(cond, "message")  on in debug builds (NDEBUG not defined); in
//                                others the condition is compiled but never
//                                evaluated, so it still has to type-check.
#pragma once

namespace base::internal {

[[noreturn]] void checkFailed(const char* file, int line, const char* condition,
                              const char* message) noexcept;

}  // namespace base::internal

#define HAM_CHECK(cond, message)                                         \
  do {                                                                   \
    if (!(cond)) [[unlikely]] {                                          \
      ::base::internal::checkFailed(__FILE__, __LINE__, #cond, message); \
    }                                                                    \
  } while (false)

#ifdef NDEBUG
// `sizeof` leaves the condition unevaluated but still compiled.
#define HAM_DCHECK(cond, message)                       \
  do {                                                  \
    static_cast<void>(sizeof(static_cast<bool>(cond))); \
    static_cast<void>(sizeof(message));                 \
  } while (false)
#else
#define HAM_DCHECK(cond, message) HAM_CHECK(cond, message)
#endif
