// File descriptors with one owner, bounded reads of small regular files, and
// the system's reasons for a failed call in the lower-case form our messages
// use ("connection refused").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes without looking at the result, for ways out where an error is
  // already on its way.
  void reset();
  // Closes and returns 0, or the errno of a failed close. Linux releases the
  // descriptor even then, so it is never closed twice.
  int close();

 private:
  int fd_ = -1;
};

// The first `limit` bytes of the regular file at `path` (all of it when it is
// shorter); a caller that accepts N bytes asks for N + 1 to tell a file that
// is too long. The file is opened without blocking and without taking a
// terminal, and anything but a regular file is refused before a byte is read:
// a FIFO without a writer would hold the start for ever, and a device such as
// /dev/zero never ends. Errors name the path: "open PATH: reason" (kind
// kNotFound for a missing file or directory), "read PATH: is a directory",
// "read PATH: is a FIFO, not a regular file" (a character device, a block
// device, a socket), "read PATH: reason".
Result<std::string> readRegularFile(const std::string& path, std::size_t limit);

// strerror's text for `err` with a lower-case first letter.
std::string errnoText(int err);
// The same rule for texts from elsewhere (gai_strerror and the like).
std::string lowerFirst(std::string text);

}  // namespace base
