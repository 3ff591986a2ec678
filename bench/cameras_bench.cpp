// Cost per camera: many sidecars on one host, as the recorder runs them (one
// process per camera), against one mosquitto and one recorder, with
// detections flowing. For each number of cameras (10, then 50) two sets run,
// one after the other, never together:
//
//   - ours: that many sidecars, each with its own CAMERA_ID and state
//     directory, the default 5 s poll and heartbeat;
//   - bare: as many `bare_curl loop-mqtt` (the same GETs, heartbeat POSTs and
//     QoS 1 publishes, with nothing of the sidecar's own around them), beside
//     as many `bare_curl once` holding one plain MQTT connection each (the
//     memory floor of a process that has made a request and holds a
//     connection to the broker).
//
// The recorder serves one feed per camera; a feeder thread adds a row to each
// every 3 s, staggered across cameras, timed now, so inside the look-back.
// After every program has polled once and a short settling, a window of 60 s
// (HAM_BENCH_CAMERAS_SECONDS) is measured: CPU as the sum over every
// program's threads of their CPU time in the window (/proc/PID/task/TID/
// schedstat, in nanoseconds; utime+stime of /proc/PID/stat, in clock ticks,
// stands in should a thread end in the window), as percent of one core per
// camera; memory as RssAnon from /proc/PID/status at the window's end,
// averaged. Every detection published in the window is counted by a
// subscriber, and each set must have delivered the rows added in it.
//
//   cameras_bench [--cameras=10,50]
//
// Details go to stderr (with a table of the sidecars' threads and
// descriptors), one bench::report row per figure. Exit status 0 when every
// figure was measured, met or not; 1 when one could not be; 2 on a bad
// argument.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "report.h"
#include "support/detection_feed.h"
#include "support/fake_recorder.h"
#include "support/files.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHeartbeatPath = "/api/plugin/heartbeat";
constexpr const char* kTopicPrefix = "brisqomvale/nvr/cameras/";
// The sidecar's default poll and heartbeat interval, which the bare loop
// follows; the sidecar gets no POLL_SECONDS.
constexpr auto kPeriod = 5s;
constexpr auto kRowEvery = 3s;
// Every program has polled once; this much more and the window opens.
constexpr auto kSettle = 3s;
constexpr auto kStartTimeout = 60s;
constexpr auto kExitTimeout = 15s;
constexpr auto kSampleEvery = 5s;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string pathVariable() {
  const char* path = std::getenv("PATH");
  return std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin");
}

std::string cameraId(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "cam%02d", i + 1);
  return id;
}

// ---------------------------------------------------------------------------
// Children. Started with fork and exec rather than the tests' process runner,
// which leaves inherited descriptors open: not every socket of this process
// is close-on-exec (the subscriber's, from libmosquitto, are not), and a
// sidecar must hold only what it opened itself, both for its descriptor count
// and so that no connection of the bench outlives it in a child. Here the
// child closes every descriptor above its standard ones before exec, and is
// killed with the bench should the bench die first.

class Child {
 public:
  Child(std::string name, const std::string& path, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const std::filesystem::path& logDir)
      : name_(std::move(name)), outPath_(logDir / (name_ + ".out")), errPath_(logDir / (name_ + ".err")) {
    std::vector<std::string> argStrings{path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings(env);
    const auto pointers = [](std::vector<std::string>& v) {
      std::vector<char*> p;
      for (auto& s : v) p.push_back(s.data());
      p.push_back(nullptr);
      return p;
    };
    auto argv = pointers(argStrings);
    auto envp = pointers(envStrings);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    if (in >= 0 && out >= 0 && err >= 0) pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
      ::syscall(SYS_close_range, 3U, ~0U, 0U);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (const int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &dfl, nullptr);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    for (const int fd : {in, out, err}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid_ < 0) throw std::runtime_error("start " + name_ + ": " + std::strerror(errno));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
    }
    std::error_code ignored;
    std::filesystem::remove(outPath_, ignored);
    std::filesystem::remove(errPath_, ignored);
  }

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const {
    if (!status_) ::kill(pid_, sig);
  }
  bool running() { return !reaped(); }
  // Waits for the exit until `until`; false when it still runs then.
  bool waitUntil(Clock::time_point until) {
    while (!reaped()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool clean() const { return status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0; }
  std::string describe() const {
    if (!status_) return "still running";
    if (WIFSIGNALED(*status_)) return "killed by signal " + std::to_string(WTERMSIG(*status_));
    return "exit status " + std::to_string(WEXITSTATUS(*status_));
  }
  std::string output() const { return support::readFile(outPath_); }
  // `what` with the child's standard error attached.
  base::Error failure(const std::string& what) const {
    const std::string log = support::readFile(errPath_);
    return base::Error(log.empty() ? what : what + "\n" + name_ + " wrote:\n" + log);
  }

 private:
  bool reaped() {
    if (status_) return true;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    status_ = raw;
    return true;
  }

  std::string name_;
  std::filesystem::path outPath_;
  std::filesystem::path errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;  // as waitpid gave it
};

// SIGTERM to all, then each must exit cleanly within kExitTimeout.
base::Status stopAll(std::vector<std::unique_ptr<Child>>& children) {
  for (const auto& c : children) c->signal(SIGTERM);
  const auto until = Clock::now() + kExitTimeout;
  for (const auto& c : children) {
    if (!c->waitUntil(until)) return base::fail(c->failure(c->name() + " still runs after SIGTERM"));
    if (!c->clean()) return base::fail(c->failure(c->name() + " stopped with " + c->describe()));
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

// utime+stime of a process in clock ticks, its ended threads included.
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

std::optional<long> rssAnonKb(pid_t pid) {
  const auto status = readProc("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  const auto at = status->find("\nRssAnon:");
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(status->c_str() + at + 9, nullptr, 10);
}

// The numeric names in a /proc directory (threads, descriptors), ascending.
std::vector<long> numericEntries(const std::string& dir) {
  std::vector<long> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      long n = 0;
      const std::string_view name = e->d_name;
      if (std::from_chars(name.data(), name.data() + name.size(), n).ec == std::errc()) out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The CPU time of each live thread of `pid` in nanoseconds
// (/proc/PID/task/TID/schedstat): exact, where /proc/PID/stat counts whole
// clock ticks.
std::map<long, long long> threadCpuNs(pid_t pid) {
  std::map<long, long long> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  for (const long tid : numericEntries(tasks)) {
    if (const auto text = readProc(tasks + std::to_string(tid) + "/schedstat")) {
      out[tid] = std::strtoll(text->c_str(), nullptr, 10);
    }
  }
  return out;
}

// What each TCP socket of the host is, by inode: which peer, which state.
std::map<unsigned long, std::string> tcpSockets(pid_t pid, int brokerPort, int recorderPort) {
  static const std::map<std::string, std::string> kStates{
      {"01", "established"}, {"06", "time-wait"},  {"08", "close-wait"}, {"0A", "listening"},
      {"04", "fin-wait-1"},  {"05", "fin-wait-2"}, {"09", "last-ack"}};
  std::map<unsigned long, std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    const auto text = readProc("/proc/" + std::to_string(pid) + "/net/" + table);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode)) {
        continue;
      }
      const int peer =
          static_cast<int>(std::strtol(remote.substr(remote.rfind(':') + 1).c_str(), nullptr, 16));
      const auto named = kStates.find(state);
      const std::string how = named != kStates.end() ? named->second : "state " + state;
      out[inode] = peer == brokerPort     ? "TCP to the broker (" + how + ")"
                   : peer == recorderPort ? "TCP to the recorder (" + how + ")"
                                          : "TCP, peer port " + std::to_string(peer) + " (" + how + ")";
    }
  }
  return out;
}

// The descriptors of `pid` by kind, with how many of each.
std::map<std::string, int> describeDescriptors(pid_t pid, int brokerPort, int recorderPort) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  const auto tcp = tcpSockets(pid, brokerPort, recorderPort);
  std::map<std::string, int> kinds;
  for (const long fd : numericEntries(dir)) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(dir + std::to_string(fd), ec).string();
    std::string kind;
    if (fd <= 2) {
      kind = fd == 0 ? "standard input (/dev/null)" : "standard output and error (files)";
    } else if (target.starts_with("socket:[")) {
      const unsigned long inode = std::strtoul(target.c_str() + 8, nullptr, 10);
      const auto found = tcp.find(inode);
      kind = found != tcp.end() ? found->second : "socket, not TCP (a socket pair)";
    } else if (target.starts_with("anon_inode:")) {
      kind = target.substr(11);
    } else if (target.starts_with("pipe:")) {
      kind = "pipe";
    } else {
      kind = target;
    }
    ++kinds[kind];
  }
  return kinds;
}

// ---------------------------------------------------------------------------
// The recorder: one feed per camera, a heartbeat route, and a feeder thread
// adding a row to each feed every kRowEvery, the cameras' turns spread evenly
// over that period.

class Recorder {
 public:
  explicit Recorder(int cameras) : cameras_(cameras) {
    // Every program keeps up to two connections (detections, heartbeat),
    // and a kept-alive connection holds a thread: room for all, and more.
    recorder_ = std::make_unique<support::FakeRecorder>(support::FakeRecorder::Scheme::http,
                                                        static_cast<std::size_t>(2 * cameras + 8));
    support::Answer ok;
    ok.body = "{}";
    recorder_->route("POST", kHeartbeatPath, [this, ok](const support::RecordedRequest&) {
      heartbeats_.fetch_add(1);
      return ok;
    });
    for (int i = 0; i < cameras; ++i) {
      feeds_.push_back(std::make_unique<support::DetectionFeed>(*recorder_, cameraId(i)));
    }
    feeder_ = std::jthread([this](std::stop_token stop) { feed(stop); });
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder() {
    feeder_.request_stop();
    feeder_.join();
    // The server stops before the feeds it serves go.
    recorder_.reset();
  }

  std::string baseUrl() const { return recorder_->baseUrl(); }
  int port() const { return recorder_->port(); }
  std::string detectionsUrl(int camera) const {
    return recorder_->baseUrl() + "/api/plugin/detections/" + cameraId(camera);
  }
  std::size_t requests(int camera) const { return feeds_[static_cast<std::size_t>(camera)]->requests(); }
  std::size_t detectionRequests() const {
    std::size_t n = 0;
    for (const auto& f : feeds_) n += f->requests();
    return n;
  }
  long heartbeats() const { return heartbeats_.load(); }
  long rowsAdded() const { return rows_.load(); }

 private:
  void feed(const std::stop_token& stop) {
    struct RowKind {
      const char* label;
      const char* eventType;
    };
    static constexpr RowKind kKinds[] = {{"person", "person"}, {"car", "vehicle"}, {"dog", "animal"}};
    std::vector<std::int64_t> ids(static_cast<std::size_t>(cameras_), 0);
    std::vector<std::int64_t> lastMs(static_cast<std::size_t>(cameras_), 0);
    std::mutex mu;
    std::condition_variable_any wake;
    const auto start = Clock::now();
    const auto offset = std::chrono::duration_cast<Clock::duration>(kRowEvery) / cameras_;
    for (std::int64_t turn = 0;; ++turn) {
      const int camera = static_cast<int>(turn % cameras_);
      const auto due = start + (turn / cameras_) * kRowEvery + camera * offset;
      {
        std::unique_lock lock(mu);
        if (wake.wait_until(lock, stop, due, [] { return false; }) || stop.stop_requested()) return;
      }
      const auto c = static_cast<std::size_t>(camera);
      const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
      lastMs[c] = std::max(lastMs[c], nowMs);
      const RowKind& row = kKinds[ids[c] % 3];
      feeds_[c]->add(support::FeedRow{.id = ++ids[c],
                                      .timeMs = lastMs[c],
                                      .label = row.label,
                                      .confidence = 0.9,
                                      .eventType = row.eventType});
      rows_.fetch_add(1);
    }
  }

  const int cameras_;
  // Declared before the recorder, so that they outlive every request it serves.
  std::vector<std::unique_ptr<support::DetectionFeed>> feeds_;
  std::atomic<long> heartbeats_{0};
  std::atomic<long> rows_{0};
  std::unique_ptr<support::FakeRecorder> recorder_;
  std::jthread feeder_;
};

// Counts the detections the broker delivers, on every camera's topic.
class DeliveryCount {
 public:
  explicit DeliveryCount(int brokerPort)
      : subscriber_(brokerPort, std::string(kTopicPrefix) + "+/detections"),
        drain_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (subscriber_.next(200ms)) count_.fetch_add(1);
          }
        }) {}
  long count() const { return count_.load(); }

 private:
  support::Subscriber subscriber_;
  std::atomic<long> count_{0};
  std::jthread drain_;  // last: stops before the rest goes
};

// ---------------------------------------------------------------------------
// One set of programs over one window.

struct Peers {
  std::unique_ptr<support::Mosquitto> broker;
  std::unique_ptr<DeliveryCount> deliveries;
};

struct SetResult {
  double cpuPercentPerCamera = 0;  // of one core
  double anonKbPerCamera = 0;
};

// What the sidecars looked like during the window: thread and descriptor
// counts over all of them, and one of them in detail.
struct Census {
  std::size_t lowestThreads = SIZE_MAX, highestThreads = 0;
  std::size_t lowestFds = SIZE_MAX, highestFds = 0;
  std::map<long, std::string> threadWaits;  // one sidecar's threads: where each waits
  std::map<long, long long> threadNsAtStart;
  std::map<std::string, int> descriptors;  // the same sidecar's, by kind

  void sample(const std::vector<std::unique_ptr<Child>>& sidecars) {
    for (const auto& s : sidecars) {
      const std::string dir = "/proc/" + std::to_string(s->pid());
      const std::size_t threads = numericEntries(dir + "/task").size();
      const std::size_t fds = numericEntries(dir + "/fd").size();
      lowestThreads = std::min(lowestThreads, threads);
      highestThreads = std::max(highestThreads, threads);
      lowestFds = std::min(lowestFds, fds);
      highestFds = std::max(highestFds, fds);
    }
  }
};

std::string wchan(pid_t pid, long tid) {
  const auto text = readProc("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/wchan");
  return text && !text->empty() && *text != "0" ? *text : "(running)";
}

void printCensus(const Census& census, const Child& first, int cameras,
                 const std::map<long, long long>& nsAtEnd) {
  std::fprintf(stderr,
               "cameras: %d sidecars, sampled every %lld s in the window: threads %zu..%zu, descriptors "
               "%zu..%zu\n",
               cameras, static_cast<long long>(std::chrono::seconds(kSampleEvery).count()),
               census.lowestThreads, census.highestThreads, census.lowestFds, census.highestFds);
  std::fprintf(stderr, "cameras: %s (pid %d), threads in the order they started:\n", first.name().c_str(),
               first.pid());
  std::fprintf(stderr, "| thread | waits in (mid-window) | CPU in the window |\n|---|---|---|\n");
  for (const auto& [tid, where] : census.threadWaits) {
    const auto start = census.threadNsAtStart.find(tid);
    const auto end = nsAtEnd.find(tid);
    const std::string cpu =
        start != census.threadNsAtStart.end() && end != nsAtEnd.end()
            ? bench::fixed(static_cast<double>(end->second - start->second) / 1e6, 1) + " ms"
            : "-";
    std::fprintf(stderr, "| %ld%s | %s | %s |\n", tid, tid == first.pid() ? " (main)" : "", where.c_str(),
                 cpu.c_str());
  }
  std::fprintf(stderr, "cameras: %s, descriptors by kind (mid-window):\n", first.name().c_str());
  std::fprintf(stderr, "| descriptor | count |\n|---|---|\n");
  for (const auto& [kind, n] : census.descriptors) std::fprintf(stderr, "| %s | %d |\n", kind.c_str(), n);
}

enum class Kind { ours, bare };

// Runs one set of `cameras` programs: waits until each has polled once,
// measures a window, stops them all.
base::Result<SetResult> runSet(Kind kind, int cameras, Peers& peers, Recorder& recorder,
                               Clock::duration window) {
  const char* what = kind == Kind::ours ? "sidecars" : "bare programs";
  support::TempDir dir("ham-bench-cameras");
  const std::filesystem::path logs = dir.path() / "logs";
  std::filesystem::create_directories(logs);
  const std::string brokerPort = std::to_string(peers.broker->port());
  const long long limitMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout + kSettle + window + 60s).count();

  // The programs whose CPU is measured, and those whose memory is (the same
  // sidecars; for the baseline, the held connections of `once`).
  std::vector<std::unique_ptr<Child>> workers;
  std::vector<std::unique_ptr<Child>> holders;
  try {
    if (kind == Kind::bare) {
      // Its one GET asks for the last minute, as a sidecar's first poll does.
      const std::int64_t fromMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch() - 60s)
                                      .count();
      for (int i = 0; i < cameras; ++i) {
        const std::string url = recorder.detectionsUrl(i) + "?cursor=ingest&from=" + std::to_string(fromMs) +
                                "&limit=100&order=asc";
        holders.push_back(std::make_unique<Child>("once-" + cameraId(i), HAM_BARE_CURL,
                                                  std::vector<std::string>{"once", url, brokerPort},
                                                  std::vector<std::string>{pathVariable()}, logs));
      }
      const auto until = Clock::now() + kStartTimeout;
      for (const auto& h : holders) {
        while (h->output().find('\n') == std::string::npos) {
          if (!h->running()) return base::fail(h->failure(h->name() + " ended with " + h->describe()));
          if (Clock::now() >= until) return base::fail(h->failure(h->name() + " not ready in time"));
          std::this_thread::sleep_for(10ms);
        }
      }
    }
    std::vector<std::size_t> before;
    for (int i = 0; i < cameras; ++i) before.push_back(recorder.requests(i));
    for (int i = 0; i < cameras; ++i) {
      const std::string camera = cameraId(i);
      if (kind == Kind::ours) {
        const std::filesystem::path state = dir.path() / "state" / camera;
        std::filesystem::create_directories(state);
        workers.push_back(std::make_unique<Child>(
            "sidecar-" + camera, HAM_BINARY, std::vector<std::string>{},
            std::vector<std::string>{"NVR_BASE_URL=" + recorder.baseUrl(),
                                     "MQTT_ADDR=" + peers.broker->addr(), "CAMERA_ID=" + camera,
                                     "NVR_PLUGIN_STATE_DIR=" + state.string(), pathVariable()},
            logs));
      } else {
        workers.push_back(std::make_unique<Child>(
            "loop-" + camera, HAM_BARE_CURL,
            std::vector<std::string>{"loop-mqtt", recorder.detectionsUrl(i),
                                     recorder.baseUrl() + kHeartbeatPath,
                                     std::to_string(std::chrono::milliseconds(kPeriod).count()),
                                     std::to_string(limitMs), brokerPort, std::string(kTopicPrefix) + camera},
            std::vector<std::string>{pathVariable()}, logs));
      }
    }
    // Each polls only once connected to the broker.
    const auto until = Clock::now() + kStartTimeout;
    for (int i = 0; i < cameras; ++i) {
      Child& w = *workers[static_cast<std::size_t>(i)];
      while (recorder.requests(i) <= before[static_cast<std::size_t>(i)]) {
        if (!w.running()) return base::fail(w.failure(w.name() + " ended with " + w.describe()));
        if (Clock::now() >= until) return base::fail(w.failure(w.name() + " did not poll in time"));
        std::this_thread::sleep_for(20ms);
      }
    }
    std::fprintf(stderr, "cameras: %d %s polled once\n", cameras, what);
    std::this_thread::sleep_for(kSettle);
  } catch (const std::exception& e) {
    return base::fail(std::string("start the ") + what + ": " + e.what());
  }

  // The window. CPU comes from each thread's exact time; the clock ticks of
  // /proc/PID/stat, which also keep the time of threads that ended, check it.
  struct Reading {
    std::vector<std::map<long, long long>> threadNs;  // by worker
    long long ticks = 0;
  };
  const auto read = [&]() -> base::Result<Reading> {
    Reading r;
    for (const auto& w : workers) {
      r.threadNs.push_back(threadCpuNs(w->pid()));
      const auto t = cpuTicks(w->pid());
      if (!t || !w->running()) return base::fail(w->failure(w->name() + " ended in the window"));
      r.ticks += *t;
    }
    return r;
  };
  Census census;
  const long rows0 = recorder.rowsAdded();
  const long delivered0 = peers.deliveries->count();
  const std::size_t gets0 = recorder.detectionRequests();
  const long posts0 = recorder.heartbeats();
  const auto read0 = read();
  if (!read0) return base::fail(read0.error());
  census.threadNsAtStart = read0->threadNs.front();
  const auto start = Clock::now();
  const auto end = start + window;
  bool detailed = false;
  for (auto next = start + kSampleEvery; next < end; next += kSampleEvery) {
    std::this_thread::sleep_for(next - Clock::now());
    for (const auto& c : workers) {
      if (!c->running()) return base::fail(c->failure(c->name() + " ended in the window"));
    }
    if (kind != Kind::ours) continue;
    census.sample(workers);
    if (!detailed && next - start >= window / 2) {
      const pid_t pid = workers.front()->pid();
      for (const long tid : numericEntries("/proc/" + std::to_string(pid) + "/task")) {
        census.threadWaits[tid] = wchan(pid, tid);
      }
      census.descriptors = describeDescriptors(pid, peers.broker->port(), recorder.port());
      detailed = true;
    }
  }
  std::this_thread::sleep_for(end - Clock::now());
  const auto read1 = read();
  if (!read1) return base::fail(read1.error());
  const double elapsed = seconds(Clock::now() - start);
  const auto meanAnon = [&](const std::vector<std::unique_ptr<Child>>& children) -> base::Result<double> {
    long sum = 0;
    for (const auto& c : children) {
      const auto kb = rssAnonKb(c->pid());
      if (!kb) return base::fail(c->failure("read the memory of " + c->name()));
      sum += *kb;
    }
    return static_cast<double>(sum) / static_cast<double>(children.size());
  };
  const auto anon = meanAnon(kind == Kind::ours ? workers : holders);
  if (!anon) return base::fail(anon.error());
  std::optional<double> loopAnon;
  if (kind == Kind::bare) {
    if (const auto a = meanAnon(workers)) loopAnon = *a;
  }
  const long rows = recorder.rowsAdded() - rows0;
  const long delivered = peers.deliveries->count() - delivered0;
  const std::size_t gets = recorder.detectionRequests() - gets0;
  const long posts = recorder.heartbeats() - posts0;

  if (auto stopped = stopAll(workers); !stopped) return base::fail(stopped.error());
  if (auto stopped = stopAll(holders); !stopped) return base::fail(stopped.error());

  // A thread that ended in the window takes its time with it; then only the
  // ticks hold the whole.
  long long ns = 0;
  int lostThreads = 0;
  for (std::size_t w = 0; w < workers.size(); ++w) {
    const auto& before = read0->threadNs[w];
    for (const auto& [tid, t] : read1->threadNs[w]) {
      const auto was = before.find(tid);
      ns += t - (was != before.end() ? was->second : 0);
    }
    for (const auto& [tid, t] : before) lostThreads += read1->threadNs[w].contains(tid) ? 0 : 1;
  }
  const double tickSeconds = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double tickCpu = static_cast<double>(read1->ticks - read0->ticks) * tickSeconds;
  const double cpuSeconds = lostThreads == 0 ? static_cast<double>(ns) / 1e9 : tickCpu;
  std::fprintf(
      stderr, "cameras: %d %s: CPU in the window %.3f s by thread times, %.2f s by clock ticks%s\n", cameras,
      what, static_cast<double>(ns) / 1e9, tickCpu,
      lostThreads == 0 ? "" : (", " + std::to_string(lostThreads) + " threads ended: ticks used").c_str());
  SetResult result{.cpuPercentPerCamera = cpuSeconds / elapsed * 100 / cameras, .anonKbPerCamera = *anon};
  std::fprintf(stderr,
               "cameras: %d %s over %.1f s: CPU %.2f s in all, %.3f %% of a core per camera; RssAnon %.0f kB "
               "per %s%s; %zu detection GETs, %ld heartbeats, %ld rows added, %ld delivered\n",
               cameras, what, elapsed, cpuSeconds, result.cpuPercentPerCamera, *anon,
               kind == Kind::ours ? "sidecar" : "held connection (once)",
               loopAnon ? (", " + bench::fixed(*loopAnon, 0) + " kB per loop-mqtt").c_str() : "", gets, posts,
               rows, delivered);
  if (kind == Kind::ours) printCensus(census, *workers.front(), cameras, read1->threadNs.front());

  // Each camera may have up to two rows added but not yet fetched at either
  // end of the window.
  if (std::abs(delivered - rows) > 2 * cameras + rows / 20) {
    return base::fail(std::string("the ") + what + " delivered " + std::to_string(delivered) +
                      " detections of " + std::to_string(rows) + " added in the window");
  }
  return result;
}

std::string percent(double value) { return bench::fixed(value, 3) + " % of a core"; }
std::string kb(double value) { return bench::fixed(value, 0) + " kB"; }
std::string ratio(double value) { return bench::fixed(value, 2) + "x"; }

// One number of cameras: ours, then the baseline, on one recorder.
base::Result<std::pair<SetResult, SetResult>> measure(int cameras, Peers& peers, Clock::duration window) {
  std::unique_ptr<Recorder> recorder;
  try {
    recorder = std::make_unique<Recorder>(cameras);
  } catch (const std::exception& e) {
    return base::fail(std::string("start the recorder: ") + e.what());
  }
  auto ours = runSet(Kind::ours, cameras, peers, *recorder, window);
  if (!ours) return base::fail(base::wrap(std::move(ours.error()), std::to_string(cameras) + " sidecars"));
  auto bare = runSet(Kind::bare, cameras, peers, *recorder, window);
  if (!bare)
    return base::fail(base::wrap(std::move(bare.error()), std::to_string(cameras) + " bare programs"));

  const std::string figure = "cost per camera, " + std::to_string(cameras) + " cameras: ";
  const double cpu = ours->cpuPercentPerCamera / bare->cpuPercentPerCamera;
  bench::report({.figure = figure + "CPU",
                 .ours = percent(ours->cpuPercentPerCamera),
                 .baseline = percent(bare->cpuPercentPerCamera),
                 .result = ratio(cpu),
                 .target = "<= 1.5x",
                 .met = cpu <= 1.5});
  const double memory = ours->anonKbPerCamera / bare->anonKbPerCamera;
  bench::report({.figure = figure + "memory (RssAnon)",
                 .ours = kb(ours->anonKbPerCamera),
                 .baseline = kb(bare->anonKbPerCamera),
                 .result = ratio(memory),
                 .target = "<= 1.5x",
                 .met = memory <= 1.5});
  return std::pair{*ours, *bare};
}

std::optional<std::vector<int>> cameraCounts(int argc, char** argv) {
  std::vector<int> counts{10, 50};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--cameras=")) return std::nullopt;
    arg.remove_prefix(10);
    counts.clear();
    while (!arg.empty()) {
      const auto comma = arg.find(',');
      const std::string_view item = arg.substr(0, comma);
      int n = 0;
      const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
      if (ec != std::errc() || end != item.data() + item.size() || n < 1 || n > 99) return std::nullopt;
      counts.push_back(n);
      arg = comma == std::string_view::npos ? std::string_view() : arg.substr(comma + 1);
    }
    if (counts.empty()) return std::nullopt;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  const auto counts = cameraCounts(argc, argv);
  if (!counts) {
    std::fputs("usage: cameras_bench [--cameras=N[,N...]]   (1..99 each; 10,50 by default)\n", stderr);
    return 2;
  }
  auto window = std::chrono::duration_cast<Clock::duration>(60s);
  if (const char* s = std::getenv("HAM_BENCH_CAMERAS_SECONDS"); s != nullptr && *s != '\0') {
    const int n = std::atoi(s);
    if (n < 10) {
      std::fputs("cameras_bench: HAM_BENCH_CAMERAS_SECONDS must be a whole number of at least 10\n", stderr);
      return 2;
    }
    window = std::chrono::seconds(n);
  }

  const auto began = Clock::now();
  base::Status status;
  try {
    Peers peers;
    peers.broker = std::make_unique<support::Mosquitto>();
    peers.deliveries = std::make_unique<DeliveryCount>(peers.broker->port());
    std::vector<std::pair<int, SetResult>> ours;
    std::vector<SetResult> bare;
    for (const int cameras : *counts) {
      auto measured = measure(cameras, peers, window);
      if (!measured) {
        status = base::fail(std::move(measured.error()));
        break;
      }
      ours.emplace_back(cameras, measured->first);
      bare.push_back(measured->second);
    }
    if (status && ours.size() >= 2) {
      // Linear growth: the most cameras against the fewest.
      const auto& [few, low] = ours.front();
      const auto& [many, high] = ours.back();
      const std::string figure =
          "cost per camera, " + std::to_string(many) + " against " + std::to_string(few) + " cameras: ";
      const double cpu = high.cpuPercentPerCamera / low.cpuPercentPerCamera;
      // The same growth in the bare programs is the machine's, not ours.
      std::fprintf(stderr, "cameras: per-camera CPU at %d against %d: sidecars %.2fx, bare programs %.2fx\n",
                   many, few, cpu, bare.back().cpuPercentPerCamera / bare.front().cpuPercentPerCamera);
      bench::report({.figure = figure + "CPU",
                     .ours = percent(high.cpuPercentPerCamera) + " at " + std::to_string(many),
                     .baseline = percent(low.cpuPercentPerCamera) + " at " + std::to_string(few),
                     .result = ratio(cpu),
                     .target = "<= 1.2x",
                     .met = cpu <= 1.2});
      const double memory = high.anonKbPerCamera / low.anonKbPerCamera;
      bench::report({.figure = figure + "memory (RssAnon)",
                     .ours = kb(high.anonKbPerCamera) + " at " + std::to_string(many),
                     .baseline = kb(low.anonKbPerCamera) + " at " + std::to_string(few),
                     .result = ratio(memory),
                     .target = "<= 1.2x",
                     .met = memory <= 1.2});
    }
  } catch (const std::exception& e) {
    status = base::fail(std::string("unexpected exception: ") + e.what());
  }
  std::fprintf(stderr, "cameras: %s in %.1f s\n", status ? "done" : "FAILED", seconds(Clock::now() - began));
  if (!status) {
    std::fprintf(stderr, "cameras: %s\n", status.error().message().c_str());
    return 1;
  }
  return 0;
}
