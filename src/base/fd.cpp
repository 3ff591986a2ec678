#include "base/fd.h"

#include <sys/stat.h>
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

Result<std::string> readToEnd(const UniqueFd& file, std::string_view path) {
  // Sized by the file where it tells its size, so that one read takes it all.
  std::string data;
  struct stat info{};
  std::size_t capacity = 512;
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0)
    capacity = static_cast<std::size_t>(info.st_size) + 1;
  data.resize(capacity);
  std::size_t size = 0;
  for (;;) {
    if (size == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(file.get(), data.data() + size, data.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read " + std::string(path) + ": " + errnoText(errno));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  data.resize(size);
  return data;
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
