// A return after a week's stop, with and without MAX_DETECTION_AGE_SECONDS:
// the real sidecar, a real mosquitto and a fake recorder holding a week of
// rows, one a minute (10,080), the last a minute old, and a cursor file a
// week old. For each limit (0, the default, and 3600) it counts what reaches
// the detections topic and the latest-detection topic, times the catch-up
// from the start to the cursor file at the last row, and shows the log the
// sidecar wrote at LOG_LEVEL=info. A measurement run by hand, not by scripts/bench:
//
//   replay_week
//
// Exit status 0 when both runs caught up, 1 otherwise.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/detection_feed.h"
#include "support/fake_recorder.h"
#include "support/files.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::wallMs;

constexpr const char* kCamera = "driveway";
constexpr const char* kDetectionsTopic = "brisqomvale/nvr/cameras/driveway/detections";
constexpr const char* kLatestTopic = "brisqomvale/nvr/cameras/driveway/latest_detection";
constexpr std::int64_t kRows = 7 * 24 * 60;
constexpr std::int64_t kMinuteMs = 60'000;

std::size_t count(support::Subscriber& sub) {
  std::size_t n = 0;
  while (sub.next(1s)) ++n;
  return n;
}

bool replay(const char* limit) {
  support::Mosquitto broker;
  support::FakeRecorder recorder;
  recorder.route("POST", bench::kHeartbeatPath, support::Answer{.status = 204});
  support::DetectionFeed feed(recorder, kCamera);
  support::TempDir state("ham-replay-week");

  // Row k is (kRows - k + 1) minutes old: row 1 a week, row kRows a minute.
  const std::int64_t now = wallMs();
  for (std::int64_t id = 1; id <= kRows; ++id) {
    feed.add(support::FeedRow{.id = id, .timeMs = now - (kRows - id + 1) * kMinuteMs});
  }
  const std::int64_t lastMs = now - kMinuteMs;
  // Stopped a week ago, before row 1.
  std::ofstream(state.path() / "cursor.json", std::ios::binary)
      << R"({"binding":{"version":1,"resource":"detections","camera_id":"driveway","mode":"ingest"},"from_ms":)"
      << now - (kRows + 1) * kMinuteMs << "}\n";
  const std::string end =
      R"({"binding":{"version":1,"resource":"detections","camera_id":"driveway","mode":"ingest"},"from_ms":)" +
      std::to_string(lastMs) + R"(,"after_id":")" + std::to_string(kRows) + "\"}\n";

  support::Subscriber events(broker.port(), kDetectionsTopic);
  support::Subscriber copies(broker.port(), kLatestTopic);
  const auto start = Clock::now();
  support::Process sidecar(
      HAM_BINARY, {"NVR_BASE_URL=" + recorder.baseUrl(), "MQTT_ADDR=" + broker.addr(),
                   std::string("CAMERA_ID=") + kCamera, "NVR_PLUGIN_STATE_DIR=" + state.path().string(),
                   std::string("MAX_DETECTION_AGE_SECONDS=") + limit, "LOG_LEVEL=info", "TZ=UTC"});
  bool caughtUp = false;
  while (Clock::now() - start < 180s) {
    if (support::readFile(state.path() / "cursor.json") == end) {
      caughtUp = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::size_t onDetections = count(events);
  const std::size_t onLatest = count(copies);
  sidecar.signal(SIGTERM);
  (void)sidecar.wait(20s);

  std::printf("MAX_DETECTION_AGE_SECONDS=%s: %lld rows, the last a minute old; ", limit,
              static_cast<long long>(kRows));
  if (caughtUp) {
    std::printf("cursor at the last row after %.2f s (POLL_SECONDS=5), ", seconds);
  } else {
    std::printf("cursor NOT at the last row after %.2f s, ", seconds);
  }
  std::printf("%zu detections requests; %zu messages on the detections topic, %zu on latest_detection\n",
              feed.requests(), onDetections, onLatest);
  std::printf("log:\n%s\n", sidecar.standardError().c_str());
  return caughtUp;
}

}  // namespace

int main() {
  try {
    bool ok = true;
    for (const char* limit : {"0", "3600"}) ok = replay(limit) && ok;
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "replay_week: %s\n", e.what());
    return 1;
  }
}
