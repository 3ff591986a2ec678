// What the tests of the real sidecar binary share: a fresh state directory, the
// peers the sidecar talks to (a real mosquitto broker and a fake recorder that
// serves one camera's detection feed and takes heartbeats), the environment
// that points the sidecar at them, and bounded waits on what it writes and
// what the peers see.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/detection_feed.h"
#include "support/fake_recorder.h"
#include "support/files.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The sidecar binary the tests start: the one this build made, or the one
// HAM_SIDECAR names (the installed package's, when scripts/check-package runs
// the tests against it).
inline std::string sidecarBinary() {
  const char* other = ::getenv("HAM_SIDECAR");
  return other != nullptr && *other != '\0' ? other : HAM_BINARY;
}

inline constexpr const char* kCamera = "driveway";
inline constexpr const char* kStatusTopic = "brisqomvale/nvr/cameras/driveway/status";
inline constexpr const char* kDetectionsTopic = "brisqomvale/nvr/cameras/driveway/detections";
inline constexpr const char* kLatestTopic = "brisqomvale/nvr/cameras/driveway/latest_detection";
inline constexpr const char* kDiscoveryTopic =
    "homeassistant/event/brisqomvale_nvr_driveway_detections/config";
inline constexpr const char* kHeartbeatPath = "/api/plugin/heartbeat";

inline constexpr const char* kConnecting = R"({"ready":false,"health":"connecting to Home Assistant MQTT"})";
inline constexpr const char* kConnected = R"({"ready":true,"health":"Home Assistant MQTT connected"})";
inline constexpr const char* kReconnecting =
    R"({"ready":false,"health":"Home Assistant MQTT unavailable; reconnecting"})";

// A fresh state directory per run, so that no cursor file of an earlier run
// changes how the sidecar starts.
class StateDir {
 public:
  std::string path() const { return dir_.path().string(); }
  std::string cursorPath() const { return (dir_.path() / "cursor.json").string(); }

 private:
  support::TempDir dir_{"ham-e2e-state"};
};

using support::readFile;

using support::waitUntil;

// Stops `p` as the recorder stops a sidecar, with SIGTERM, and checks that
// it ends within `timeout` with exit status 0. `who` names the process in the
// failure, for a test that runs several; the failure ends with its standard
// error. Use it as ASSERT_TRUE(stopsCleanly(p)), or EXPECT_TRUE where the
// test goes on to stop others.
[[nodiscard]] inline ::testing::AssertionResult stopsCleanly(support::Process& p,
                                                             std::string_view who = "the sidecar",
                                                             std::chrono::milliseconds timeout = 4s) {
  p.signal(SIGTERM);
  const auto status = p.wait(timeout);
  std::ostringstream waited;
  if (timeout % 1s == 0ms) {
    waited << std::chrono::duration_cast<std::chrono::seconds>(timeout).count() << " s";
  } else {
    waited << timeout.count() << " ms";
  }
  if (!status) {
    return ::testing::AssertionFailure() << who << " still running " << waited.str() << " after SIGTERM\n"
                                         << p.standardError();
  }
  if (!status->exitedWith(0)) {
    return ::testing::AssertionFailure()
           << who << " stopped by SIGTERM ended with " << (status->signaled ? "signal " : "exit status ")
           << status->code << ", not exit status 0\n"
           << p.standardError();
  }
  return ::testing::AssertionSuccess();
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The log lines whose text holds `part`.
inline std::vector<std::string> logLines(const support::Process& p, const std::string& part) {
  std::vector<std::string> out;
  for (auto& line : lines(p.standardError())) {
    if (line.find(part) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

// How many lines of `text` hold `part`.
inline std::size_t countLines(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (const auto& line : lines(text)) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

inline constexpr const char* kSessionWarning = " level=WARN msg=\"broker session\" err=";

// Milliseconds since the Unix epoch, ten minutes ago: rows of this time lie
// inside the look-back the rig configures.
inline std::int64_t recentMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() - 600'000;
}

// The event the sidecar publishes for `row` of the rig's camera, with the
// event type it derives from the row's label.
inline std::string eventJson(const support::FeedRow& row, const std::string& eventType) {
  const std::string id = std::to_string(row.id);
  std::ostringstream out;
  out << R"({"event_type":")" << eventType << R"(","delivery_id":")" << kCamera << ":detection:" << id
      << R"(","camera_id":")" << kCamera << R"(","detection_id":")" << id << R"(","time_ms":)" << row.timeMs
      << R"(,"playback_ms":)" << row.timeMs - 5000 << R"(,"label":")" << row.label << R"(","confidence":)"
      << row.confidence << R"(,"source":")" << row.source << R"("})";
  return out.str();
}

inline std::string cursorJson(std::int64_t fromMs, std::int64_t afterId) {
  return R"({"binding":{"version":1,"resource":"detections","camera_id":")" + std::string(kCamera) +
         R"(","mode":"ingest"},"from_ms":)" + std::to_string(fromMs) + R"(,"after_id":")" +
         std::to_string(afterId) + "\"}\n";
}

// Everything `sub` receives until nothing more comes for `idle`.
inline std::vector<support::Message> drain(support::Subscriber& sub, std::chrono::milliseconds idle = 500ms) {
  std::vector<support::Message> out;
  while (auto m = sub.next(idle)) out.push_back(std::move(*m));
  return out;
}

// The next message `sub` receives on `topic`, skipping others; nullopt after
// `timeout`.
inline std::optional<support::Message> nextOn(support::Subscriber& sub, const std::string& topic,
                                              std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto m = sub.next(left);
    if (!m || m->topic == topic) return m;
  }
}

// The detection ids of the next `n` messages on the detections topic, in
// order of arrival; fewer when they do not come within `timeout`.
inline std::vector<std::int64_t> nextDetections(support::Subscriber& sub, std::size_t n,
                                                std::chrono::milliseconds timeout = 15s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::vector<std::int64_t> ids;
  while (ids.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const auto m = nextOn(sub, kDetectionsTopic, std::max(left, 1ms));
    if (!m) break;
    const std::string key = R"("detection_id":")";
    const auto at = m->payload.find(key);
    ids.push_back(at == std::string::npos ? -1 : std::stoll(m->payload.substr(at + key.size())));
  }
  return ids;
}

// `env` with the sanitizer options of this process added (a sanitizer build
// of the sidecar reads its options, suppressions included, from the
// environment it is given), then `extra`, where an entry replaces any earlier
// one of the same name.
inline std::vector<std::string> withSettings(std::vector<std::string> env,
                                             const std::vector<std::string>& extra) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (const auto& entry : extra) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

// The peers of one sidecar: a broker, a recorder whose heartbeat route answers
// 204, the camera's detection feed on it, and a state directory.
struct Rig {
  explicit Rig(support::MosquittoOptions options = {}) : broker(std::move(options)) {
    recorder.route("POST", kHeartbeatPath, support::Answer{.status = 204});
  }

  support::Mosquitto broker;
  support::FakeRecorder recorder;
  support::DetectionFeed feed{recorder, kCamera};
  StateDir state;

  // The sidecar's environment: polls every second, a look-back of an hour,
  // local time UTC, then `extra` (a later entry of the same name wins).
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> out{"NVR_BASE_URL=" + recorder.baseUrl(),
                                 "MQTT_ADDR=" + broker.addr(),
                                 std::string("CAMERA_ID=") + kCamera,
                                 "NVR_PLUGIN_STATE_DIR=" + state.path(),
                                 "POLL_SECONDS=1",
                                 "LOOKBACK_SECONDS=3600",
                                 "TZ=UTC"};
    return withSettings(std::move(out), extra);
  }

  // The bodies of the heartbeats received so far, in order.
  std::vector<std::string> heartbeats() const {
    std::vector<std::string> out;
    for (const auto& r : recorder.requests()) {
      if (r.method == "POST" && r.path == kHeartbeatPath) out.push_back(r.body);
    }
    return out;
  }

  bool waitForHeartbeats(std::size_t n, std::chrono::milliseconds timeout = 15s) const {
    return waitUntil([&] { return heartbeats().size() >= n; }, timeout);
  }

  // Appends the rows with ids first..last, one millisecond apart, recent
  // enough to lie inside the look-back.
  void addRows(std::int64_t first, std::int64_t last) { feed.addRange(first, last, rowTimeMs(first)); }
  // The time addRows gives the row with `id`.
  std::int64_t rowTimeMs(std::int64_t id) const { return baseTimeMs + id; }

  std::int64_t baseTimeMs = recentMs();
};

}  // namespace e2e
