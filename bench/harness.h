// The plumbing the benchmark programs share: their command line, the set-up
// of a figure, the children they start (the sidecar and the bare programs),
// what they read of those children in /proc, and the spread of a report
// line. One copy of each, so that every program parses, starts, stops and
// measures alike; report.h holds the table line and the pairing itself.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "report.h"
#include "support/process.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// The recorder's route for the sidecar's heartbeats, which every figure's
// recorder answers.
inline constexpr const char* kHeartbeatPath = "/api/plugin/heartbeat";

inline double toMs(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Milliseconds since the Unix epoch, the clock of the recorder's rows.
inline std::int64_t wallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// The command line:
//
//   PROGRAM [--only=NAME[,NAME...]]... [--pairs=N] [its own flags]
//
// --only picks figures by name (a comma list, or several flags); --pairs
// sets every chosen figure's pairs, for a short run.

// A flag of one program's own, "--name=value".
struct Flag {
  std::string name;   // "--cameras"
  std::string value;  // how its value reads, for the usage line: "N[,N...]"
  std::string wants;  // what it takes, for the error: "from 1 to 99 each"
  // Takes the value; false when it is not understood.
  std::function<bool(std::string_view value)> take;
};

// What a program accepts.
struct CommandLine {
  std::string program;
  std::vector<std::string> figures;  // the names --only takes; none: no --only
  int maxPairs = 0;                  // the most --pairs takes; 0: no --pairs
  std::vector<Flag> flags{};
};

struct Choice {
  std::set<std::string> figures;  // every figure when --only was not given
  std::optional<int> pairs;       // every figure's pairs, for a short run

  int pairsOr(int full) const { return pairs.value_or(full); }
};

// The choice made by `argv`; nullopt after printing the reason and the usage
// line to standard error when an argument is not understood.
std::optional<Choice> parseCommandLine(const CommandLine& line, int argc, char** argv);

// The items of a comma list ("a,b,c"); an empty item stays, as "".
std::vector<std::string_view> splitList(std::string_view list);

// ---------------------------------------------------------------------------
// Set-up.

// The test fixtures report set-up failures by throwing; here they become
// errors that name what was being set up.
template <class T, class... Args>
base::Result<std::unique_ptr<T>> make(std::string_view what, Args&&... args) {
  try {
    return std::make_unique<T>(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    return base::fail(std::string(what) + ": " + e.what());
  }
}

// Runs the figure `name`, says on standard error how it went and how long it
// took, and returns whether it was measured. Whatever escapes it counts as
// its failure; its fixtures and children are gone by then.
bool runFigure(const char* name, const std::function<base::Status()>& run);

// A figure of a program that measures several: its name for --only, its run
// given the pairs, and the pairs of a full run (0 where it takes none).
struct Figure {
  const char* name;
  base::Status (*run)(int pairs);
  int pairs = 0;
};

// Such a program's main: `line` with the figures' names for --only, then
// each chosen figure in turn through runFigure. 0 when every one was
// measured, 1 when one was not, 2 when an argument is not understood.
int runFigures(CommandLine line, std::span<const Figure> figures, int argc, char** argv);

// ---------------------------------------------------------------------------
// Children.

// "PATH=..." as this process has it, for a child's otherwise exact
// environment.
std::string pathVariable();

// How a child ended, and what it used over its whole life.
struct ExitInfo {
  support::ExitStatus status;
  rusage usage{};
  Clock::time_point at{};  // when the wait saw the exit

  bool clean() const { return status.exitedWith(0); }
  std::string describe() const;
  long long userMicros() const;
  long long systemMicros() const;
  long long cpuMicros() const { return userMicros() + systemMicros(); }
};

// A program run by the tests' process runner (support::Process): exactly the
// environment given, standard input from /dev/null, its output and error to
// files of its own, no descriptor of the bench's inherited. Its wait returns
// the moment it ends (a shutdown is timed by it) and keeps its usage (a CPU
// figure is read from it). A child still running when its holder goes, or
// when the bench itself dies, is killed: start children on the thread that
// runs the figure.
class Child {
 public:
  // Throws when it cannot start.
  Child(std::string name, const std::string& path, const std::vector<std::string>& args,
        const std::vector<std::string>& env);

  const std::string& name() const { return name_; }
  pid_t pid() const { return process_.pid(); }
  void signal(int sig) const { process_.signal(sig); }
  bool ended() { return process_.wait(std::chrono::milliseconds::zero()).has_value(); }

  // Waits for the exit and reaps the child.
  base::Result<ExitInfo> wait(Clock::duration timeout);
  // The first line of the child's standard output, without its end, once it
  // is written whole.
  base::Result<std::string> firstLine(Clock::duration timeout);
  // The error `err` (or `what`) with the child's standard error attached,
  // for reports.
  base::Error withLog(const base::Error& err) const;
  base::Error withLog(const std::string& what) const { return withLog(base::Error(what)); }

 private:
  std::string name_;
  support::Process process_;
};

base::Result<std::unique_ptr<Child>> startChild(const std::string& name, const std::string& path,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env);

// Waits for the exit of a child that was told to stop; only a clean one will
// do.
base::Result<ExitInfo> reap(Child& child, Clock::duration timeout);
// Sends SIGTERM and expects a clean exit within `timeout`.
base::Result<ExitInfo> stop(Child& child, Clock::duration timeout);
// SIGTERM to all at once, then each must exit cleanly within `timeout` of it.
base::Status stopAll(const std::vector<std::unique_ptr<Child>>& children, Clock::duration timeout);

// ---------------------------------------------------------------------------
// /proc readings of a child.

// The whole of a /proc file; nullopt when it cannot be read (the process or
// thread is gone).
std::optional<std::string> readProc(const std::string& path);

// A value in kB from a /proc/PID file of "Key:   value kB" lines (status,
// smaps_rollup).
base::Result<long> procKb(pid_t pid, const char* file, std::string_view key);

// utime+stime of a process in clock ticks, its ended threads included.
std::optional<long long> cpuTicks(pid_t pid);

// The numeric names in a /proc directory (threads, descriptors), ascending.
std::vector<long> numericEntries(const std::string& dir);

// What the scheduler counts of one thread (/proc/PID/task/TID/schedstat):
// its time on a CPU in nanoseconds, exact where /proc/PID/stat counts whole
// clock ticks, and how many times it was given a CPU (about once per wake-up).
struct ThreadRun {
  long long ns = 0;
  long long runs = 0;
};

// Each live thread of `pid`, by thread id.
std::map<long, ThreadRun> threadRuns(pid_t pid);

// The CPU time of each live thread of `pid` in nanoseconds (threadRuns).
std::map<long, long long> threadCpuNs(pid_t pid);

// The CPU time of a process over a window, from a reading of its threads and
// its clock ticks at each end. A thread that ended in the window took its
// time with it: then only the ticks hold the whole, and they are used.
struct ProcessReading {
  std::map<long, ThreadRun> threads;
  long long ticks = 0;
};
// nullopt when the process is gone.
std::optional<ProcessReading> readProcess(pid_t pid);

struct WindowCpu {
  double ns = 0;                         // by thread times, or by ticks when a thread ended
  double threadNs = 0;                   // by thread times, of the threads alive at the end
  double tickNs = 0;                     // by clock ticks
  int lostThreads = 0;                   // threads of the first reading gone at the last
  std::map<long, ThreadRun> byThread{};  // each thread's share of the window
};
WindowCpu windowCpu(const ProcessReading& before, const ProcessReading& after);

// ---------------------------------------------------------------------------
// Report pieces.

// "0.97x .. 1.04x": the lowest and highest pair of ratios.
std::string ratioRange(const Pairs& pairs, int digits = 2);

}  // namespace bench
