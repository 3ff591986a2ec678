// An in-memory file for a Logger to write to, and what was written.
#pragma once

#include <string>
#include <vector>

namespace support {

class LogSink {
 public:
  LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  ~LogSink();

  int fd() const { return fd_; }
  std::string text() const;
  std::vector<std::string> lines() const;

 private:
  int fd_;
};

}  // namespace support
