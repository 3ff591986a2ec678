// A state directory that fails on demand, for the soak's sidecars only: a
// shared library loaded into a sidecar with LD_PRELOAD that stands between it
// and the C library's file calls. While the control file named by
// HAM_SOAK_STATE_FAULT exists, writes into the directory named by
// HAM_SOAK_STATE_DIR fail with the error the control file names:
//
//   ENOSPC  a full file system: files are still created, but every write to
//           a file opened for writing there fails;
//   EROFS   a read-only one: opening a file there for writing (or creating
//           one) and renaming within it fail.
//
// Reading is never touched, so a sidecar started during the fault loads the
// cursor the file holds. Without the two variables the library passes every
// call through.
//
// It defines open and open64, openat and openat64 each itself, so it must see
// the C library's declarations as they stand, not redirected to their 64-bit
// names as a 32-bit build with 64-bit file offsets has them.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// Descriptors of files opened for writing under the directory; higher ones
// are not watched.
constexpr int kWatchedFds = 4096;
std::atomic<bool> watched[kWatchedFds];

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool under(const char* path) {
  const char* dir = ::getenv("HAM_SOAK_STATE_DIR");
  if (dir == nullptr || *dir == '\0' || path == nullptr) return false;
  const size_t n = ::strlen(dir);
  return ::strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

// The error the control file names, or 0 when there is no fault now.
int fault() {
  const char* control = ::getenv("HAM_SOAK_STATE_FAULT");
  if (control == nullptr || *control == '\0') return 0;
  static const auto realOpen = next<int (*)(const char*, int, ...)>("open");
  static const auto realRead = next<ssize_t (*)(int, void*, size_t)>("read");
  static const auto realClose = next<int (*)(int)>("close");
  const int saved = errno;
  const int fd = realOpen(control, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = saved;
    return 0;
  }
  char text[16] = {};
  const ssize_t n = realRead(fd, text, sizeof text - 1);
  realClose(fd);
  errno = saved;
  if (n > 0 && ::strncmp(text, "EROFS", 5) == 0) return EROFS;
  return ENOSPC;
}

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

int opened(int fd, const char* path, int flags) {
  if (fd >= 0 && fd < kWatchedFds) watched[fd] = writes(flags) && under(path);
  return fd;
}

// Fails an open for writing under the directory during a read-only fault.
bool refuse(const char* path, int flags) {
  if (!writes(flags) || !under(path) || fault() != EROFS) return false;
  errno = EROFS;
  return true;
}

mode_t modeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const auto real = next<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  if (refuse(path, flags)) return -1;
  return opened(real(path, flags, mode), path, flags);
}

int open64(const char* path, int flags, ...) {
  static const auto real = next<int (*)(const char*, int, ...)>("open64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  if (refuse(path, flags)) return -1;
  return opened(real(path, flags, mode), path, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  if (refuse(path, flags)) return -1;
  return opened(real(dirfd, path, flags, mode), path, flags);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  if (refuse(path, flags)) return -1;
  return opened(real(dirfd, path, flags, mode), path, flags);
}

ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd >= 0 && fd < kWatchedFds && watched[fd] && fault() == ENOSPC) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, data, size);
}

int close(int fd) {
  static const auto real = next<int (*)(int)>("close");
  if (fd >= 0 && fd < kWatchedFds) watched[fd] = false;
  return real(fd);
}

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  if ((under(from) || under(to)) && fault() == EROFS) {
    errno = EROFS;
    return -1;
  }
  return real(from, to);
}

}  // extern "C"
