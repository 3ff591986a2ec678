#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// What stands at a path that is not a regular file, as "read PATH: ..."
// finishes; a directory in the words of the EISDIR a read of it gives.
std::string notRegular(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
  if (S_ISCHR(mode)) return "is a character device, not a regular file";
  if (S_ISBLK(mode)) return "is a block device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

}  // namespace

Result<std::string> readRegularFile(const std::string& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO otherwise waits for a writer. It changes
  // nothing for the regular file that is all that gets read.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    const int err = errno;
    return fail("open " + path + ": " + errnoText(err),
                err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
  }
  // Asked of the descriptor, not the path, so that nothing can be put in
  // the file's place between the check and the read.
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return fail("stat " + path + ": " + errnoText(errno));
  if (!S_ISREG(info.st_mode)) return fail("read " + path + ": " + notRegular(info.st_mode));

  // Sized by the file, so that one read takes it all, and never beyond the
  // limit, whatever the file says its size is.
  std::string data;
  data.resize(
      std::min(limit, info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : std::size_t{512}));
  std::size_t size = 0;
  while (size < limit) {
    if (size == data.size()) data.resize(std::min(limit, data.size() * 2));
    const ssize_t n = ::read(file.get(), data.data() + size, data.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read " + path + ": " + errnoText(errno));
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
