// Faults around the sidecar that must not reach Home Assistant as wrong
// output: a state directory that cannot be written must cost no repeat and
// no blink of availability, and a recorder that fails must leave the camera
// unavailable once, not flapping with every reconnect. A fault that a
// setting mends is named in the health text with that setting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sidecar.h"
#include "support/script_broker.h"

namespace {

using namespace std::chrono_literals;
using e2e::Rig;
using support::Process;
using IDs = std::vector<std::int64_t>;

// A small tmpfs mounted on a directory of its own for the length of a test:
// a state directory that can be filled up or remounted read-only. Mounting
// needs root; where it is refused, mounted() is false and error() says why.
class Tmpfs {
 public:
  explicit Tmpfs(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kOptions) != 0) {
      error_ = std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return dir_; }

  // Takes every free block, as a disk full of logs would.
  bool fill() const {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::array<char, 4096> block{};
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }
  bool empty() const { return ::unlink(filler().c_str()) == 0; }
  // Read-only, as a file system is remounted after an error, and back.
  bool setReadOnly(bool readOnly) const {
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, kOptions) == 0;
  }

 private:
  static constexpr const char* kOptions = "size=16k,mode=0700";
  std::string filler() const { return dir_ + "/filler"; }

  std::string dir_;
  std::string error_;
  bool mounted_ = false;
};

// The id a detection message carries.
std::string detectionId(const std::string& payload) {
  const std::string key = R"("detection_id":")";
  const auto at = payload.find(key) + key.size();
  return payload.substr(at, payload.find('"', at) - at);
}

// Every message the test's subscriber has seen, with what it tells.
struct Seen {
  std::vector<support::Message> all;

  void take(support::Subscriber& sub, std::chrono::milliseconds idle) {
    for (auto& m : e2e::drain(sub, idle)) all.push_back(std::move(m));
  }
  IDs detections() const {
    IDs ids;
    for (const auto& m : all) {
      if (m.topic == e2e::kDetectionsTopic) ids.push_back(std::stoll(detectionId(m.payload)));
    }
    return ids;
  }
  // What Home Assistant makes of it: each change of the camera's
  // availability (a repeated "offline" changes nothing), and "detection N"
  // for each detection, in order of arrival.
  std::vector<std::string> availabilityAndDetections() const {
    std::vector<std::string> out;
    std::string availability;
    for (const auto& m : all) {
      if (m.topic == e2e::kStatusTopic && m.payload != availability) out.push_back(availability = m.payload);
      if (m.topic == e2e::kDetectionsTopic) out.push_back("detection " + detectionId(m.payload));
    }
    return out;
  }
  std::size_t count(const std::string& topic) const {
    std::size_t n = 0;
    for (const auto& m : all) n += m.topic == topic ? 1 : 0;
    return n;
  }
};

// While the state directory cannot be written, every detection still goes
// out exactly once and the camera stays available; one ERROR says so, and
// the heartbeat's health text. Writable again, the file catches up within two
// polls. A sidecar killed while the file lags publishes, after its restart,
// what it had published since the file last caught up: once more, no more.
TEST(Faults, AStateDirectoryThatCannotBeWrittenRepeatsNothing) {
  struct Case {
    const char* name;
    bool readOnly;
  };
  for (const Case c : {Case{"full", false}, Case{"remounted read-only", true}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const Tmpfs state(rig.state.path() + "/mounted");
    if (!state.mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the state directory: " << state.error();
    const auto fail = [&] { return c.readOnly ? state.setReadOnly(true) : state.fill(); };
    const auto mend = [&] { return c.readOnly ? state.setReadOnly(false) : state.empty(); };
    const std::string cursorPath = state.path() + "/cursor.json";
    const auto fileHolds = [&](std::int64_t id) {
      return e2e::readFile(cursorPath) == e2e::cursorJson(rig.rowTimeMs(id), id);
    };
    const auto env = rig.env({"NVR_PLUGIN_STATE_DIR=" + state.path(), "LOG_LEVEL=info"});
    support::Subscriber live(rig.broker.port(), "brisqomvale/#");
    Seen seen;

    rig.addRows(1, 3);
    auto sidecar = std::make_unique<Process>(e2e::sidecarBinary(), env);
    ASSERT_TRUE(e2e::waitUntil([&] { return fileHolds(3); }, 20s)) << sidecar->standardError();
    ASSERT_TRUE(fail());
    // Rows over several polls while the fault lasts.
    rig.addRows(4, 5);
    std::this_thread::sleep_for(1500ms);
    rig.addRows(6, 6);
    const std::size_t polled = rig.feed.requests();
    EXPECT_TRUE(e2e::waitUntil([&] { return rig.feed.requests() >= polled + 3; }, 10s));
    seen.take(live, 1500ms);
    EXPECT_EQ(seen.detections(), (IDs{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(seen.availabilityAndDetections().front(), "online");
    EXPECT_EQ(seen.count(e2e::kStatusTopic), 1u) << "the camera's availability changed while it was well";
    EXPECT_TRUE(fileHolds(3));
    const std::string log = sidecar->standardError();
    EXPECT_EQ(e2e::countLines(log, " level=ERROR "), 1u) << log;
    EXPECT_EQ(e2e::countLines(log, " level=ERROR msg=\"save cursor\" err="), 1u) << log;
    EXPECT_EQ(e2e::countLines(log, " level=WARN "), 0u) << log;
    ASSERT_TRUE(e2e::waitUntil(
        [&] {
          const auto beats = rig.heartbeats();
          return !beats.empty() && beats.back() ==
                                       R"({"ready":true,"health":"Home Assistant MQTT connected; )"
                                       R"(reading position not saved: cursor.json cannot be written"})";
        },
        8s));

    // Writable again: the next polls save the position, rows or not.
    ASSERT_TRUE(mend());
    EXPECT_TRUE(e2e::waitUntil([&] { return fileHolds(6); }, 2500ms)) << e2e::readFile(cursorPath);
    EXPECT_TRUE(e2e::waitUntil(
        [&] {
          return e2e::countLines(sidecar->standardError(),
                                 " level=INFO msg=\"cursor saved again\" lagged_ms=") == 1;
        },
        2s))
        << sidecar->standardError();
    EXPECT_TRUE(e2e::waitUntil([&] { return rig.heartbeats().back() == e2e::kConnected; }, 8s));

    // Killed while the file lags: the restart publishes the unsaved rows again.
    ASSERT_TRUE(fail());
    rig.addRows(7, 8);
    EXPECT_EQ(e2e::nextDetections(live, 2), (IDs{7, 8}));
    sidecar->signal(SIGKILL);
    ASSERT_TRUE(sidecar->wait(5s).has_value());
    ASSERT_TRUE(mend());
    EXPECT_TRUE(fileHolds(6));
    sidecar = std::make_unique<Process>(e2e::sidecarBinary(), env);
    EXPECT_EQ(e2e::nextDetections(live, 2), (IDs{7, 8}));
    EXPECT_TRUE(e2e::waitUntil([&] { return fileHolds(8); }, 5s));
    EXPECT_TRUE(e2e::nextDetections(live, 1, 2500ms).empty()) << "a row came a third time";
    EXPECT_TRUE(e2e::stopsCleanly(*sidecar, "the sidecar", 10s));
  }
}

// A recorder that fails for a while: the camera goes unavailable once, stays
// so through every session that meets the failure (Home Assistant's births
// included), and comes back once, before the first detection, when the
// recorder answers again.
TEST(Faults, ACameraIsUnavailableOnceWhileItsRecorderFails) {
  Rig rig;
  support::Subscriber live(rig.broker.port(), "#");
  Seen seen;
  rig.addRows(1, 2);
  Process sidecar(e2e::sidecarBinary(), rig.env());
  ASSERT_EQ(e2e::nextDetections(live, 2, 20s), (IDs{1, 2})) << sidecar.standardError();

  rig.feed.setStatus(503);
  // Three sessions' worth of failures, with Home Assistant starting meanwhile.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(1s);
    support::publishOnce(rig.broker.port(), "homeassistant/status", "online");
  }
  rig.addRows(3, 3);
  seen.take(live, 100ms);
  rig.feed.setStatus(200);
  EXPECT_GE(e2e::countLines(sidecar.standardError(), e2e::kSessionWarning), 2u) << sidecar.standardError();
  ASSERT_TRUE(e2e::waitUntil(
      [&] {
        seen.take(live, 100ms);
        return !seen.detections().empty();
      },
      15s));
  seen.take(live, 1500ms);
  EXPECT_EQ(seen.availabilityAndDetections(), (std::vector<std::string>{"offline", "online", "detection 3"}));
  // Each session still announced the camera.
  EXPECT_GE(seen.count(e2e::kDiscoveryTopic), 3u);
}

// A fault whose fix is in the settings is named in the health text the
// recorder shows while it lasts: a broker that does not speak the pinned
// MQTT 5 (it answers a CONNECT of level 5 with a 3.1.1 CONNACK of code 1, as
// Aedes does), and a recorder that refuses the token for the detections.
TEST(Faults, TheHealthTextNamesTheFixOfASetting) {
  struct Case {
    const char* name;
    bool brokerWithout5;
    std::string fix;
  };
  const Case cases[] = {
      {"a broker without MQTT 5, 5 pinned", true,
       "; the broker does not speak MQTT 5 (set MQTT_PROTOCOL=auto or 3.1.1)"},
      {"a recorder that refuses the token", false,
       "; the recorder refused the token (check NVR_API_TOKEN or NVR_API_TOKEN_FILE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    support::ScriptBroker without5([](support::BrokerPeer& peer) {
      if (!peer.readPacket()) return;
      peer.write({0x20, 0x02, 0x00, 0x01});
      peer.close();
    });
    std::vector<std::string> env;
    if (c.brokerWithout5) {
      env = {"MQTT_ADDR=" + without5.addr(), "MQTT_PROTOCOL=5"};
    } else {
      rig.feed.setStatus(401);
    }
    Process sidecar(e2e::sidecarBinary(), rig.env(env));
    const std::string named =
        R"({"ready":false,"health":"Home Assistant MQTT unavailable; reconnecting)" + c.fix + "\"}";
    EXPECT_TRUE(e2e::waitUntil(
        [&] {
          const auto beats = rig.heartbeats();
          return !beats.empty() && beats.back() == named;
        },
        15s))
        << sidecar.standardError();
    ASSERT_TRUE(e2e::stopsCleanly(sidecar));
  }
}

}  // namespace
