// Runs a program as a child process for tests and benchmarks: a chosen
// environment, standard input from /dev/null, standard output and error
// captured to files, signals, and waits bounded in time. The child is killed
// if its holder goes first.
//
// The child holds only its three standard descriptors: not every descriptor
// of the parent is close-on-exec (libmosquitto's sockets are not), and a
// child must neither count nor keep alive a connection of the parent's. It
// starts with no signal blocked and SIGPIPE, SIGINT and SIGTERM at their
// defaults, whatever the parent blocks or ignores.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct ExitStatus {
  bool signaled = false;  // ended by a signal rather than exit()
  int code = 0;           // exit code, or the signal number

  bool exitedWith(int c) const { return !signaled && code == c; }
};

struct ProcessOptions {
  // The child is killed should the thread that started it end first, so that
  // nothing outlives a run that crashed or was killed. Only for a child
  // started on a thread that lives longer than it (the kernel watches the
  // starting thread, not the process).
  bool dieWithStarter = false;
};

class Process {
 public:
  // Starts `path` with exactly the environment `env` ("NAME=value" entries).
  // Throws when it cannot.
  Process(const std::string& path, const std::vector<std::string>& env,
          const std::vector<std::string>& args = {}, ProcessOptions options = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Sends `sig`, unless wait() has reaped the child (its pid may be reused).
  void signal(int sig) const;
  // The exit status, or nullopt when the child still runs after `timeout`.
  // Returns as soon as the child ends, so the moment of return can time it.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  // What the child used over its whole life (CPU times, peak memory), once
  // wait() has given its status; all zero before.
  const rusage& usage() const { return usage_; }
  // Waits until the child has taken over SIGINT and SIGTERM: its main
  // thread blocks both and it holds a signalfd to read them. (A blocked mask
  // alone can be a sanitizer runtime's passing state at start-up.)
  bool waitUntilHandlingSignals(std::chrono::milliseconds timeout) const;

  std::string standardOutput() const;
  std::string standardError() const;

 private:
  pid_t pid_ = -1;
  int pidFd_ = -1;  // readable once the child has ended; -1 where the kernel has none
  std::optional<ExitStatus> status_;
  rusage usage_{};
  std::string outPath_;
  std::string errPath_;
};

}  // namespace support
