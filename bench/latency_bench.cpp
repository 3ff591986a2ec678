// How long a detection takes to reach Home Assistant, with the sidecar binary
// polling every second against a real mosquitto and a fake recorder, both on
// loopback. Polling sets the bounds by its nature; each figure is held to its
// bound:
//
// - latency: rows appear in the recorder's feed at random moments; each one's
//   time from becoming visible to the recorder's API to its arrival at a
//   subscriber. A row waits at most one interval for the next poll, so the
//   bound is the interval; on average it waits half of one.
// - catch-up: a fresh cursor with a backlog of 5,000 rows. A poll reads at
//   most 10 pages of 100 rows, so the backlog takes 5 polls: 4 intervals
//   between their starts and 5 times what a poll of 1,000 rows takes
//   (measured in the same run), however a poll that overruns its interval is
//   followed.
//
// Both ends of every time are taken in this process on the steady clock: the
// moment just before a row is appended to the feed the recorder serves, and
// the moment the subscriber's reader takes the message from libmosquitto.
//
//   latency_bench [--only=latency|catch-up]...   (also a comma list)
//
// Details go to stderr and one bench::report row per figure. Exit status 0
// when every figure chosen was measured, whether or not it met its target;
// 1 when one could not be measured; 2 on a bad argument.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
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
using bench::toMs;
using bench::wallMs;

constexpr const char* kCamera = "front";
constexpr const char* kDetectionsTopic = "brisqomvale/nvr/cameras/front/detections";

// The poll interval of both figures, as the sidecar is given it.
constexpr auto kInterval = 1s;
constexpr const char* kPollSetting = "POLL_SECONDS=1";

// Latency: at least 200 rows, so that the 99th percentile is not the maximum,
// with exponential gaps (arrivals at random, uniform against the poll's
// phase), each cut at kMaxGap; about 80 s in all.
constexpr int kLatencyRows = 250;
constexpr auto kMeanGap = 320ms;
constexpr auto kMaxGap = 2s;

// Catch-up: what one poll may read (pages of 100, at most 10 per poll) and the
// backlog, a whole number of such polls.
constexpr std::int64_t kRowsPerPoll = 1000;
constexpr int kBacklogPolls = 5;
constexpr std::int64_t kBacklogRows = kRowsPerPoll * kBacklogPolls;

// No wait below may hold a run up for longer than this.
constexpr auto kStepTimeout = 20s;
constexpr auto kExitTimeout = 10s;

using bench::make;

// ---------------------------------------------------------------------------
// The peers: a broker, a recorder that takes heartbeats and serves the
// camera's feed, and a subscriber to the detections topic whose reader notes
// when each detection arrives.

// Reads everything the subscriber receives on a thread of its own and keeps,
// per detection id, the moment it was taken from libmosquitto: the first time
// only, since QoS 1 may deliver a message twice.
class Arrivals {
 public:
  explicit Arrivals(support::Subscriber& sub)
      : reader_([this, &sub](std::stop_token stop) { read(stop, sub); }) {}

  // Waits until `n` distinct detections have arrived; false when `until`
  // passed first.
  bool waitFor(std::size_t n, Clock::time_point until) {
    std::unique_lock lock(mu_);
    return arrived_.wait_until(lock, until, [&] { return at_.size() >= n; });
  }

  // When the detection `id` arrived; nullopt when it did not.
  std::optional<Clock::time_point> at(std::int64_t id) const {
    std::lock_guard lock(mu_);
    const auto it = at_.find(id);
    if (it == at_.end()) return std::nullopt;
    return it->second;
  }
  // The ids in order of first arrival.
  std::vector<std::int64_t> order() const {
    std::lock_guard lock(mu_);
    return order_;
  }
  std::size_t repeats() const {
    std::lock_guard lock(mu_);
    return repeats_;
  }
  std::size_t unreadable() const {
    std::lock_guard lock(mu_);
    return unreadable_;
  }

 private:
  void read(const std::stop_token& stop, support::Subscriber& sub) {
    while (!stop.stop_requested()) {
      const auto message = sub.next(50ms);
      const auto now = Clock::now();
      if (!message) continue;
      const auto id = detectionId(message->payload);
      std::lock_guard lock(mu_);
      if (!id) {
        ++unreadable_;
      } else if (at_.emplace(*id, now).second) {
        order_.push_back(*id);
        arrived_.notify_all();
      } else {
        ++repeats_;
      }
    }
  }

  static std::optional<std::int64_t> detectionId(std::string_view payload) {
    constexpr std::string_view kKey = R"("detection_id":")";
    const auto at = payload.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    const char* begin = payload.data() + at + kKey.size();
    char* end = nullptr;
    const long long id = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '"') return std::nullopt;
    return id;
  }

  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::unordered_map<std::int64_t, Clock::time_point> at_;
  std::vector<std::int64_t> order_;
  std::size_t repeats_ = 0;
  std::size_t unreadable_ = 0;
  std::jthread reader_;  // last: starts once the rest is built, and is joined first
};

struct Peers {
  std::unique_ptr<support::Mosquitto> broker;
  std::unique_ptr<support::FakeRecorder> recorder;
  std::unique_ptr<support::DetectionFeed> feed;  // after the recorder, as it asks
  std::unique_ptr<support::Subscriber> subscriber;
  std::unique_ptr<Arrivals> arrivals;  // after the subscriber it reads
};

// Starts the peers; `backlog` rows are in the feed before the subscriber is.
base::Status startPeers(Peers& peers, std::int64_t backlog = 0, std::int64_t backlogFromMs = 0) {
  HAM_ASSIGN_OR_RETURN(peers.broker, make<support::Mosquitto>("start the broker"));
  HAM_ASSIGN_OR_RETURN(peers.recorder, make<support::FakeRecorder>("start the recorder"));
  peers.recorder->route("POST", kHeartbeatPath, support::Answer{.status = 204});
  peers.feed = std::make_unique<support::DetectionFeed>(*peers.recorder, kCamera);
  if (backlog > 0) peers.feed->addRange(1, backlog, backlogFromMs);
  HAM_ASSIGN_OR_RETURN(peers.subscriber, make<support::Subscriber>("subscribe to the detections",
                                                                   peers.broker->port(), kDetectionsTopic));
  peers.arrivals = std::make_unique<Arrivals>(*peers.subscriber);
  return {};
}

// ---------------------------------------------------------------------------
// The sidecar.

class Sidecar {
 public:
  // Starts the binary against `peers`, with a fresh state directory (so a
  // fresh cursor), polling every kInterval and looking back `lookback`.
  Sidecar(const Peers& peers, std::chrono::seconds lookback)
      : child_("the sidecar", HAM_BINARY, {}, environment(peers, state_, lookback)) {}

  bool ended() { return child_.ended(); }

  // Sends SIGTERM and expects a clean exit.
  base::Status stop() {
    HAM_RETURN_IF_ERROR(bench::stop(child_, kExitTimeout));
    return {};
  }

  // `what` with what the sidecar wrote to its log, for reports.
  base::Error withLog(const std::string& what) const { return child_.withLog(what); }

 private:
  static std::vector<std::string> environment(const Peers& peers, const support::TempDir& state,
                                              std::chrono::seconds lookback) {
    return {
        "NVR_BASE_URL=" + peers.recorder->baseUrl(),
        "MQTT_ADDR=" + peers.broker->addr(),
        std::string("CAMERA_ID=") + kCamera,
        "NVR_PLUGIN_STATE_DIR=" + state.path().string(),
        kPollSetting,
        "LOOKBACK_SECONDS=" + std::to_string(lookback.count()),
        bench::pathVariable(),
    };
  }

  support::TempDir state_{"ham-bench-state"};
  bench::Child child_;  // after the state it is given
};

base::Result<std::unique_ptr<Sidecar>> startSidecar(const Peers& peers, std::chrono::seconds lookback) {
  return make<Sidecar>("start the sidecar", peers, lookback);
}

// Waits until the feed has answered `n` requests while the sidecar runs.
base::Status waitForRequests(const Peers& peers, Sidecar& sidecar, std::size_t n) {
  const auto until = Clock::now() + kStepTimeout;
  while (peers.feed->requests() < n) {
    if (sidecar.ended()) return base::fail(sidecar.withLog("the sidecar ended early"));
    if (Clock::now() >= until) return base::fail(sidecar.withLog("the sidecar did not poll"));
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Figure 1: latency.

// The value at rank ceil(p * n) of `sorted` (nearest rank).
double percentile(const std::vector<double>& sorted, double p) {
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

base::Status measureLatency() {
  Peers peers;
  HAM_RETURN_IF_ERROR(startPeers(peers));
  HAM_ASSIGN_OR_RETURN(const auto sidecar, startSidecar(peers, 60s));
  // Two polls seen: the session is up and the ticker runs.
  HAM_RETURN_IF_ERROR(waitForRequests(peers, *sidecar, 2));

  const auto seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  std::exponential_distribution<double> gapMs(1.0 /
                                              std::chrono::duration<double, std::milli>(kMeanGap).count());
  std::fprintf(stderr, "latency: %d rows, gaps exponential with mean %lld ms cut at %lld ms, seed %u\n",
               kLatencyRows, static_cast<long long>(kMeanGap.count()),
               static_cast<long long>(std::chrono::milliseconds(kMaxGap).count()), seed);

  std::vector<Clock::time_point> visible;
  visible.reserve(kLatencyRows);
  std::int64_t timeMs = 0;
  for (int i = 1; i <= kLatencyRows; ++i) {
    const auto gap = std::min<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(gapMs(rng))),
        kMaxGap);
    std::this_thread::sleep_for(gap);
    if (sidecar->ended()) return base::fail(sidecar->withLog("the sidecar ended early"));
    // Row times never go back, even if the wall clock does.
    timeMs = std::max(timeMs, wallMs());
    // Taken before the append: no request can see the row earlier, so the
    // figure can only overstate the latency, by the moment the append may
    // wait for a request being answered.
    visible.push_back(Clock::now());
    peers.feed->add(support::FeedRow{.id = i, .timeMs = timeMs});
  }
  const bool all = peers.arrivals->waitFor(kLatencyRows, Clock::now() + kInterval + kStepTimeout);
  HAM_RETURN_IF_ERROR(sidecar->stop());
  if (!all) return base::fail("not every detection arrived");

  std::vector<double> latencies;
  for (int i = 1; i <= kLatencyRows; ++i) {
    const auto at = peers.arrivals->at(i);
    if (!at) return base::fail("detection " + std::to_string(i) + " did not arrive");
    latencies.push_back(toMs(*at - visible[static_cast<std::size_t>(i - 1)]));
  }
  std::sort(latencies.begin(), latencies.end());
  const double p50 = percentile(latencies, 0.50);
  const double p99 = percentile(latencies, 0.99);
  const double intervalMs = toMs(kInterval);
  const double mean = std::accumulate(latencies.begin(), latencies.end(), 0.0) / latencies.size();
  std::fprintf(stderr,
               "latency: min %.1f ms, p50 %.1f ms, mean %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms; %zu "
               "repeated deliveries, %zu unreadable messages, %zu detections requests\n",
               latencies.front(), p50, mean, percentile(latencies, 0.90), p99, latencies.back(),
               peers.arrivals->repeats(), peers.arrivals->unreadable(), peers.feed->requests());

  const double over = p99 - intervalMs;
  bench::report(
      {.figure = "detection latency at POLL_SECONDS=1: " + std::to_string(kLatencyRows) +
                 " rows at random moments, visible at the recorder to arrival at a subscriber",
       .ours = "p99 " + bench::fixed(p99, 1) + " ms, p50 " + bench::fixed(p50, 1) + " ms",
       .baseline = bench::fixed(intervalMs, 0) + " ms (the poll interval)",
       .result = "p99 " + std::string(over >= 0 ? "+" : "") + bench::fixed(over, 1) + " ms",
       .target = "p99 <= interval + 50 ms",
       .met = over <= 50,
       .spread = bench::fixed(latencies.front(), 1) + " .. " + bench::fixed(latencies.back(), 1) + " ms"});
  return {};
}

// ---------------------------------------------------------------------------
// Figure 2: catch-up.

base::Status measureCatchUp() {
  Peers peers;
  // Half an hour old, well inside the look-back of an hour.
  HAM_RETURN_IF_ERROR(startPeers(peers, kBacklogRows, wallMs() - 1'800'000));
  const auto start = Clock::now();
  HAM_ASSIGN_OR_RETURN(const auto sidecar, startSidecar(peers, 3600s));
  const bool all = peers.arrivals->waitFor(kBacklogRows, start + kStepTimeout + 10 * kInterval);
  // One more poll, to see that it finds nothing left.
  const std::size_t requests = peers.feed->requests();
  if (all) HAM_RETURN_IF_ERROR(waitForRequests(peers, *sidecar, requests + 1));
  HAM_RETURN_IF_ERROR(sidecar->stop());
  if (!all) return base::fail("not every detection of the backlog arrived");

  const std::vector<std::int64_t> order = peers.arrivals->order();
  if (!std::is_sorted(order.begin(), order.end())) return base::fail("the backlog arrived out of order");
  std::vector<Clock::time_point> at;  // at[id - 1]
  for (std::int64_t id = 1; id <= kBacklogRows; ++id) {
    const auto t = peers.arrivals->at(id);
    if (!t) return base::fail("detection " + std::to_string(id) + " did not arrive");
    at.push_back(*t);
  }
  // Each block of kRowsPerPoll ids is one poll: its first and last message,
  // and the gap from its first message to the next poll's.
  std::vector<double> spans;
  std::string detail;
  for (int poll = 0; poll < kBacklogPolls; ++poll) {
    const auto first = at[static_cast<std::size_t>(poll * kRowsPerPoll)];
    const auto last = at[static_cast<std::size_t>((poll + 1) * kRowsPerPoll - 1)];
    spans.push_back(toMs(last - first));
    detail += "poll " + std::to_string(poll + 1) + " " + bench::fixed(spans.back(), 1) + " ms";
    if (poll + 1 < kBacklogPolls) {
      const auto nextFirst = at[static_cast<std::size_t>((poll + 1) * kRowsPerPoll)];
      detail += ", next after " + bench::fixed(toMs(nextFirst - first), 1) + " ms; ";
    }
  }

  const double intervalMs = toMs(kInterval);
  const double catchUp = toMs(at.back() - at.front());
  const double pollRow = spans.front();
  const double bound = (kBacklogPolls - 1) * intervalMs + kBacklogPolls * pollRow;
  std::fprintf(stderr, "catch-up: %s\n", detail.c_str());
  std::fprintf(
      stderr,
      "catch-up: start to first detection %.1f ms, first to last %.1f ms; bound %d x %.0f ms + %d x %.1f ms "
      "= %.1f ms; %zu detections requests, %zu repeated deliveries\n",
      toMs(at.front() - start), catchUp, kBacklogPolls - 1, intervalMs, kBacklogPolls, pollRow, bound,
      peers.feed->requests(), peers.arrivals->repeats());

  const double ratio = catchUp / bound;
  bench::report(
      {.figure = "catch-up at POLL_SECONDS=1: a 5,000-row backlog, first detection to last at a subscriber",
       .ours = bench::fixed(catchUp, 1) + " ms",
       .baseline = bench::fixed(bound, 1) + " ms (4 intervals + 5 x " + bench::fixed(pollRow, 1) +
                   " ms, the first poll's 1,000 rows)",
       .result = bench::fixed(ratio, 2) + "x the bound",
       .target = "<= 1.10x",
       .met = ratio <= 1.10});
  return {};
}

// ---------------------------------------------------------------------------

// Neither figure is a pairing: each is one run against its bound.
constexpr bench::Figure kFigures[] = {
    {"latency", [](int) { return measureLatency(); }},
    {"catch-up", [](int) { return measureCatchUp(); }},
};

}  // namespace

int main(int argc, char** argv) {
  return bench::runFigures({.program = "latency_bench", .figures = {}}, kFigures, argc, argv);
}
