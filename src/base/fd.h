// File descriptors with one owner, and the system's reasons for a failed call
// in the lower-case form our messages use ("connection refused").
#pragma once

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

// Everything `file` holds from where it stands to its end. A failed read is
// "read PATH: reason".
Result<std::string> readToEnd(const UniqueFd& file, std::string_view path);

// strerror's text for `err` with a lower-case first letter.
std::string errnoText(int err);
// The same rule for texts from elsewhere (gai_strerror and the like).
std::string lowerFirst(std::string text);

}  // namespace base
