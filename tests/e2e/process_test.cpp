// The sidecar as a real child process: what it writes, and how it ends.
#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/sidecar.h"

namespace {

using namespace std::chrono_literals;
using e2e::readFile;
using e2e::Rig;
using e2e::StateDir;
using support::Process;
namespace fs = std::filesystem;

// Settings that pass the checks at start but lead nowhere: for the ways out
// that come before any peer is contacted.
std::vector<std::string> validEnv(const StateDir& state) {
  return {"NVR_BASE_URL=http://127.0.0.1:9", "MQTT_ADDR=127.0.0.1:1", "CAMERA_ID=driveway",
          "NVR_PLUGIN_STATE_DIR=" + state.path(), "TZ=UTC"};
}

TEST(Process, RejectedSettingsLogOneLineAndExitWithStatus2) {
  Process p(e2e::sidecarBinary(), {"NVR_BASE_URL=http://127.0.0.1:9", "CAMERA_ID=driveway",
                                   "NVR_PLUGIN_STATE_DIR=/tmp/x", "TZ=UTC"});
  const auto status = p.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exitedWith(2));
  const std::string err = p.standardError();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("time=")) << err;
  EXPECT_TRUE(err.ends_with(" level=ERROR msg=config err=\"MQTT_ADDR is required\"\n")) << err;
  EXPECT_EQ(p.standardOutput(), "");
}

// Settings that no session could use stop the start like missing ones: with
// a broker and a recorder that both answer, the process neither connects nor
// sends a heartbeat, and it says so before looking at the cursor file (here
// a broken one, which would stop it too).
TEST(Process, UnusableSettingsStopTheStartBeforeAnyPeerIsContacted) {
  const Rig rig;
  std::ofstream(rig.state.cursorPath(), std::ios::binary).flush();
  support::Subscriber everything(rig.broker.port(), "#");
  const std::pair<std::string, std::string> cases[] = {
      {"CAMERA_ID=front door",
       R"(CAMERA_ID is invalid: only ASCII letters, digits, \"-\", \"_\" and \".\" are allowed, with at least one letter or digit)"},
      {"CAMERA_ID=..",
       R"(CAMERA_ID is invalid: only ASCII letters, digits, \"-\", \"_\" and \".\" are allowed, with at least one letter or digit)"},
      {"TOPIC_PREFIX=//", R"(TOPIC_PREFIX: must be a non-empty MQTT topic without wildcards)"},
      {"TOPIC_PREFIX=site\x01nvr",
       R"(TOPIC_PREFIX: must not contain control characters or Unicode noncharacters)"},
      {"TOPIC_PREFIX=$SYS/nvr",
       R"(TOPIC_PREFIX: must not start with $, which marks the broker's own topics)"},
      {"TOPIC_PREFIX=" + std::string(70000, 'p'),
       R"(TOPIC_PREFIX is too long: the MQTT client id would be 70009 bytes, and MQTT carries at most 65535)"},
      {"NVR_API_TOKEN=tok\nen",
       R"(NVR_API_TOKEN: the token must not contain a line break (CR or LF) or NUL, which no HTTP header can carry)"},
      {"TOPIC_PREFIX=a//b", R"(TOPIC_PREFIX: must not contain empty topic levels)"},
      {"DISCOVERY_PREFIX=ha//x", R"(DISCOVERY_PREFIX: must not contain empty topic levels)"},
      {"MQTT_ADDR=127.0.0.1", R"(MQTT_ADDR: missing port in address)"},
      {"MQTT_PROTOCOL=v5", R"(MQTT_PROTOCOL must be auto, 3.1.1 or 5)"},
      {"NVR_BASE_URL=nvr.lan:8443", R"(NVR_BASE_URL: parse \"nvr.lan:8443\": Unsupported URL scheme)"},
  };
  for (const auto& [setting, want] : cases) {
    SCOPED_TRACE(setting);
    Process p(e2e::sidecarBinary(), rig.env({setting}));
    const auto status = p.wait(20s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(status->exitedWith(2)) << "signaled=" << status->signaled << " code=" << status->code;
    const std::string err = p.standardError();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with(" level=ERROR msg=config err=\"" + want + "\"\n")) << err;
  }
  EXPECT_EQ(everything.next(500ms), std::nullopt) << "something reached the broker";
  EXPECT_TRUE(rig.recorder.requests().empty());
  EXPECT_EQ(readFile(rig.state.cursorPath()), "");
}

// With a broker and a recorder that both answer, nothing can legitimately be
// logged: an early signal must not surface as a failed session or heartbeat.
TEST(Process, StopsQuietlyWithStatus0OnSigtermOrSigint) {
  for (const int sig : {SIGTERM, SIGINT}) {
    const Rig rig;
    Process p(e2e::sidecarBinary(), rig.env(), {"--ignored", "arguments"});
    ASSERT_TRUE(p.waitUntilHandlingSignals(20s)) << "the sidecar never took over SIGINT and SIGTERM";
    p.signal(sig);
    const auto status = p.wait(20s);
    ASSERT_TRUE(status.has_value()) << "still running after signal " << sig;
    EXPECT_TRUE(status->exitedWith(0))
        << "signal " << sig << ": signaled=" << status->signaled << " code=" << status->code;
    EXPECT_EQ(p.standardError(), "");
    EXPECT_EQ(p.standardOutput(), "");
  }
}

TEST(Process, ASecondSignalDoesNotCutTheShutdownShort) {
  const Rig rig;
  Process p(e2e::sidecarBinary(), rig.env());
  ASSERT_TRUE(p.waitUntilHandlingSignals(20s));
  p.signal(SIGTERM);
  p.signal(SIGTERM);
  p.signal(SIGINT);
  const auto status = p.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exitedWith(0)) << "signaled=" << status->signaled << " code=" << status->code;
  EXPECT_EQ(p.standardError(), "");
}

// A cursor file that is not one JSON value, or not a regular file at all:
// a FIFO without a writer must not hold the start, nor /dev/zero fill the
// memory. Each stops the start with one line that names the file to mend.
TEST(Process, UnusableCursorFileLogsOneLineAndExitsWithStatus2) {
  const std::pair<std::function<void(const std::string&)>, std::string> cases[] = {
      // Zero bytes: not one JSON value.
      {[](const std::string& path) { std::ofstream(path, std::ios::binary).flush(); },
       "decode cursor PATH: "},
      {[](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "read cursor PATH: read: is a FIFO, not a regular file\"\n"},
      {[](const std::string& path) { fs::create_symlink("/dev/zero", path); },
       "read cursor PATH: read: is a character device, not a regular file\"\n"},
      {[](const std::string& path) { fs::create_directory(path); },
       "read cursor PATH: read: is a directory\"\n"},
  };
  for (const auto& [make, want] : cases) {
    SCOPED_TRACE(want);
    const StateDir state;
    make(state.cursorPath());
    Process p(e2e::sidecarBinary(), validEnv(state));
    const auto status = p.wait(20s);
    ASSERT_TRUE(status.has_value()) << "still running with an unusable cursor file";
    EXPECT_TRUE(status->exitedWith(2)) << "signaled=" << status->signaled << " code=" << status->code;
    const std::string err = p.standardError();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with("time=")) << err;
    const std::string named = std::regex_replace(want, std::regex("PATH"), state.cursorPath());
    EXPECT_NE(err.find(" level=ERROR msg=\"load cursor\" err=\"" + named), std::string::npos) << err;
    EXPECT_EQ(p.standardOutput(), "");
  }
  // The broken file is left as it was.
  const StateDir state;
  std::ofstream(state.cursorPath(), std::ios::binary).flush();
  Process p(e2e::sidecarBinary(), validEnv(state));
  ASSERT_TRUE(p.wait(20s).has_value());
  EXPECT_EQ(readFile(state.cursorPath()), "") << "the broken file was touched";
}

// What a save cut short by a SIGKILL or a power cut left beside cursor.json
// is gone once the sidecar has started, and the stored position is used.
TEST(Process, TemporaryFilesOfAnInterruptedSaveAreRemovedAtStart) {
  const StateDir state;
  const std::string stored =
      R"({"binding":{"version":1,"resource":"detections","camera_id":"driveway","mode":"ingest"},)"
      R"("from_ms":1752730000000,"after_id":"42"})"
      "\n";
  std::ofstream(state.cursorPath(), std::ios::binary) << stored;
  const std::string dir = fs::path(state.cursorPath()).parent_path().string();
  std::ofstream(dir + "/.cursor-2779163018", std::ios::binary) << R"({"binding":{"vers)";
  std::ofstream(dir + "/.cursor-17", std::ios::binary).flush();
  std::ofstream(dir + "/notes.txt", std::ios::binary) << "kept";
  auto env = validEnv(state);
  env.push_back("LOG_LEVEL=info");
  Process p(e2e::sidecarBinary(), env);
  ASSERT_TRUE(p.waitUntilHandlingSignals(20s)) << p.standardError();
  ASSERT_TRUE(e2e::waitUntil([&] { return p.standardError().find("msg=started") != std::string::npos; }, 20s))
      << p.standardError();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cursor.json", "notes.txt"}));
  EXPECT_NE(p.standardError().find("cursor_ms=1752730000000 cursor_id=42"), std::string::npos)
      << p.standardError();
  ASSERT_TRUE(e2e::stopsCleanly(p, "the sidecar", 20s));
}

TEST(Process, LookbackBeforeTheEpochStopsTheStartWithStatus2) {
  // With or without a cursor file: the start point is refused before the
  // file's content is looked at.
  for (const bool withFile : {false, true}) {
    const StateDir state;
    const std::string stored =
        R"({"binding":{"version":1,"resource":"detections","camera_id":"driveway","mode":"ingest"},)"
        R"("from_ms":1752730000000,"after_id":"42"})"
        "\n";
    if (withFile) std::ofstream(state.cursorPath(), std::ios::binary) << stored;
    auto env = validEnv(state);
    env.push_back("LOOKBACK_SECONDS=3000000000");
    Process p(e2e::sidecarBinary(), env);
    const auto status = p.wait(20s);
    ASSERT_TRUE(status.has_value()) << "still running, file " << withFile;
    EXPECT_TRUE(status->exitedWith(2))
        << "file " << withFile << ": signaled=" << status->signaled << " code=" << status->code;
    const std::string err = p.standardError();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(
        err.ends_with(" level=ERROR msg=\"load cursor\" err=\"initial from_ms must be non-negative\"\n"))
        << err;
    EXPECT_EQ(p.standardOutput(), "");
    if (withFile) {
      EXPECT_EQ(readFile(state.cursorPath()), stored);
    }
  }
}

// --- The running sidecar with a real broker and the fake recorder.

using e2e::kDetectionsTopic;
using e2e::kDiscoveryTopic;
using e2e::kHeartbeatPath;
using e2e::kLatestTopic;
using e2e::kSessionWarning;
using e2e::kStatusTopic;
using e2e::waitUntil;
using IDs = std::vector<std::int64_t>;

std::size_t sessionWarnings(const Process& p) { return e2e::logLines(p, kSessionWarning).size(); }

// What a subscriber that comes now receives: the retained messages, by topic.
std::map<std::string, support::Message> retained(int port) {
  support::Subscriber late(port, "#");
  std::map<std::string, support::Message> out;
  for (auto& m : e2e::drain(late)) out[m.topic] = std::move(m);
  return out;
}

std::string retainedPayload(const std::map<std::string, support::Message>& kept, const std::string& topic) {
  const auto it = kept.find(topic);
  if (it == kept.end()) return "<nothing retained>";
  return it->second.retain ? it->second.payload : "<not flagged retained>";
}

TEST(Sidecar, HealthyRunAnnouncesDeliversSavesAndReportsThenStopsQuietly) {
  Rig rig;
  support::Subscriber live(rig.broker.port(), "#");
  // A frozen broker leaves the first connect unanswered, so the first
  // heartbeat surely goes out before any session is up.
  rig.broker.freeze();
  Process p(e2e::sidecarBinary(), rig.env({"CAMERA_NAME=Drive Way", "NVR_API_TOKEN=s3cret"}));
  const bool firstHeartbeat = rig.waitForHeartbeats(1, 20s);
  rig.broker.thaw();
  ASSERT_TRUE(firstHeartbeat) << p.standardError();
  EXPECT_EQ(rig.heartbeats()[0], e2e::kConnecting);

  const auto discovery = live.next(20s);
  ASSERT_TRUE(discovery.has_value()) << p.standardError();
  EXPECT_EQ(discovery->topic, kDiscoveryTopic);
  EXPECT_TRUE(discovery->payload.starts_with(
      R"({"name":"Detections","unique_id":"brisqomvale_nvr_driveway_detections",)"
      R"("state_topic":"brisqomvale/nvr/cameras/driveway/detections",)"
      R"("event_types":["person","vehicle","animal","motion","other"],)"
      R"("availability_topic":"brisqomvale/nvr/cameras/driveway/status","payload_available":"online",)"
      R"("payload_not_available":"offline","device":{"identifiers":["brisqomvale_nvr_driveway"],)"
      R"("name":"Drive Way","manufacturer":"Brisq Omvale","model":"NVR Camera"},)"
      R"("origin":{"name":"Brisq Omvale NVR","sw_version":"0.1.0","support_url":")"))
      << discovery->payload;
  const auto online = live.next(5s);
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ(online->topic, kStatusTopic);
  EXPECT_EQ(online->payload, "online");

  // Polls that find nothing leave the cursor file unwritten.
  ASSERT_TRUE(waitUntil([&] { return rig.feed.requests() >= 2; }, 10s));
  EXPECT_FALSE(fs::exists(rig.state.cursorPath()));

  const support::FeedRow truck{
      .id = 3, .timeMs = rig.rowTimeMs(3), .label = "Truck", .confidence = 0.87, .eventType = "vehicle"};
  rig.addRows(1, 2);
  rig.feed.add(truck);
  const std::vector<std::pair<support::FeedRow, std::string>> delivered{
      {{.id = 1, .timeMs = rig.rowTimeMs(1)}, "person"},
      {{.id = 2, .timeMs = rig.rowTimeMs(2)}, "person"},
      {truck, "vehicle"}};
  for (const auto& [row, eventType] : delivered) {
    for (const char* topic : {kDetectionsTopic, kLatestTopic}) {
      const auto m = live.next(10s);
      ASSERT_TRUE(m.has_value()) << "row " << row.id << " on " << topic << "\n" << p.standardError();
      EXPECT_EQ(m->topic, topic);
      EXPECT_EQ(m->payload, e2e::eventJson(row, eventType));
      EXPECT_EQ(m->qos, 1) << topic;
    }
  }
  const std::string cursor = e2e::cursorJson(rig.rowTimeMs(3), 3);
  EXPECT_TRUE(waitUntil([&] { return readFile(rig.state.cursorPath()) == cursor; }, 10s))
      << readFile(rig.state.cursorPath());
  struct stat info{};
  ASSERT_EQ(::stat(rig.state.cursorPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // A subscriber that comes later finds the announcement, the availability
  // and the latest detection kept, and none of the stream.
  const auto kept = retained(rig.broker.port());
  EXPECT_EQ(retainedPayload(kept, kDiscoveryTopic), discovery->payload);
  EXPECT_EQ(retainedPayload(kept, kStatusTopic), "online");
  EXPECT_EQ(retainedPayload(kept, kLatestTopic), e2e::eventJson(truck, "vehicle"));
  EXPECT_FALSE(kept.contains(kDetectionsTopic));
  EXPECT_EQ(kept.size(), 3u);

  ASSERT_TRUE(rig.waitForHeartbeats(2, 15s));
  EXPECT_EQ(rig.heartbeats()[1], e2e::kConnected);
  for (const auto& r : rig.recorder.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer s3cret") << r.method << " " << r.path;
    if (r.path == kHeartbeatPath) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }

  // Stopped while it waits for the next tick.
  ASSERT_TRUE(e2e::stopsCleanly(p));
  const auto offline = e2e::nextOn(live, kStatusTopic, 5s);
  ASSERT_TRUE(offline.has_value());
  EXPECT_EQ(offline->payload, "offline");
  EXPECT_EQ(retainedPayload(retained(rig.broker.port()), kStatusTopic), "offline");
  EXPECT_EQ(p.standardError(), "");
  EXPECT_EQ(p.standardOutput(), "");
}

TEST(Sidecar, ARestartResumesAfterTheLastSavedRow) {
  Rig rig;
  support::Subscriber live(rig.broker.port(), kDetectionsTopic);
  const auto runUntilSaved = [&](std::int64_t lastId) {
    Process p(e2e::sidecarBinary(), rig.env());
    const std::string cursor = e2e::cursorJson(rig.rowTimeMs(lastId), lastId);
    EXPECT_TRUE(waitUntil([&] { return readFile(rig.state.cursorPath()) == cursor; }, 20s))
        << readFile(rig.state.cursorPath()) << p.standardError();
    ASSERT_TRUE(e2e::stopsCleanly(p, "the sidecar", 20s));
    EXPECT_EQ(p.standardError(), "");
  };
  rig.addRows(1, 3);
  runUntilSaved(3);
  rig.addRows(4, 6);
  runUntilSaved(6);
  EXPECT_EQ(e2e::nextDetections(live, 6, 5s), (IDs{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(e2e::drain(live, 300ms).empty()) << "a row was delivered twice";
}

TEST(Sidecar, ASidecarThatDiesLeavesItsWillOffline) {
  Rig rig;
  support::Subscriber live(rig.broker.port(), kStatusTopic);
  Process p(e2e::sidecarBinary(), rig.env());
  const auto online = live.next(20s);
  ASSERT_TRUE(online.has_value()) << p.standardError();
  EXPECT_EQ(online->payload, "online");
  p.signal(SIGKILL);
  ASSERT_TRUE(p.wait(5s).has_value());
  // Only the broker can have said this: the process had no chance to.
  const auto will = live.next(10s);
  ASSERT_TRUE(will.has_value());
  EXPECT_EQ(will->payload, "offline");
  EXPECT_EQ(retainedPayload(retained(rig.broker.port()), kStatusTopic), "offline");
}

TEST(Sidecar, AQuietPollLongerThanTheBrokersKeepAliveLimitKeepsTheConnection) {
  // The broker drops a connection silent for one and a half keep-alives
  // (45 s) and publishes the will. A poll of ten slow pages whose rows the
  // label filter drops publishes nothing for longer than that: the
  // keep-alive, not the poll, must keep the camera available, and the next
  // detection go out on the same connection, without a word in the log.
  Rig rig(support::MosquittoOptions{.logPackets = true});
  rig.addRows(1, 1000);  // all "person"; the sidecar exports "car" only
  rig.feed.setDelay(5500ms);
  support::Subscriber live(rig.broker.port(), "brisqomvale/#");
  Process p(e2e::sidecarBinary(), rig.env({"LABELS=car", "POLL_SECONDS=5"}));
  const auto online = e2e::nextOn(live, kStatusTopic, 20s);
  ASSERT_TRUE(online.has_value()) << p.standardError();
  EXPECT_EQ(online->payload, "online");
  // The first poll reads all ten pages, 55 s in all, and saves the cursor
  // behind the last row.
  EXPECT_TRUE(waitUntil(
      [&] { return readFile(rig.state.cursorPath()) == e2e::cursorJson(rig.rowTimeMs(1000), 1000); }, 75s))
      << readFile(rig.state.cursorPath());
  for (const auto& m : e2e::drain(live, 100ms)) {
    EXPECT_EQ(m.topic, kStatusTopic);
    EXPECT_EQ(m.payload, "online") << "the camera went unavailable while the sidecar was well";
  }
  EXPECT_GE(e2e::countLines(rig.broker.log(), "Received PINGREQ from brisqomvale-nvr-driveway"), 2u)
      << rig.broker.log();
  EXPECT_EQ(e2e::countLines(rig.broker.log(), "disconnected"), 0u) << rig.broker.log();

  rig.feed.setDelay(0ms);
  rig.feed.add({.id = 1001, .timeMs = rig.rowTimeMs(1001), .label = "car", .eventType = "vehicle"});
  EXPECT_EQ(e2e::nextDetections(live, 1, 20s), (std::vector<std::int64_t>{1001}));
  EXPECT_EQ(p.standardError(), "");
  ASSERT_TRUE(e2e::stopsCleanly(p, "the sidecar", 8s));
  EXPECT_EQ(p.standardError(), "");
}

// Home Assistant announces its start with "online" on its status topic:
// during a catch-up of a thousand rows, the sidecar answers with the
// discovery record and "online" again, and every row still goes out once,
// in order.
TEST(Sidecar, HomeAssistantsBirthDuringACatchUpBringsTheAnnouncementAgainAndCostsNoRow) {
  Rig rig;
  rig.addRows(1, 1000);
  rig.feed.setDelay(400ms);
  support::Subscriber live(rig.broker.port(), "#");
  Process p(e2e::sidecarBinary(), rig.env());
  ASSERT_TRUE(e2e::nextOn(live, kDiscoveryTopic, 20s).has_value()) << p.standardError();
  ASSERT_TRUE(e2e::nextOn(live, kStatusTopic, 5s).has_value());
  ASSERT_TRUE(e2e::nextOn(live, kDetectionsTopic, 10s).has_value());
  support::publishOnce(rig.broker.port(), "homeassistant/status", "online");

  std::vector<std::int64_t> ids{1};
  std::size_t discoveries = 0;
  std::size_t onlines = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (ids.size() < 1000 || onlines == 0) {
    const auto m = live.next(1s);
    if (!m) {
      if (std::chrono::steady_clock::now() > until) break;
      continue;
    }
    if (m->topic == kDiscoveryTopic) ++discoveries;
    if (m->topic == kStatusTopic && m->payload == "online" && discoveries > 0) ++onlines;
    if (m->topic == kDetectionsTopic) {
      const std::string key = R"("detection_id":")";
      ids.push_back(std::stoll(m->payload.substr(m->payload.find(key) + key.size())));
    }
  }
  EXPECT_EQ(discoveries, 1u);
  EXPECT_EQ(onlines, 1u);
  ASSERT_EQ(ids.size(), 1000u);
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<std::int64_t>(i + 1));
  for (const auto& m : e2e::drain(live, 500ms)) {
    EXPECT_TRUE(m.topic == e2e::kLatestTopic || m.topic == "homeassistant/status")
        << m.topic << " " << m.payload;
  }
  EXPECT_EQ(p.standardError(), "");
}

TEST(Sidecar, WithoutACursorFileReadingStartsTheLookBackBeforeNow) {
  for (const int lookback : {0, 3600}) {
    SCOPED_TRACE(lookback);
    Rig rig;
    const auto nowMs = [] {
      using namespace std::chrono;
      return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    };
    const std::int64_t before = nowMs();
    Process p(e2e::sidecarBinary(), rig.env({"LOOKBACK_SECONDS=" + std::to_string(lookback)}));
    ASSERT_TRUE(waitUntil([&] { return rig.feed.requests() >= 1; }, 20s)) << p.standardError();
    const std::int64_t after = nowMs();
    std::optional<std::int64_t> from;
    for (const auto& r : rig.recorder.requests()) {
      if (r.method != "GET") continue;
      const auto at = r.query.find("from=");
      if (at != std::string::npos) from = std::stoll(r.query.substr(at + 5));
      break;
    }
    ASSERT_TRUE(from.has_value());
    EXPECT_GE(*from, before - lookback * 1000LL);
    EXPECT_LE(*from, after - lookback * 1000LL);
    ASSERT_TRUE(e2e::stopsCleanly(p));
    EXPECT_EQ(p.standardError(), "");
  }
}

TEST(Sidecar, SigtermDuringTheRetryPauseEndsItAtOnce) {
  Rig rig;
  rig.broker.kill();
  Process p(e2e::sidecarBinary(), rig.env());
  ASSERT_TRUE(waitUntil([&] { return sessionWarnings(p) >= 1; }, 20s)) << p.standardError();
  ASSERT_TRUE(e2e::stopsCleanly(p, "the sidecar in its retry pause"));
  const auto lines = e2e::lines(p.standardError());
  ASSERT_EQ(lines.size(), 1u) << p.standardError();
  EXPECT_NE(lines[0].find(kSessionWarning), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("connection refused"), std::string::npos) << lines[0];
}

TEST(Sidecar, SigtermWhileAHeartbeatHangsEndsItAtOnce) {
  Rig rig;
  rig.recorder.route("POST", kHeartbeatPath, support::Answer{.hang = true});
  support::Subscriber live(rig.broker.port(), "#");
  Process p(e2e::sidecarBinary(), rig.env());
  ASSERT_TRUE(rig.waitForHeartbeats(1, 20s));
  // Delivery goes on beside the hanging heartbeat.
  rig.addRows(1, 1);
  EXPECT_EQ(e2e::nextDetections(live, 1), IDs{1}) << p.standardError();

  ASSERT_TRUE(e2e::stopsCleanly(p));
  EXPECT_EQ(retainedPayload(retained(rig.broker.port()), kStatusTopic), "offline");
  EXPECT_EQ(p.standardError(), "");
}

// The broker is away at start, comes back, is killed while the sidecar is
// connected and comes back again: the sidecar keeps trying every 5 s, says
// so in its heartbeats, and every detection arrives once it can.
TEST(Sidecar, ABrokerThatIsDownAtStartOrDiesMidRunCostsNoDetection) {
  Rig rig;
  rig.broker.kill();
  rig.addRows(1, 3);
  Process p(e2e::sidecarBinary(), rig.env());

  ASSERT_TRUE(waitUntil([&] { return sessionWarnings(p) >= 1; }, 20s)) << p.standardError();
  const auto firstWarning = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return sessionWarnings(p) >= 2; }, 15s)) << p.standardError();
  const auto gap = std::chrono::steady_clock::now() - firstWarning;
  EXPECT_GE(gap, 4500ms);
  EXPECT_LT(gap, 8s);
  for (const auto& line : e2e::logLines(p, kSessionWarning)) {
    EXPECT_NE(line.find("connect: connection refused"), std::string::npos) << line;
  }
  // The second heartbeat is due with the second warning, on either side of it.
  ASSERT_TRUE(rig.waitForHeartbeats(2, 3s));
  const auto whileDown = rig.heartbeats();
  for (const auto& body : whileDown) {
    EXPECT_TRUE(body == e2e::kConnecting || body == e2e::kReconnecting) << body;
  }
  EXPECT_EQ(whileDown.back(), e2e::kReconnecting);

  // Back within the 5 s pause that the last warning began.
  rig.broker.start();
  auto live = std::make_unique<support::Subscriber>(rig.broker.port(), "#");
  EXPECT_EQ(e2e::nextDetections(*live, 3), (IDs{1, 2, 3})) << p.standardError();
  ASSERT_TRUE(waitUntil(
      [&] { return readFile(rig.state.cursorPath()) == e2e::cursorJson(rig.rowTimeMs(3), 3); }, 10s));

  // Killed while connected: the sidecar, reading its connection between
  // publishes, notices at once (or, should a publish come first, there).
  live.reset();
  rig.broker.kill();
  const std::size_t heartbeatsBeforeKill = rig.heartbeats().size();
  rig.addRows(4, 6);
  ASSERT_TRUE(waitUntil([&] { return sessionWarnings(p) >= 3; }, 15s)) << p.standardError();
  const std::string lost = e2e::logLines(p, kSessionWarning).back();
  EXPECT_TRUE(lost.ends_with("err=\"mqtt read: EOF\"") ||
              lost.find("publish detection: ") != std::string::npos)
      << p.standardError();
  rig.broker.start();
  live = std::make_unique<support::Subscriber>(rig.broker.port(), "#");
  // Rows 1 to 3 were saved and do not come again; a row published to the
  // dead broker, its cursor never saved, would.
  EXPECT_EQ(e2e::nextDetections(*live, 3), (IDs{4, 5, 6})) << p.standardError();
  EXPECT_TRUE(waitUntil(
      [&] { return readFile(rig.state.cursorPath()) == e2e::cursorJson(rig.rowTimeMs(6), 6); }, 10s));
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto all = rig.heartbeats();
        return std::find(all.begin() + static_cast<std::ptrdiff_t>(heartbeatsBeforeKill), all.end(),
                         e2e::kReconnecting) != all.end();
      },
      10s))
      << "no heartbeat reported the lost broker";

  ASSERT_TRUE(e2e::stopsCleanly(p));
  EXPECT_EQ(e2e::lines(p.standardError()).size(), 3u) << p.standardError();
  EXPECT_EQ(sessionWarnings(p), 3u) << p.standardError();
}

TEST(Sidecar, ACursorThatCannotBeSavedCostsNoRepeatAndCatchesUp) {
  Rig rig;
  support::Subscriber live(rig.broker.port(), "#");
  Process p(e2e::sidecarBinary(), rig.env());
  const auto online = e2e::nextOn(live, kStatusTopic, 20s);
  ASSERT_TRUE(online.has_value()) << p.standardError();
  EXPECT_EQ(online->payload, "online");

  // A directory where the file belongs: the rename that replaces it fails.
  // The session goes on, each row goes out once, the camera stays available.
  fs::create_directory(rig.state.cursorPath());
  rig.addRows(1, 2);
  EXPECT_EQ(e2e::nextDetections(live, 2), (IDs{1, 2}));
  ASSERT_TRUE(waitUntil([&] { return !e2e::logLines(p, " level=ERROR ").empty(); }, 10s))
      << p.standardError();
  EXPECT_NE(p.standardError().find(" level=ERROR msg=\"save cursor\" err=\"replace cursor " +
                                   rig.state.cursorPath() + ": "),
            std::string::npos)
      << p.standardError();
  rig.addRows(3, 3);
  EXPECT_EQ(e2e::nextDetections(live, 1), (IDs{3}));
  for (const auto& m : e2e::drain(live, 3s)) {
    EXPECT_NE(m.topic, kStatusTopic) << m.payload;
    EXPECT_NE(m.topic, kDetectionsTopic) << m.payload;
  }

  // Cleared: the next poll saves the position, with no row sent again.
  fs::remove(rig.state.cursorPath());
  EXPECT_TRUE(waitUntil(
      [&] { return readFile(rig.state.cursorPath()) == e2e::cursorJson(rig.rowTimeMs(3), 3); }, 3s));
  EXPECT_TRUE(e2e::drain(live, 1500ms).empty());

  ASSERT_TRUE(e2e::stopsCleanly(p));
  // The one ERROR, however many polls met the fault; no session ended.
  EXPECT_EQ(e2e::lines(p.standardError()).size(), 1u) << p.standardError();
}

}  // namespace
