// Whether the tests run under a CPU emulator: a cross build's tests run
// through qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), and a few things the
// tests rely on are the emulator's there rather than the program's:
//
// - GoogleTest's "threadsafe" death tests start the test program again
//   through /proc/self/exe, which the kernel cannot run without binfmt_misc.
//   Under emulation they use the "fast" style, which forks the test program
//   without starting it again. That is sound here: ctest runs each test in a
//   process of its own, so the program has no other thread when it forks, and
//   the threads that the dying code needs are started in the child.
// - A child's peak resident memory is qemu's, with its translated code, not
//   the sidecar's; bounds on it are checked natively only.
#pragma once

#ifndef HAM_EMULATED
#define HAM_EMULATED 0
#endif

namespace support {

inline constexpr bool kEmulated = HAM_EMULATED != 0;

// The death test style to set for a test whose child starts threads.
inline constexpr const char* kDeathTestStyle = kEmulated ? "fast" : "threadsafe";

}  // namespace support
