/*
 * Starts a child with fork and execve, its output going to two temporary files, and follows it
 * through wait4, a pid descriptor and /proc. The strings and pointer arrays for execve are built
 * before the fork, because the child may not allocate. The status that wait() stores marks the
 * child as reaped: signal() and the destructor check it first, so that neither sends a signal to a
 * pid the kernel may have given away.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/files.h"

namespace support {

namespace {

// mkstemp writes the final name into the string's own buffer. The descriptor is closed at once
// since the child opens the file again by path; the file itself stays until the destructor unlinks
// it.
std::string tempFile(const char* tag) {
  std::string name = std::string("/tmp/ham-") + tag + "-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return name;
}

// The pointers lead into the strings of `v`, so `v` must outlive the result and stay unchanged.
// execve finds the end of the array by the null at its end.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// A mask bit for /proc/PID/status signal sets.
constexpr unsigned long long signalBit(int sig) { return 1ULL << (sig - 1); }

// True only when every signal asked for is blocked: SIGINT (2) and SIGTERM (15) make the mask
// 0x4002, and a child blocking only 0x4000 does not pass.
bool blocks(pid_t pid, unsigned long long signals) {
  std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("SigBlk:", 0) == 0) {
      // Skips the seven characters of the label; strtoull passes over the tab before the
      // hexadecimal mask.
      return (std::strtoull(line.c_str() + 7, nullptr, 16) & signals) == signals;
    }
  }
  return false;
}

// A directory that cannot be opened sets `ec` and gives an empty range, hence false. A descriptor
// closed between listing and reading gives an empty link, which does not match.
bool holdsSignalFd(pid_t pid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkEc;
    if (std::filesystem::read_symlink(entry.path(), linkEc).string() == "anon_inode:[signalfd]") return true;
  }
  return false;
}

}  // namespace

Process::Process(const std::string& path, const std::vector<std::string>& env,
                 const std::vector<std::string>& args, ProcessOptions options)
    : outPath_(tempFile("out")), errPath_(tempFile("err")) {
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings(env);
  auto argv = pointers(argStrings);
  auto envp = pointers(envStrings);

  // Taken before the fork: a child whose parent has died gets a new parent, so its getppid() no
  // longer equals this.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (options.dieWithStarter) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The starter may have ended before that took hold.
      if (::getppid() != parent) ::_exit(127);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_TRUNC);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_TRUNC);
    // A failure in the child, here or at execve, reaches the parent only as exit code 127 from
    // wait().
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    // Everything above the standard three, the copies just made included. A
    // kernel without close_range (before 5.9) leaves them open.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    // The test runner may block or ignore signals; the child starts as a
    // shell would start it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    // execve resets caught signals by itself but keeps ignored ones ignored, and keeps the signal
    // mask too.
    dfl.sa_handler = SIG_DFL;
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &dfl, nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // By the system call: this glibc declares its wrapper without C linkage.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

Process::~Process() {
  // Without a status the child is not reaped, so the pid is still its own even if it has already
  // ended. The waitpid then leaves no zombie behind.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  if (pidFd_ >= 0) ::close(pidFd_);
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

void Process::signal(int sig) const {
  if (!status_) ::kill(pid_, sig);
}

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  // One deadline for the whole call, so early wake-ups do not extend it. The child is checked
  // before the deadline is, so a zero timeout still notices one that has ended.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    rusage usage{};
    const pid_t r = ::wait4(pid_, &raw, WNOHANG, &usage);
    if (r == pid_) {
      status_ = WIFSIGNALED(raw) ? ExitStatus{true, WTERMSIG(raw)} : ExitStatus{false, WEXITSTATUS(raw)};
      usage_ = usage;
      return status_;
    }
    // Rounded up: 0.4 ms left polls for 1 ms, where rounding down would give 0 and spin until the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    if (pidFd_ >= 0) {
      // Wakes the moment the child ends; an interrupted poll just looks again.
      pollfd p{.fd = pidFd_, .events = POLLIN, .revents = 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(5)));
    }
  }
}

bool Process::waitUntilHandlingSignals(std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Unlike wait(), a zero timeout returns false without looking at the child.
  while (std::chrono::steady_clock::now() < end) {
    if (blocks(pid_, signalBit(SIGINT) | signalBit(SIGTERM)) && holdsSignalFd(pid_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string Process::standardOutput() const { return readFile(outPath_); }
std::string Process::standardError() const { return readFile(errPath_); }

}  // namespace support
