/*
 * Collects what is written to an anonymous in-memory file and reads it back from the start on each
 * call.
 */
#include "support/log_sink.h"

#include <sys/mman.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace support {

LogSink::LogSink() : fd_(memfd_create("log", MFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
}

LogSink::~LogSink() { ::close(fd_); }

std::string LogSink::text() const {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread leaves the file offset alone, so reading does not move the place where the next write
    // lands.
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

std::vector<std::string> LogSink::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace support
