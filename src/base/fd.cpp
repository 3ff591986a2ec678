#include "base/fd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int UniqueFd::close() {
  if (::close(std::exchange(fd_, -1)) == 0) return 0;
  return errno;
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z') text.front() += 'a' - 'A';
  return text;
}

std::string errnoText(int err) {
  char buffer[128];
  // The GNU strerror_r returns the text, in `buffer` or a static string.
  return lowerFirst(::strerror_r(err, buffer, sizeof buffer));
}

}  // namespace base
