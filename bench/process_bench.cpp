// Process benchmarks of the sidecar binary, each figure beside a baseline
// measured in the same run: memory once idle and its peak while it handles a
// page of nearly 4 MiB (against bare_curl, a program with the same shared
// libraries doing one request), memory once idle connected over TLS (against
// bare_curl doing that request and holding one TLS connection to the same
// broker with the same trust store), CPU over a minute of idling once both
// have made their first requests (against bare_curl doing the same requests
// at the same rate; each thread's time from /proc/PID/task/TID/schedstat,
// in nanoseconds), and the time from
// SIGTERM to its exit (against one QoS 1 round trip on the same broker).
//
// Where ours and the baseline are separate programs, they take turns in
// pairs (which goes first alternating) and the result is the median of the
// per-pair ratios or differences, with the lowest and highest pair beside
// it. Idle CPU runs both at once, so each of its runs is a pair of its own.
//
//   process_bench [--only=memory|tls-memory|cpu|shutdown]... [--pairs=N]
//
// --only also takes a comma list; --pairs sets every bench's pairs (and
// idle CPU's runs), for a short run.
//
// Details go to stderr and one bench::report row per figure. Exit status 0
// when every figure chosen was measured, whether or not it met its target;
// 1 when one could not be measured; 2 on a bad argument.
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness.h"
#include "mqtt/client.h"
#include "report.h"
#include "support/certs.h"
#include "support/fake_recorder.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::kHeartbeatPath;
using bench::toMs;

constexpr const char* kDetectionsPath = "/api/plugin/detections/front";
constexpr const char* kDetectionsTopic = "brisqomvale/nvr/cameras/front/detections";
constexpr const char* kStatusTopic = "brisqomvale/nvr/cameras/front/status";

// The answer limit of the sidecar's detection client is 4 MiB; the page stays
// a few bytes under it.
constexpr std::size_t kPageLimit = std::size_t{4} << 20;
constexpr std::size_t kPageBytes = kPageLimit - 8;
constexpr int kPageRows = 100;

// No wait below may hold a run up for longer than this.
constexpr auto kStepTimeout = 20s;
constexpr auto kExitTimeout = 10s;

using bench::Child;
using bench::ExitInfo;
using bench::make;
using bench::pathVariable;
using bench::procKb;
using bench::ratioRange;
using bench::startChild;

// Waits for the exit of a child that was told to stop; only a clean one will do.
base::Result<ExitInfo> reap(Child& child) { return bench::reap(child, kExitTimeout); }
// Sends SIGTERM and expects a clean exit.
base::Result<ExitInfo> stop(Child& child) { return bench::stop(child, kExitTimeout); }

// Waits until `until`; fails when one of `children` ends before. Only the
// children's own usage is measured, so looking now and then costs nothing.
base::Status expectRunningUntil(const std::vector<Child*>& children, Clock::time_point until) {
  for (;;) {
    for (Child* c : children) {
      if (c->ended()) return base::fail(c->withLog(base::Error(c->name() + " ended early")));
    }
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return {};
    std::this_thread::sleep_for(std::min<Clock::duration>(left, 100ms));
  }
}

// ---------------------------------------------------------------------------
// The recorder's side: answers to the detections route, counted, with one
// large page on demand.

class FeedWatch {
 public:
  // Serves heartbeats and the detections of camera "front" on `recorder`.
  // Declare the watch before the recorder, so that it outlives every request.
  void serve(support::FakeRecorder& recorder) {
    support::Answer ok;
    ok.body = "{}";
    recorder.route("POST", kHeartbeatPath, ok);
    recorder.route("GET", kDetectionsPath, [this](const support::RecordedRequest& r) { return answer(r); });
  }

  // The next detections request gets `page`; later ones "[]" again.
  void arm(std::string page) {
    std::lock_guard lock(mu_);
    page_ = std::move(page);
  }

  std::size_t requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool waitForRequests(std::size_t n, Clock::duration timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return requests_ >= n; });
  }
  // Forgets the parameters seen so far, for the next sidecar on this recorder.
  void forgetParams() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  // Waits for a request whose query holds the parameter `param` ("name=value").
  bool waitForParam(const std::string& param, Clock::duration timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return seen_.contains(param); });
  }

 private:
  support::Answer answer(const support::RecordedRequest& req) {
    support::Answer a;
    std::lock_guard lock(mu_);
    ++requests_;
    std::string_view query = req.query;
    while (!query.empty()) {
      const auto amp = query.find('&');
      seen_.emplace(query.substr(0, amp));
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    a.body = page_ ? std::move(*page_) : "[]";
    page_.reset();
    changed_.notify_all();
    return a;
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::size_t requests_ = 0;
  std::set<std::string, std::less<>> seen_;
  std::optional<std::string> page_;
};

// A page of kPageRows detections with ids "1".."100" and rising times, padded
// through each row's "snapshot" (a field the sidecar does not know and skips)
// to exactly `size` bytes. The times are a millisecond apart from `firstMs`:
// made just before the page is served, a few seconds back, they lie inside
// the sidecar's look-back and after its cursor, as live rows do, so that the
// next request asks for the rows after the last one.
std::string bigPage(std::size_t size, std::int64_t firstMs) {
  const auto row = [firstMs](int i, std::size_t pad) {
    const std::string ms = std::to_string(firstMs + i);
    return R"({"id":")" + std::to_string(i) + R"(","time_ms":)" + ms + R"(,"playback_ms":)" + ms +
           R"(,"channel":1,"event_type":"person","label":"person","confidence":0.9,"source":"main","snapshot":")" +
           std::string(pad, 'A') + R"("})";
  };
  std::size_t bare = 2 + (kPageRows - 1);  // brackets and commas
  for (int i = 1; i <= kPageRows; ++i) bare += row(i, 0).size();
  const std::size_t padding = size - bare;
  std::string page = "[";
  page.reserve(size);
  for (int i = 1; i <= kPageRows; ++i) {
    const std::size_t extra = static_cast<std::size_t>(i - 1) < padding % kPageRows ? 1 : 0;
    if (i > 1) page += ',';
    page += row(i, padding / kPageRows + extra);
  }
  page += ']';
  return page;
}

// ---------------------------------------------------------------------------
// The sidecar and its baseline.

struct Peers {
  FeedWatch feed;  // outlives the recorder
  std::unique_ptr<support::FakeRecorder> recorder;
  std::unique_ptr<support::Mosquitto> broker;
};

base::Status startPeers(Peers& peers, std::optional<support::MosquittoTls> tls = std::nullopt) {
  auto recorder = make<support::FakeRecorder>("start the recorder");
  if (!recorder) return base::fail(std::move(recorder.error()));
  peers.recorder = std::move(*recorder);
  peers.feed.serve(*peers.recorder);
  auto broker =
      make<support::Mosquitto>("start the broker", support::MosquittoOptions{.tls = std::move(tls)});
  if (!broker) return base::fail(std::move(broker.error()));
  peers.broker = std::move(*broker);
  return {};
}

// `extraEnv` adds settings, or replaces those of the same name.
base::Result<std::unique_ptr<Child>> startSidecar(const Peers& peers, const support::TempDir& state,
                                                  const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> env{
      "NVR_BASE_URL=" + peers.recorder->baseUrl(),
      "MQTT_ADDR=" + peers.broker->addr(),
      "CAMERA_ID=front",
      "NVR_PLUGIN_STATE_DIR=" + state.path().string(),
      pathVariable(),
  };
  for (const std::string& setting : extraEnv) {
    const std::string_view name = std::string_view(setting).substr(0, setting.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(setting);
  }
  return startChild("sidecar", HAM_BINARY, {}, env);
}

struct Memory {
  long anonymousKb = 0;
  long privateDirtyKb = 0;
};

base::Result<Memory> readMemory(const Child& child) {
  auto anon = procKb(child.pid(), "smaps_rollup", "Anonymous");
  if (!anon) return base::fail(std::move(anon.error()));
  auto dirty = procKb(child.pid(), "smaps_rollup", "Private_Dirty");
  if (!dirty) return base::fail(std::move(dirty.error()));
  return Memory{*anon, *dirty};
}

// A difference with its sign: "+3.9", "-0.2".
std::string signedFixed(double value, int digits) {
  return (value >= 0 ? "+" : "") + bench::fixed(value, digits);
}

// The row of a figure held to the baseline, as memory and idle CPU are: each
// median with `digits` decimals and its unit, and the median of the pairs'
// ratios, at most 1.5x.
void reportRatio(const std::string& figure, const std::vector<double>& ours,
                 const std::vector<double>& baseline, int digits, const std::string& unit) {
  const bench::Pairs r = bench::pairRatios(ours, baseline);
  bench::report({.figure = figure,
                 .ours = bench::fixed(bench::median(ours), digits) + unit,
                 .baseline = bench::fixed(bench::median(baseline), digits) + unit,
                 .result = bench::fixed(r.median, 2) + "x",
                 .target = "<= 1.5x",
                 .met = r.median <= 1.5,
                 .spread = ratioRange(r)});
}

// ---------------------------------------------------------------------------
// Figures 1 and 2: memory.

// bare_curl once: `args` after the mode, `env` besides PATH.
base::Result<Memory> bareOnceMemory(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  std::vector<std::string> all{"once"};
  all.insert(all.end(), args.begin(), args.end());
  env.push_back(pathVariable());
  auto bare = startChild("bare_curl", HAM_BARE_CURL, all, env);
  if (!bare) return base::fail(std::move(bare.error()));
  Child& child = **bare;
  auto line = child.firstLine(kStepTimeout);
  if (!line) return base::fail(child.withLog(line.error()));
  if (*line != "ready") return base::fail(child.withLog(base::Error("bare_curl said \"" + *line + "\"")));
  auto memory = readMemory(child);
  if (!memory) return base::fail(std::move(memory.error()));
  if (auto stopped = stop(child); !stopped) return base::fail(std::move(stopped.error()));
  return memory;
}

// The sidecar's side of one memory pair: idle, then the peak while it handles
// the page.
struct SidecarMemory {
  Memory idle;
  long peakAnonymousKb = 0;  // idle plus the growth of the RSS meanwhile
};

base::Result<SidecarMemory> sidecarMemory(Peers& peers) {
  support::TempDir state("ham-bench-state");
  peers.feed.forgetParams();
  const std::size_t before = peers.feed.requests();
  auto started = startSidecar(peers, state, {"POLL_SECONDS=1"});
  if (!started) return base::fail(std::move(started.error()));
  Child& sidecar = **started;
  if (!peers.feed.waitForRequests(before + 2, kStepTimeout)) {
    return base::fail(sidecar.withLog(base::Error("the sidecar did not poll twice")));
  }
  std::this_thread::sleep_for(1s);
  auto idle = readMemory(sidecar);
  if (!idle) return base::fail(std::move(idle.error()));

  // The peak: VmHWM is reset to the current RSS, then the page is served.
  // The growth is anonymous memory (the answer and what is made of it): the
  // file-backed part of the RSS barely moves meanwhile, since no new code or
  // library is mapped, so the peak anonymous memory is the idle figure plus
  // the growth of the RSS.
  auto subscriber =
      make<support::Subscriber>("subscribe to the detections", peers.broker->port(), kDetectionsTopic);
  if (!subscriber) return base::fail(std::move(subscriber.error()));
  {
    const std::string clearRefs = "/proc/" + std::to_string(sidecar.pid()) + "/clear_refs";
    std::ofstream out(clearRefs);
    out << "5";
    out.flush();
    if (!out) return base::fail("write " + clearRefs + ": failed");
  }
  auto rssAtReset = procKb(sidecar.pid(), "status", "VmRSS");
  if (!rssAtReset) return base::fail(std::move(rssAtReset.error()));
  const auto armedAt = Clock::now();
  const std::int64_t firstMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch() - 5s)
                                   .count();
  peers.feed.arm(bigPage(kPageBytes, firstMs));
  if (!peers.feed.waitForParam("after_id=" + std::to_string(kPageRows), kStepTimeout)) {
    return base::fail(sidecar.withLog(base::Error("the sidecar did not ask for the page after the big one")));
  }
  std::this_thread::sleep_for(1s);
  auto hwm = procKb(sidecar.pid(), "status", "VmHWM");
  if (!hwm) return base::fail(std::move(hwm.error()));

  int published = 0;
  while (published < kPageRows) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(armedAt + kStepTimeout - Clock::now());
    if (left.count() <= 0) break;
    const auto message = (*subscriber)->next(left);
    if (!message) break;
    if (message->topic == kDetectionsTopic) ++published;
  }
  if (published != kPageRows) {
    return base::fail(sidecar.withLog(base::Error("the sidecar published " + std::to_string(published) +
                                                  " of " + std::to_string(kPageRows) + " rows of the page")));
  }
  if (auto stopped = stop(sidecar); !stopped) return base::fail(std::move(stopped.error()));
  const long growthKb = *hwm - *rssAtReset;
  std::fprintf(
      stderr,
      "memory: sidecar idle: Anonymous %ld kB, Private_Dirty %ld kB; VmRSS at reset %ld kB, VmHWM %ld "
      "kB, growth %ld kB\n",
      idle->anonymousKb, idle->privateDirtyKb, *rssAtReset, *hwm, growthKb);
  return SidecarMemory{*idle, idle->anonymousKb + growthKb};
}

// Pairs of the sidecar and bare_curl once, which goes first alternating; the
// peak is the sidecar's own difference from its idle figure in each pair.
base::Status measureMemory(int pairs) {
  Peers peers;
  if (auto started = startPeers(peers); !started) return started;
  const std::string detectionsUrl = peers.recorder->baseUrl() + kDetectionsPath;
  std::fprintf(stderr, "memory: page of %d rows, %zu bytes\n", kPageRows, kPageBytes);

  std::vector<double> oursIdle, bareIdle, peaks;
  for (int i = 0; i < pairs; ++i) {
    std::optional<Memory> bare;
    std::optional<SidecarMemory> ours;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn + i) % 2 == 0) {
        auto m = sidecarMemory(peers);
        if (!m) return base::fail(std::move(m.error()));
        ours = *m;
      } else {
        auto m = bareOnceMemory({detectionsUrl});
        if (!m) return base::fail(base::wrap(std::move(m.error()), "baseline"));
        std::fprintf(stderr, "memory: bare_curl once: Anonymous %ld kB, Private_Dirty %ld kB\n",
                     m->anonymousKb, m->privateDirtyKb);
        bare = *m;
      }
    }
    oursIdle.push_back(static_cast<double>(ours->idle.anonymousKb));
    bareIdle.push_back(static_cast<double>(bare->anonymousKb));
    peaks.push_back(static_cast<double>(ours->peakAnonymousKb));
  }

  reportRatio("memory idle (anonymous)", oursIdle, bareIdle, 0, " kB");
  // In MiB over idle.
  bench::Pairs growth = bench::pairDifferences(peaks, oursIdle);
  growth = {growth.median / 1024, growth.low / 1024, growth.high / 1024};
  bench::report({.figure = "memory peak handling a 4 MiB page",
                 .ours = bench::fixed(bench::median(peaks), 0) + " kB peak",
                 .baseline = std::to_string(kPageBytes) + " B page",
                 .result = signedFixed(growth.median, 1) + " MiB over idle",
                 .target = "<= idle + 12 MiB",
                 .met = growth.median <= 12,
                 .spread = signedFixed(growth.low, 1) + " .. " + signedFixed(growth.high, 1) + " MiB"});
  return {};
}

// ---------------------------------------------------------------------------
// Figures 2b and 2c: memory once idle, connected over TLS.

// The first file of the system's trust store as OpenSSL finds it by default.
std::string systemBundlePath() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  return env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("read " + path + ": cannot open");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both programs hold one connection to the broker's TLS listener, verified
// against the same trust store: either the test CA alone, given as a file, or
// the system's store, which both read from SSL_CERT_FILE, pointed at the
// system bundle with the test CA appended, so that each loads the whole
// bundle.
base::Status measureTlsMemory(int pairs) {
  support::TempDir dir("ham-bench-tls");
  std::optional<support::TestCa> ca;
  support::PemFiles server;
  try {
    ca.emplace(dir.path().string(), "bench");
    server = ca->issue("broker", {.commonName = "broker", .ipAddresses = {"127.0.0.1"}});
  } catch (const std::exception& e) {
    return base::fail(std::string("make the certificates: ") + e.what());
  }
  const std::string bundle = dir.path().string() + "/bundle.pem";
  {
    auto system = readFile(systemBundlePath());
    if (!system) return base::fail(std::move(system.error()));
    auto test = readFile(ca->certFile());
    if (!test) return base::fail(std::move(test.error()));
    std::ofstream out(bundle, std::ios::binary);
    out << *system << (system->ends_with('\n') ? "" : "\n") << *test;
    out.flush();
    if (!out) return base::fail("write " + bundle + ": failed");
  }

  Peers peers;
  if (auto started =
          startPeers(peers, support::MosquittoTls{.certFile = server.certFile, .keyFile = server.keyFile});
      !started) {
    return started;
  }
  const std::string detectionsUrl = peers.recorder->baseUrl() + kDetectionsPath;
  const std::string tlsPort = std::to_string(peers.broker->tlsPort());

  struct Case {
    std::string figure;
    std::string caFile;              // empty: the system's store
    std::vector<std::string> env{};  // for both programs
  };
  const Case cases[] = {
      {"memory idle over TLS, CA file (anonymous)", ca->certFile()},
      {"memory idle over TLS, system trust store (anonymous)", "", {"SSL_CERT_FILE=" + bundle}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env{"POLL_SECONDS=1", "MQTT_ADDR=" + peers.broker->tlsAddr(), "MQTT_TLS=true"};
    if (!c.caFile.empty()) env.push_back("MQTT_TLS_CA_FILE=" + c.caFile);
    env.insert(env.end(), c.env.begin(), c.env.end());
    const auto sidecarIdle = [&]() -> base::Result<Memory> {
      support::TempDir state("ham-bench-state");
      const std::size_t before = peers.feed.requests();
      auto started = startSidecar(peers, state, env);
      if (!started) return base::fail(std::move(started.error()));
      Child& sidecar = **started;
      // The sidecar polls only once connected.
      if (!peers.feed.waitForRequests(before + 2, kStepTimeout)) {
        return base::fail(sidecar.withLog(base::Error(c.figure + ": the sidecar did not poll twice")));
      }
      std::this_thread::sleep_for(1s);
      auto idle = readMemory(sidecar);
      if (!idle) return base::fail(std::move(idle.error()));
      if (auto stopped = stop(sidecar); !stopped) return base::fail(std::move(stopped.error()));
      return idle;
    };

    std::vector<double> ours, baseline;
    for (int i = 0; i < pairs; ++i) {
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn + i) % 2 == 0) {
          auto idle = sidecarIdle();
          if (!idle) return base::fail(std::move(idle.error()));
          std::fprintf(stderr, "%s: sidecar Anonymous %ld kB, Private_Dirty %ld kB\n", c.figure.c_str(),
                       idle->anonymousKb, idle->privateDirtyKb);
          ours.push_back(static_cast<double>(idle->anonymousKb));
        } else {
          auto bare = bareOnceMemory({detectionsUrl, tlsPort, c.caFile.empty() ? "-" : c.caFile}, c.env);
          if (!bare) return base::fail(base::wrap(std::move(bare.error()), c.figure + ": baseline"));
          std::fprintf(stderr, "%s: bare_curl Anonymous %ld kB, Private_Dirty %ld kB\n", c.figure.c_str(),
                       bare->anonymousKb, bare->privateDirtyKb);
          baseline.push_back(static_cast<double>(bare->anonymousKb));
        }
      }
    }
    reportRatio(c.figure, ours, baseline, 0, " kB");
  }
  return {};
}

// ---------------------------------------------------------------------------
// Figure 3: CPU while idle.

// The window of a run: both programs have made their first requests (the
// sidecar only once connected to the broker) and a moment more has passed
// before it opens, so that it holds the idle loops alone, a whole number of
// poll periods of them. Start-up and shutdown are said on stderr, from each
// program's whole-life usage, not counted.
constexpr auto kIdleWindow = 60s;
constexpr auto kIdleSettle = 2s;

struct CpuRun {
  double oursMs = 0;
  double bareMs = 0;
};

// Where each thread of `pid` waits now.
std::map<long, std::string> threadWaits(pid_t pid) {
  std::map<long, std::string> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  for (const long tid : bench::numericEntries(tasks)) {
    const auto text = bench::readProc(tasks + std::to_string(tid) + "/wchan");
    out[tid] = text && !text->empty() && *text != "0" ? *text : "(running)";
  }
  return out;
}

// Each thread's share of the window: its CPU time, how many times it ran
// (about once per wake-up) and what one run costs.
void printThreads(const char* who, pid_t pid, const bench::WindowCpu& cpu,
                  const std::map<long, std::string>& waits) {
  std::fprintf(stderr, "cpu: %s (pid %d), threads in the order they started:\n", who, pid);
  std::fprintf(stderr, "| thread | waits in (mid-window) | CPU in the window | runs | per run |\n");
  std::fprintf(stderr, "|---|---|---|---|---|\n");
  for (const auto& [tid, run] : cpu.byThread) {
    const auto wait = waits.find(tid);
    const std::string perRun =
        run.runs > 0
            ? bench::fixed(static_cast<double>(run.ns) / static_cast<double>(run.runs) / 1e3, 1) + " us"
            : "-";
    std::fprintf(stderr, "| %ld%s | %s | %.3f ms | %lld | %s |\n", tid, tid == pid ? " (main)" : "",
                 wait != waits.end() ? wait->second.c_str() : "-", static_cast<double>(run.ns) / 1e6,
                 run.runs, perRun.c_str());
  }
}

// Both programs at once, each against a recorder of its own; each one's CPU
// time over the same window. With `detailed`, each one's threads are shown.
base::Result<CpuRun> idleCpuRun(bool detailed) {
  Peers ours;
  if (auto started = startPeers(ours); !started) return base::fail(std::move(started.error()));
  // The baseline has a recorder of its own, so that the counts stay apart.
  FeedWatch bareFeed;
  auto bareRecorder = make<support::FakeRecorder>("start the baseline's recorder");
  if (!bareRecorder) return base::fail(std::move(bareRecorder.error()));
  bareFeed.serve(**bareRecorder);
  support::TempDir state("ham-bench-state");

  auto sidecar = startSidecar(ours, state);
  if (!sidecar) return base::fail(std::move(sidecar.error()));
  auto loop = startChild(
      "bare_curl", HAM_BARE_CURL,
      {"loop", (*bareRecorder)->baseUrl() + kDetectionsPath, (*bareRecorder)->baseUrl() + kHeartbeatPath,
       "5000",
       std::to_string(std::chrono::milliseconds(kStepTimeout + kIdleSettle + kIdleWindow + 30s).count())},
      {pathVariable()});
  if (!loop) return base::fail(std::move(loop.error()));
  Child& s = **sidecar;
  Child& b = **loop;
  if (!ours.feed.waitForRequests(1, kStepTimeout)) return base::fail(s.withLog("the sidecar did not poll"));
  if (!bareFeed.waitForRequests(1, kStepTimeout)) return base::fail(b.withLog("bare_curl did not poll"));
  std::this_thread::sleep_for(kIdleSettle);

  const auto count = [](const support::FakeRecorder& r) {
    const auto all = r.requests();
    const long get = std::count_if(all.begin(), all.end(), [](const auto& q) { return q.method == "GET"; });
    return std::pair<long, long>{get, static_cast<long>(all.size()) - get};
  };
  const auto read = [](Child& c) -> base::Result<bench::ProcessReading> {
    auto r = bench::readProcess(c.pid());
    if (!r || c.ended()) return base::fail(c.withLog(c.name() + " ended before the window closed"));
    return std::move(*r);
  };
  const auto oursCount0 = count(*ours.recorder);
  const auto bareCount0 = count(**bareRecorder);
  HAM_ASSIGN_OR_RETURN(const auto ours0, read(s));
  HAM_ASSIGN_OR_RETURN(const auto bare0, read(b));
  const auto start = Clock::now();
  HAM_RETURN_IF_ERROR(expectRunningUntil({&s, &b}, start + kIdleWindow / 2));
  const auto oursWaits = threadWaits(s.pid());
  const auto bareWaits = threadWaits(b.pid());
  HAM_RETURN_IF_ERROR(expectRunningUntil({&s, &b}, start + kIdleWindow));
  HAM_ASSIGN_OR_RETURN(const auto ours1, read(s));
  HAM_ASSIGN_OR_RETURN(const auto bare1, read(b));
  const auto oursCount1 = count(*ours.recorder);
  const auto bareCount1 = count(**bareRecorder);

  for (const Child* c : {&s, &b}) c->signal(SIGTERM);
  auto oursExit = reap(s);
  auto bareExit = reap(b);
  if (!oursExit) return base::fail(std::move(oursExit.error()));
  if (!bareExit) return base::fail(std::move(bareExit.error()));

  const bench::WindowCpu oursCpu = bench::windowCpu(ours0, ours1);
  const bench::WindowCpu bareCpu = bench::windowCpu(bare0, bare1);
  const long oursGet = oursCount1.first - oursCount0.first;
  const long oursPost = oursCount1.second - oursCount0.second;
  const long bareGet = bareCount1.first - bareCount0.first;
  const long barePost = bareCount1.second - bareCount0.second;
  const auto print = [](const char* who, const bench::WindowCpu& w, const ExitInfo& e, long get, long post) {
    std::fprintf(
        stderr,
        "cpu: %s: %.3f ms in the window by thread times (%.0f ms by clock ticks%s), %ld requests (%ld "
        "GET, %ld POST); %.3f ms over its whole life, start-up and shutdown included (rusage)\n",
        who, w.threadNs / 1e6, w.tickNs / 1e6,
        w.lostThreads == 0 ? ""
                           : (", " + std::to_string(w.lostThreads) + " threads ended: ticks used").c_str(),
        get + post, get, post, static_cast<double>(e.cpuMicros()) / 1e3);
  };
  print("sidecar", oursCpu, *oursExit, oursGet, oursPost);
  print("bare_curl", bareCpu, *bareExit, bareGet, barePost);
  if (detailed) {
    printThreads("sidecar", s.pid(), oursCpu, oursWaits);
    printThreads("bare_curl", b.pid(), bareCpu, bareWaits);
  }
  if (std::abs((oursGet + oursPost) - (bareGet + barePost)) > 2) {
    return base::fail("the baseline did not do the same work: " + std::to_string(oursGet + oursPost) +
                      " requests against " + std::to_string(bareGet + barePost));
  }
  if (bareCpu.ns <= 0) return base::fail("the baseline used no measurable CPU time");
  return CpuRun{oursCpu.ns / 1e6, bareCpu.ns / 1e6};
}

// Repeated, not alternated: both programs run at once in each run, so each
// run is a pair of its own.
base::Status measureIdleCpu(int runs) {
  std::vector<double> ours, bare;
  for (int i = 0; i < runs; ++i) {
    auto run = idleCpuRun(i == 0);
    if (!run) return base::fail(std::move(run.error()));
    ours.push_back(run->oursMs);
    bare.push_back(run->bareMs);
  }
  reportRatio("idle CPU over 60 s", ours, bare, 2, " ms");
  return {};
}

// ---------------------------------------------------------------------------
// Figure 4: shutdown.

// QoS 1 publishes and their PUBACKs with our own client, connected once to
// the broker in MQTT 5, as the sidecar's default speaks to mosquitto: the
// least an orderly stop costs, since the sidecar's last act is such a
// publish.
class RoundTrips {
 public:
  explicit RoundTrips(const std::string& addr)
      : client_(mqtt::ClientConfig{
            .version = mqtt::Version::kV5, .addr = addr, .clientId = "ham-bench-round-trip"}) {}

  base::Status connect() {
    const auto ctx = base::Context::background().withTimeout(kStepTimeout);
    HAM_RETURN_IF_ERROR(client_.connect(ctx, mqtt::Will{}), "connect");
    return {};
  }
  // The median of `count` round trips, in ms.
  base::Result<double> medianMs(int count) {
    const auto ctx = base::Context::background().withTimeout(kStepTimeout);
    const std::string payload(300, 'x');
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
      const auto t0 = Clock::now();
      HAM_RETURN_IF_ERROR(client_.publishQos1(ctx, "ham-bench/round-trip", payload, false), "publish");
      times.push_back(toMs(Clock::now() - t0));
    }
    return bench::median(std::move(times));
  }
  ~RoundTrips() { (void)client_.close(); }

 private:
  mqtt::Client client_;
};

// Waits until the status topic carries "online".
bool waitForOnline(support::Subscriber& status, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    const auto message = status.next(left);
    if (!message) return false;
    if (message->topic == kStatusTopic && message->payload == "online") return true;
  }
}

// One stop of the sidecar: started, seen "online" and polling once, then
// 500 ms later SIGTERM; the time until its exit is seen, in ms.
base::Result<double> shutdownMs(Peers& peers) {
  support::TempDir state("ham-bench-state");
  // Subscribed before the start, so that this run's "online" cannot slip by;
  // what the run before left retained is "offline".
  auto status = make<support::Subscriber>("subscribe to the status", peers.broker->port(), kStatusTopic);
  if (!status) return base::fail(std::move(status.error()));
  const std::size_t before = peers.feed.requests();
  auto started = startSidecar(peers, state);
  if (!started) return base::fail(std::move(started.error()));
  Child& sidecar = **started;
  const auto until = Clock::now() + kStepTimeout;
  if (!waitForOnline(**status, until)) {
    return base::fail(sidecar.withLog(base::Error("no \"online\" seen")));
  }
  if (!peers.feed.waitForRequests(before + 1, until - Clock::now())) {
    return base::fail(sidecar.withLog(base::Error("the sidecar did not poll")));
  }
  std::this_thread::sleep_for(500ms);

  const auto t0 = Clock::now();
  auto exit = stop(sidecar);
  if (!exit) return base::fail(std::move(exit.error()));
  return toMs(exit->at - t0);
}

// Pairs of one stop and the median of kRoundTrips round trips on the same
// broker, which goes first alternating.
base::Status measureShutdown(int pairs) {
  constexpr int kRoundTrips = 25;
  Peers peers;
  if (auto started = startPeers(peers); !started) return started;
  RoundTrips roundTrips(peers.broker->addr());
  if (auto connected = roundTrips.connect(); !connected)
    return base::fail(base::wrap(connected.error(), "baseline"));

  std::vector<double> ours, baseline;
  for (int i = 0; i < pairs; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn + i) % 2 == 0) {
        auto ms = shutdownMs(peers);
        if (!ms) return base::fail(base::wrap(std::move(ms.error()), "run " + std::to_string(i + 1)));
        ours.push_back(*ms);
      } else {
        auto ms = roundTrips.medianMs(kRoundTrips);
        if (!ms) return base::fail(base::wrap(std::move(ms.error()), "baseline"));
        baseline.push_back(*ms);
      }
    }
    std::fprintf(stderr, "shutdown: pair %d: %.3f ms; QoS 1 round trip median %.3f ms\n", i + 1, ours.back(),
                 baseline.back());
  }
  const bench::Pairs extra = bench::pairDifferences(ours, baseline);
  bench::report({.figure = "shutdown on SIGTERM while idle",
                 .ours = bench::fixed(bench::median(ours), 1) + " ms",
                 .baseline = bench::fixed(bench::median(baseline), 2) + " ms",
                 .result = signedFixed(extra.median, 1) + " ms",
                 .target = "<= +50 ms",
                 .met = extra.median <= 50,
                 .spread = signedFixed(extra.low, 1) + " .. " + signedFixed(extra.high, 1) + " ms"});
  return {};
}

// ---------------------------------------------------------------------------

// The pairs (for cpu: runs) of a full run. Memory barely moves between
// pairs, so a few show its spread; idle CPU takes a minute a run.
constexpr bench::Figure kFigures[] = {
    {"memory", &measureMemory, 5},
    {"tls-memory", &measureTlsMemory, 5},
    {"cpu", &measureIdleCpu, 3},
    {"shutdown", &measureShutdown, 15},
};

}  // namespace

int main(int argc, char** argv) {
  return bench::runFigures({.program = "process_bench", .figures = {}, .maxPairs = 1000}, kFigures, argc,
                           argv);
}
