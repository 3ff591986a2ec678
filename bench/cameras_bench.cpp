// Cost per camera: many sidecars on one host, as the recorder runs them (one
// process per camera), against one mosquitto and one recorder, with
// detections flowing. For each number of cameras (10, then 50) two sets run,
// one after the other, never together:
//
//   - ours: that many sidecars, each with its own CAMERA_ID and state
//     directory, the default 5 s poll and heartbeat;
//   - bare: as many `bare_curl loop-mqtt` (the same GETs, heartbeat POSTs,
//     QoS 1 publishes and durable saves of the position, with nothing of
//     the sidecar's own around them), beside
//     as many `bare_curl once` holding one plain MQTT connection each (the
//     memory floor of a process that has made a request and holds a
//     connection to the broker).
//
// The two sets of a number of cameras are a pair, and the pairs take turns
// (ours first, then the bare set first, ...): in each turn every number of
// cameras runs its pair, 3 turns in all (--pairs). Each figure is the median
// of the per-pair ratios, with the lowest and highest pair beside it (see
// report.h); the growth from the fewest cameras to the most pairs the
// sidecars' sets of the same turn.
//
// Each set has a recorder of its own, with one feed per camera; a feeder
// thread adds a row to each every 3 s, staggered across cameras, timed now,
// so inside the look-back. After every program has polled once and a short
// settling, a window of 30 s (HAM_BENCH_CAMERAS_SECONDS) is measured: CPU as
// the sum over every program's threads of their CPU time in the window
// (/proc/PID/task/TID/schedstat, in nanoseconds; should a thread end in the
// window, utime+stime of its process's /proc/PID/stat, in clock ticks,
// stands in for that process), as percent of one core per camera; memory as
// RssAnon from
// /proc/PID/status at the window's end, averaged. Every detection published
// in the window is counted by a subscriber, and each set must have delivered
// the rows added in it.
//
//   cameras_bench [--pairs=N] [--cameras=N[,N...]]
//
// Details go to stderr (with a table of one sidecar's threads, each with its
// CPU time and how many times it ran, and of its descriptors, from the first
// turn), one bench::report row per figure. Exit
// status 0 when every figure was measured, met or not; 1 when one could not
// be; 2 on a bad argument.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "harness.h"
#include "report.h"
#include "support/detection_feed.h"
#include "support/fake_recorder.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::kHeartbeatPath;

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
// A full run: pairs of sets of each number of cameras, and the window of
// each set, a whole number of poll periods.
constexpr int kPairs = 3;
constexpr auto kWindow = 30s;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using bench::Child;
using bench::numericEntries;
using bench::pathVariable;
using bench::readProc;

std::string cameraId(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "cam%02d", i + 1);
  return id;
}

// ---------------------------------------------------------------------------
// /proc readings of the sidecars' descriptors, for the census.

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
  std::map<std::string, int> descriptors;   // the same sidecar's, by kind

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

void printCensus(const Census& census, const Child& first, int cameras, const bench::WindowCpu& cpu) {
  std::fprintf(stderr,
               "cameras: %d sidecars, sampled every %lld s in the window: threads %zu..%zu, descriptors "
               "%zu..%zu\n",
               cameras, static_cast<long long>(std::chrono::seconds(kSampleEvery).count()),
               census.lowestThreads, census.highestThreads, census.lowestFds, census.highestFds);
  std::fprintf(stderr, "cameras: %s (pid %d), threads in the order they started:\n", first.name().c_str(),
               first.pid());
  std::fprintf(
      stderr,
      "| thread | waits in (mid-window) | CPU in the window | runs | per run |\n|---|---|---|---|---|\n");
  for (const auto& [tid, where] : census.threadWaits) {
    const auto run = cpu.byThread.find(tid);
    const bool known = run != cpu.byThread.end();
    const std::string ms = known ? bench::fixed(static_cast<double>(run->second.ns) / 1e6, 2) + " ms" : "-";
    const std::string runs = known ? std::to_string(run->second.runs) : "-";
    const std::string perRun =
        known && run->second.runs > 0
            ? bench::fixed(static_cast<double>(run->second.ns) / static_cast<double>(run->second.runs) / 1e3,
                           1) +
                  " us"
            : "-";
    std::fprintf(stderr, "| %ld%s | %s | %s | %s | %s |\n", tid, tid == first.pid() ? " (main)" : "",
                 where.c_str(), ms.c_str(), runs.c_str(), perRun.c_str());
  }
  std::fprintf(stderr, "cameras: %s, descriptors by kind (mid-window):\n", first.name().c_str());
  std::fprintf(stderr, "| descriptor | count |\n|---|---|\n");
  for (const auto& [kind, n] : census.descriptors) std::fprintf(stderr, "| %s | %d |\n", kind.c_str(), n);
}

enum class Kind { ours, bare };

// `child` ended before it was told to stop: how, with its log.
base::Error endedEarly(Child& child) {
  const auto exit = child.wait(Clock::duration::zero());
  return child.withLog(child.name() + " ended with " + (exit ? exit->describe() : "an unknown status"));
}

// Runs one set of `cameras` programs: waits until each has polled once,
// measures a window, stops them all. With `withCensus`, prints the census of
// the sidecars' threads and descriptors.
base::Result<SetResult> runSet(Kind kind, int cameras, Peers& peers, Recorder& recorder,
                               Clock::duration window, bool withCensus) {
  const char* what = kind == Kind::ours ? "sidecars" : "bare programs";
  support::TempDir dir("ham-bench-cameras");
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
        HAM_ASSIGN_OR_RETURN(auto holder, bench::startChild("once-" + cameraId(i), HAM_BARE_CURL,
                                                            {"once", url, brokerPort}, {pathVariable()}));
        holders.push_back(std::move(holder));
      }
      const auto until = Clock::now() + kStartTimeout;
      for (const auto& h : holders) {
        auto line = h->firstLine(until - Clock::now());
        if (!line) return base::fail(h->withLog(line.error()));
        if (*line != "ready") return base::fail(h->withLog(h->name() + " said \"" + *line + "\""));
      }
    }
    std::vector<std::size_t> before;
    for (int i = 0; i < cameras; ++i) before.push_back(recorder.requests(i));
    for (int i = 0; i < cameras; ++i) {
      const std::string camera = cameraId(i);
      if (kind == Kind::ours) {
        const std::filesystem::path state = dir.path() / "state" / camera;
        std::filesystem::create_directories(state);
        HAM_ASSIGN_OR_RETURN(auto sidecar,
                             bench::startChild("sidecar-" + camera, HAM_BINARY, {},
                                               {"NVR_BASE_URL=" + recorder.baseUrl(),
                                                "MQTT_ADDR=" + peers.broker->addr(), "CAMERA_ID=" + camera,
                                                "NVR_PLUGIN_STATE_DIR=" + state.string(), pathVariable()}));
        workers.push_back(std::move(sidecar));
      } else {
        // The bare program keeps its position as the sidecar does, in a
        // directory of the same file system.
        const std::filesystem::path state = dir.path() / "bare-state" / camera;
        std::filesystem::create_directories(state);
        HAM_ASSIGN_OR_RETURN(
            auto loop,
            bench::startChild(
                "loop-" + camera, HAM_BARE_CURL,
                {"loop-mqtt", recorder.detectionsUrl(i), recorder.baseUrl() + kHeartbeatPath,
                 std::to_string(std::chrono::milliseconds(kPeriod).count()), std::to_string(limitMs),
                 brokerPort, std::string(kTopicPrefix) + camera, state.string()},
                {pathVariable()}));
        workers.push_back(std::move(loop));
      }
    }
    // Each polls only once connected to the broker.
    const auto until = Clock::now() + kStartTimeout;
    for (int i = 0; i < cameras; ++i) {
      Child& w = *workers[static_cast<std::size_t>(i)];
      while (recorder.requests(i) <= before[static_cast<std::size_t>(i)]) {
        if (w.ended()) return base::fail(endedEarly(w));
        if (Clock::now() >= until) return base::fail(w.withLog(w.name() + " did not poll in time"));
        std::this_thread::sleep_for(20ms);
      }
    }
    std::fprintf(stderr, "cameras: %d %s polled once\n", cameras, what);
    std::this_thread::sleep_for(kSettle);
  } catch (const std::exception& e) {
    return base::fail(std::string("start the ") + what + ": " + e.what());
  }

  // The window. CPU comes from each thread's exact time; the clock ticks of
  // /proc/PID/stat, which also keep the time of threads that ended, check it
  // (bench::windowCpu).
  using Reading = std::vector<bench::ProcessReading>;  // by worker
  const auto read = [&]() -> base::Result<Reading> {
    Reading r;
    for (const auto& w : workers) {
      auto one = bench::readProcess(w->pid());
      if (!one || w->ended()) return base::fail(w->withLog(w->name() + " ended in the window"));
      r.push_back(std::move(*one));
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
  const auto start = Clock::now();
  const auto end = start + window;
  bool detailed = false;
  for (auto next = start + kSampleEvery; next < end; next += kSampleEvery) {
    std::this_thread::sleep_for(next - Clock::now());
    for (const auto& c : workers) {
      if (c->ended()) return base::fail(c->withLog(c->name() + " ended in the window"));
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
      const auto kb = bench::procKb(c->pid(), "status", "RssAnon");
      if (!kb) return base::fail(c->withLog(kb.error()));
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

  HAM_RETURN_IF_ERROR(bench::stopAll(workers, kExitTimeout));
  HAM_RETURN_IF_ERROR(bench::stopAll(holders, kExitTimeout));

  // A thread that ended in the window took its time with it; then the ticks
  // of its process stand in for that process.
  double ns = 0;
  double threadNs = 0;
  double tickNs = 0;
  int lostThreads = 0;
  std::vector<bench::WindowCpu> byWorker;
  for (std::size_t w = 0; w < workers.size(); ++w) {
    byWorker.push_back(bench::windowCpu((*read0)[w], (*read1)[w]));
    ns += byWorker.back().ns;
    threadNs += byWorker.back().threadNs;
    tickNs += byWorker.back().tickNs;
    lostThreads += byWorker.back().lostThreads;
  }
  const double cpuSeconds = ns / 1e9;
  std::fprintf(
      stderr, "cameras: %d %s: CPU in the window %.3f s by thread times, %.2f s by clock ticks%s\n", cameras,
      what, threadNs / 1e9, tickNs / 1e9,
      lostThreads == 0
          ? ""
          : (", " + std::to_string(lostThreads) + " threads ended: their processes' ticks used").c_str());
  SetResult result{.cpuPercentPerCamera = cpuSeconds / elapsed * 100 / cameras, .anonKbPerCamera = *anon};
  std::fprintf(stderr,
               "cameras: %d %s over %.1f s: CPU %.2f s in all, %.3f %% of a core per camera; RssAnon %.0f kB "
               "per %s%s; %zu detection GETs, %ld heartbeats, %ld rows added, %ld delivered\n",
               cameras, what, elapsed, cpuSeconds, result.cpuPercentPerCamera, *anon,
               kind == Kind::ours ? "sidecar" : "held connection (once)",
               loopAnon ? (", " + bench::fixed(*loopAnon, 0) + " kB per loop-mqtt").c_str() : "", gets, posts,
               rows, delivered);
  if (kind == Kind::ours && withCensus) printCensus(census, *workers.front(), cameras, byWorker.front());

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

// The sets of one number of cameras, a figure per pair.
struct Sets {
  int cameras = 0;
  std::vector<double> oursCpu{}, bareCpu{};    // % of a core per camera
  std::vector<double> oursAnon{}, bareAnon{};  // kB per camera
};

// One set on a recorder of its own, so that every set starts from empty
// feeds.
base::Result<SetResult> runFreshSet(Kind kind, int cameras, Peers& peers, Clock::duration window,
                                    bool withCensus) {
  HAM_ASSIGN_OR_RETURN(const auto recorder, bench::make<Recorder>("start the recorder", cameras));
  return runSet(kind, cameras, peers, *recorder, window, withCensus);
}

// One row: the median of the per-pair ratios of `ours` to `baseline`, each
// side's median beside it, written by `show`, and the target as a bound on
// the ratio.
void reportRatio(const std::string& figure, const std::vector<double>& ours,
                 const std::vector<double>& baseline, const std::function<std::string(double)>& show,
                 double bound, const std::string& oursSuffix = "", const std::string& baselineSuffix = "") {
  const bench::Pairs pairs = bench::pairRatios(ours, baseline);
  bench::report({.figure = figure,
                 .ours = show(bench::median(ours)) + oursSuffix,
                 .baseline = show(bench::median(baseline)) + baselineSuffix,
                 .result = ratio(pairs.median),
                 .target = "<= " + bench::fixed(bound, 1) + "x",
                 .met = pairs.median <= bound,
                 .spread = bench::ratioRange(pairs)});
}

void reportAgainstBare(const Sets& s) {
  const std::string figure = "cost per camera, " + std::to_string(s.cameras) + " cameras: ";
  reportRatio(figure + "CPU", s.oursCpu, s.bareCpu, percent, 1.5);
  reportRatio(figure + "memory (RssAnon)", s.oursAnon, s.bareAnon, kb, 1.5);
}

// Linear growth: the sidecars' sets of the most cameras against those of the
// fewest, of the same turn.
void reportGrowth(const Sets& few, const Sets& many) {
  const std::string figure = "cost per camera, " + std::to_string(many.cameras) + " against " +
                             std::to_string(few.cameras) + " cameras: ";
  const std::string atMany = " at " + std::to_string(many.cameras);
  const std::string atFew = " at " + std::to_string(few.cameras);
  const bench::Pairs cpu = bench::pairRatios(many.oursCpu, few.oursCpu);
  // The same growth in the bare programs is the machine's, not ours.
  const bench::Pairs bareCpu = bench::pairRatios(many.bareCpu, few.bareCpu);
  std::fprintf(
      stderr,
      "cameras: per-camera CPU at %d against %d: sidecars %.2fx (%.2fx .. %.2fx), bare programs %.2fx "
      "(%.2fx .. %.2fx)\n",
      many.cameras, few.cameras, cpu.median, cpu.low, cpu.high, bareCpu.median, bareCpu.low, bareCpu.high);
  reportRatio(figure + "CPU", many.oursCpu, few.oursCpu, percent, 1.2, atMany, atFew);
  reportRatio(figure + "memory (RssAnon)", many.oursAnon, few.oursAnon, kb, 1.2, atMany, atFew);
}

// `pairs` turns; in each, every number of cameras runs its sidecars and its
// bare programs, which goes first alternating from turn to turn.
base::Status measureCameras(const std::vector<int>& counts, int pairs, Clock::duration window) {
  Peers peers;
  HAM_ASSIGN_OR_RETURN(peers.broker, bench::make<support::Mosquitto>("start the broker"));
  HAM_ASSIGN_OR_RETURN(peers.deliveries,
                       bench::make<DeliveryCount>("subscribe to the detections", peers.broker->port()));
  std::vector<Sets> sets;
  for (const int cameras : counts) sets.push_back(Sets{.cameras = cameras});
  for (int i = 0; i < pairs; ++i) {
    for (Sets& s : sets) {
      SetResult ours;
      SetResult bare;
      for (int turn = 0; turn < 2; ++turn) {
        const Kind kind = (turn + i) % 2 == 0 ? Kind::ours : Kind::bare;
        const std::string what = std::to_string(s.cameras) +
                                 (kind == Kind::ours ? " sidecars" : " bare programs") + ", pair " +
                                 std::to_string(i + 1);
        HAM_ASSIGN_OR_RETURN(const SetResult result, runFreshSet(kind, s.cameras, peers, window, i == 0),
                             what);
        (kind == Kind::ours ? ours : bare) = result;
      }
      s.oursCpu.push_back(ours.cpuPercentPerCamera);
      s.bareCpu.push_back(bare.cpuPercentPerCamera);
      s.oursAnon.push_back(ours.anonKbPerCamera);
      s.bareAnon.push_back(bare.anonKbPerCamera);
      std::fprintf(
          stderr,
          "cameras: %d cameras, pair %d of %d: CPU per camera %.2fx (%.3f %% against %.3f %%), RssAnon "
          "%.2fx\n",
          s.cameras, i + 1, pairs, ours.cpuPercentPerCamera / bare.cpuPercentPerCamera,
          ours.cpuPercentPerCamera, bare.cpuPercentPerCamera, ours.anonKbPerCamera / bare.anonKbPerCamera);
    }
  }
  for (const Sets& s : sets) reportAgainstBare(s);
  if (sets.size() >= 2) reportGrowth(sets.front(), sets.back());
  return {};
}

// "10,50": each from 1 to 99.
std::optional<std::vector<int>> cameraCounts(std::string_view list) {
  std::vector<int> counts;
  for (const std::string_view item : bench::splitList(list)) {
    int n = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    if (ec != std::errc() || end != item.data() + item.size() || n < 1 || n > 99) return std::nullopt;
    counts.push_back(n);
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts{10, 50};
  const bench::CommandLine line{
      .program = "cameras_bench",
      .figures = {},
      .maxPairs = 20,
      .flags = {{.name = "--cameras",
                 .value = "N[,N...]",
                 .wants = "numbers from 1 to 99, comma separated (10,50 by default)",
                 .take = [&counts](std::string_view value) {
                   const auto parsed = cameraCounts(value);
                   if (parsed) counts = *parsed;
                   return parsed.has_value();
                 }}}};
  const auto choice = bench::parseCommandLine(line, argc, argv);
  if (!choice) return 2;
  Clock::duration window = kWindow;
  if (const char* s = std::getenv("HAM_BENCH_CAMERAS_SECONDS"); s != nullptr && *s != '\0') {
    const int n = std::atoi(s);
    if (n < 10) {
      std::fputs("cameras_bench: HAM_BENCH_CAMERAS_SECONDS must be a whole number of at least 10\n", stderr);
      return 2;
    }
    window = std::chrono::seconds(n);
  }
  const bool measured =
      bench::runFigure("cameras", [&] { return measureCameras(counts, choice->pairsOr(kPairs), window); });
  return measured ? 0 : 1;
}
