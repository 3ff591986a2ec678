/*
 * Runs benchmark figures from the command line, manages the child processes they measure, and
 * reads CPU and memory use from /proc. runFigures drives the first part: it parses the arguments,
 * then times each chosen figure and turns the results into an exit code. Children are started with
 * startChild and ended with stop or stopAll, which signal first and then collect the exit through
 * reap. CPU over a window needs two readProcess calls on the same pid, the earlier one passed
 * first to windowCpu.
 */
#include "harness.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The command line.

std::vector<std::string_view> splitList(std::string_view list) {
  // The views point into the caller's characters, so that text must outlive the result. Empty
  // items are kept: "a,,b" gives "a", "" and "b", and an empty list gives one empty item, not
  // none.
  std::vector<std::string_view> items;
  for (;;) {
    const auto comma = list.find(',');
    items.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    list.remove_prefix(comma + 1);
  }
}

namespace {

std::string usageLine(const CommandLine& line) {
  std::string usage = "usage: " + line.program;
  if (!line.figures.empty()) {
    usage += " [--only=";
    for (std::size_t i = 0; i < line.figures.size(); ++i) usage += (i > 0 ? "|" : "") + line.figures[i];
    usage += "]...";
  }
  if (line.maxPairs > 0) usage += " [--pairs=N]";
  for (const Flag& f : line.flags) usage += " [" + f.name + "=" + f.value + "]";
  return usage;
}

}  // namespace

std::optional<Choice> parseCommandLine(const CommandLine& line, int argc, char** argv) {
  // Prints the reason and the usage line to stderr and yields nullopt, so each bad argument can
  // end the parse with a single return.
  const auto refuse = [&](const std::string& reason) -> std::optional<Choice> {
    std::fprintf(stderr, "%s: %s\n%s\n", line.program.c_str(), reason.c_str(), usageLine(line).c_str());
    return std::nullopt;
  };
  Choice choice;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1);
    // Every argument must have the form name=value; a bare word or a flag without "=" is refused
    // before its name is looked at.
    if (eq == std::string_view::npos) return refuse("unknown argument " + std::string(arg));
    if (name == "--pairs" && line.maxPairs > 0) {
      int n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The end check rejects trailing text such as "10x", which from_chars alone would accept as
      // 10. A number too large for int comes back as an error code, so it is refused as well.
      if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > line.maxPairs) {
        return refuse("--pairs wants a number from 1 to " + std::to_string(line.maxPairs));
      }
      choice.pairs = n;
    } else if (name == "--only" && !line.figures.empty()) {
      for (const std::string_view item : splitList(value)) {
        const std::string figure(item);
        if (std::find(line.figures.begin(), line.figures.end(), figure) == line.figures.end()) {
          return refuse("no figure named \"" + figure + "\"");
        }
        choice.figures.insert(figure);
      }
    } else {
      const auto flag =
          std::find_if(line.flags.begin(), line.flags.end(), [&](const Flag& f) { return f.name == name; });
      if (flag == line.flags.end()) return refuse("unknown argument " + std::string(arg));
      if (!flag->take(value)) return refuse(flag->name + " wants " + flag->wants);
    }
  }
  // Without --only, every figure is chosen.
  if (choice.figures.empty()) choice.figures.insert(line.figures.begin(), line.figures.end());
  return choice;
}

// ---------------------------------------------------------------------------
// Set-up.

bool runFigure(const char* name, const std::function<base::Status()>& run) {
  // An exception derived from std::exception becomes a failed status, so one figure that throws
  // doesn't keep runFigures from going on to the next.
  const auto began = Clock::now();
  base::Status status;
  try {
    status = run();
  } catch (const std::exception& e) {
    status = base::fail(std::string("unexpected exception: ") + e.what());
  }
  const std::chrono::duration<double> took = Clock::now() - began;
  std::fprintf(stderr, "%s: %s in %.1f s\n", name, status ? "done" : "FAILED", took.count());
  if (!status) std::fprintf(stderr, "%s: %s\n", name, status.error().message().c_str());
  return static_cast<bool>(status);
}

int runFigures(CommandLine line, std::span<const Figure> figures, int argc, char** argv) {
  // line is a by-value copy, so adding the names here leaves the caller's command line untouched.
  // It must come before the parse, which checks --only against this list.
  for (const Figure& f : figures) line.figures.emplace_back(f.name);
  const auto choice = parseCommandLine(line, argc, argv);
  // Exit codes: 2 for a refused command line, 1 when at least one figure failed, 0 otherwise. A
  // failure doesn't stop the later figures.
  if (!choice) return 2;
  bool measured = true;
  for (const Figure& f : figures) {
    if (!choice->figures.contains(f.name)) continue;
    if (!runFigure(f.name, [&] { return f.run(choice->pairsOr(f.pairs)); })) measured = false;
  }
  return measured ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Children.

std::string pathVariable() {
  const char* path = std::getenv("PATH");
  return std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin");
}

namespace {

// The cast comes before the multiplication so that the product is computed in long long. 2 s and
// 500 us give 2,000,500.
long long micros(const timeval& t) { return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_usec; }

}  // namespace

std::string ExitInfo::describe() const {
  if (status.signaled) return "killed by signal " + std::to_string(status.code);
  return "exit status " + std::to_string(status.code);
}
long long ExitInfo::userMicros() const { return micros(usage.ru_utime); }
long long ExitInfo::systemMicros() const { return micros(usage.ru_stime); }

// args and env have the same type but swap places in the call to process_, so a mix-up would still
// compile.
Child::Child(std::string name, const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env)
    : name_(std::move(name)), process_(path, env, args, support::ProcessOptions{.dieWithStarter = true}) {}

base::Result<ExitInfo> Child::wait(Clock::duration timeout) {
  // Rounding up keeps a short positive timeout from turning into zero: 0.4 ms waits 1 ms.
  const auto status = process_.wait(std::chrono::ceil<std::chrono::milliseconds>(timeout));
  // Taken straight after the wait returns, so the end time doesn't include the work of building
  // the result.
  const auto at = Clock::now();
  if (!status) {
    return base::fail(name_ + " still runs after " +
                      fixed(std::chrono::duration<double>(timeout).count(), 1) + " s");
  }
  return ExitInfo{*status, process_.usage(), at};
}

// Polls the collected output every 5 ms and returns the text before the first newline, without it.
// A partial line doesn't count, even when the child has ended.
base::Result<std::string> Child::firstLine(Clock::duration timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    const std::string output = process_.standardOutput();
    if (const auto end = output.find('\n'); end != std::string::npos) return output.substr(0, end);
    if (ended()) return base::fail(name_ + " ended without a line");
    if (Clock::now() >= until) return base::fail("no line from " + name_ + " in time");
    std::this_thread::sleep_for(5ms);
  }
}

base::Error Child::withLog(const base::Error& err) const {
  const std::string log = process_.standardError();
  if (log.empty()) return err;
  return base::Error(err.message() + "\n" + name_ + " wrote:\n" + log);
}

base::Result<std::unique_ptr<Child>> startChild(const std::string& name, const std::string& path,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) {
  return make<Child>("start " + name, name, path, args, env);
}

// Fails both when the child outlasts the timeout and when it ends uncleanly; either error carries
// what the child wrote to standard error.
base::Result<ExitInfo> reap(Child& child, Clock::duration timeout) {
  auto exit = child.wait(timeout);
  if (!exit) return base::fail(child.withLog(exit.error()));
  if (!exit->clean()) return base::fail(child.withLog(child.name() + " stopped with " + exit->describe()));
  return exit;
}

base::Result<ExitInfo> stop(Child& child, Clock::duration timeout) {
  child.signal(SIGTERM);
  return reap(child, timeout);
}

base::Status stopAll(const std::vector<std::unique_ptr<Child>>& children, Clock::duration timeout) {
  // All children are signalled before the first wait, so they shut down in parallel and share one
  // deadline. With 10 s in total and 4 s spent on the first, the second gets 6 s; once the time is
  // up, the rest get zero, not a negative timeout.
  for (const auto& c : children) c->signal(SIGTERM);
  const auto until = Clock::now() + timeout;
  for (const auto& c : children) {
    HAM_RETURN_IF_ERROR(reap(*c, std::max<Clock::duration>(until - Clock::now(), Clock::duration::zero())));
  }
  return {};
}

// ---------------------------------------------------------------------------
// /proc readings.

std::optional<std::string> readProc(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

base::Result<long> procKb(pid_t pid, const char* file, std::string_view key) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  std::ifstream in(path);
  if (!in) return base::fail("read " + path + ": cannot open");
  for (std::string line; std::getline(in, line);) {
    // The size test keeps line[key.size()] inside the line, and the colon demands the whole key:
    // "Pss" doesn't match "Pss_Dirty:". strtol then skips the blanks and stops at the unit, so
    // "VmRSS:   1234 kB" gives 1234.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return base::fail("read " + path + ": no " + std::string(key));
}

std::optional<long long> cpuTicks(pid_t pid) {
  const auto stat = readProc("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The name in parentheses may hold spaces; the fields after it do not.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long long utime = 0;
  long long stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  return utime + stime;
}

std::vector<long> numericEntries(const std::string& dir) {
  std::vector<long> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      long n = 0;
      const std::string_view name = e->d_name;
      // Entries such as "." and ".." fail to parse and are left out. A directory that can't be
      // opened gives an empty list.
      if (std::from_chars(name.data(), name.data() + name.size(), n).ec == std::errc()) out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::map<long, ThreadRun> threadRuns(pid_t pid) {
  std::map<long, ThreadRun> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  for (const long tid : numericEntries(tasks)) {
    // "time on a CPU (ns), time waiting for one (ns), times run".
    if (const auto text = readProc(tasks + std::to_string(tid) + "/schedstat")) {
      std::istringstream fields(*text);
      ThreadRun run;
      long long waited = 0;
      if (fields >> run.ns >> waited >> run.runs) out[tid] = run;
    }
  }
  return out;
}

std::map<long, long long> threadCpuNs(pid_t pid) {
  std::map<long, long long> out;
  for (const auto& [tid, run] : threadRuns(pid)) out[tid] = run.ns;
  return out;
}

std::optional<ProcessReading> readProcess(pid_t pid) {
  ProcessReading r{.threads = threadRuns(pid)};
  const auto ticks = cpuTicks(pid);
  // No threads or no tick count means there is no usable reading, as when the process has already
  // gone.
  if (!ticks || r.threads.empty()) return std::nullopt;
  r.ticks = *ticks;
  return r;
}

WindowCpu windowCpu(const ProcessReading& before, const ProcessReading& after) {
  WindowCpu w;
  for (const auto& [tid, run] : after.threads) {
    const auto was = before.threads.find(tid);
    // A thread missing from the first reading started within the window, so it counts from zero.
    // If thread 7 goes from 1000 to 1500 ns and thread 8 appears with 200 ns, the sum is 700 ns.
    const ThreadRun from = was != before.threads.end() ? was->second : ThreadRun{};
    const ThreadRun share{.ns = run.ns - from.ns, .runs = run.runs - from.runs};
    w.byThread[tid] = share;
    w.threadNs += static_cast<double>(share.ns);
  }
  for (const auto& [tid, run] : before.threads) w.lostThreads += after.threads.contains(tid) ? 0 : 1;
  // Converts clock ticks to nanoseconds: at 100 ticks per second, 5 ticks are 50,000,000 ns.
  w.tickNs =
      static_cast<double>(after.ticks - before.ticks) * 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The per-thread sum is finer but misses what a vanished thread used in the window. The
  // process-wide ticks still include ended threads, so they take over as soon as one is lost.
  w.ns = w.lostThreads == 0 ? w.threadNs : w.tickNs;
  return w;
}

// ---------------------------------------------------------------------------
// Report pieces.

std::string ratioRange(const Pairs& pairs, int digits) {
  return fixed(pairs.low, digits) + "x .. " + fixed(pairs.high, digits) + "x";
}

}  // namespace bench
