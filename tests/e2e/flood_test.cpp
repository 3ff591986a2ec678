// The sidecar against a broker that sends without pause, from its CONNACK
// on: QoS 0 messages on a topic the sidecar never subscribed to, or
// PINGRESPs it never asked for. The first leaves delivery going and the
// health connected; the second ends each session with a named error and the
// health says so. Either way SIGTERM ends the process in time, and the
// camera says "offline" on the way. Through a real mosquitto, a third party
// that floods Home Assistant's status topic, which the sidecar subscribes
// to, costs CPU and some delay, no detection; HAM_FLOOD_SECONDS sets how
// long it floods (3 s unless set), and the figures are the test's
// properties (--gtest_output=json:FILE).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sidecar.h"
#include "support/emulation.h"
#include "support/script_broker.h"

namespace {

using namespace std::chrono_literals;
using support::BrokerPeer;
using support::Bytes;
using support::Process;
using support::ScriptBroker;

bool endsWith(const Bytes& packet, const std::string& payload) {
  return packet.size() >= payload.size() &&
         std::string(packet.end() - static_cast<std::ptrdiff_t>(payload.size()), packet.end()) == payload;
}

std::size_t publishesOn(const ScriptBroker& broker, const std::string& topic,
                        const std::string& payload = "") {
  std::size_t n = 0;
  for (const auto& p : broker.received()) n += support::isPublishOn(p, topic) && endsWith(p, payload) ? 1 : 0;
  return n;
}

std::chrono::milliseconds cpuTime(const rusage& u) {
  using namespace std::chrono;
  const auto tv = [](const timeval& t) { return seconds(t.tv_sec) + microseconds(t.tv_usec); };
  return duration_cast<milliseconds>(tv(u.ru_utime) + tv(u.ru_stime));
}

// Ends `p` with SIGTERM: it must exit with status 0 well within the 30 s the
// packaged unit allows. Returns how long it took.
std::chrono::milliseconds terminate(Process& p) {
  const auto at = std::chrono::steady_clock::now();
  EXPECT_TRUE(e2e::stopsCleanly(p, "the sidecar", 5s));
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at);
}

TEST(Flood, AStreamOfMessagesLeavesDeliveryGoingAndSigtermEndsItWithOffline) {
  e2e::Rig rig;
  const Bytes stray = support::cat({{0x30, 0x0B}, support::str("noise/x"), {'z', 'z'}});
  ScriptBroker broker(support::flooding(stray));
  rig.addRows(1, 3);
  Process p(e2e::sidecarBinary(),
            rig.env({"MQTT_ADDR=" + broker.addr(), "MQTT_PROTOCOL=3.1.1", "LOG_LEVEL=info"}));

  ASSERT_TRUE(e2e::waitUntil([&] { return publishesOn(broker, e2e::kDetectionsTopic) >= 3; }, 20s))
      << p.standardError();
  // A detection that comes during the flood goes out at the next poll.
  const auto addedAt = std::chrono::steady_clock::now();
  rig.addRows(4, 4);
  ASSERT_TRUE(e2e::waitUntil([&] { return publishesOn(broker, e2e::kDetectionsTopic) >= 4; }, 10s))
      << p.standardError();
  const auto delay =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - addedAt);
  // And the heartbeat says what is true: connected and delivering.
  const std::size_t beats = rig.heartbeats().size();
  ASSERT_TRUE(rig.waitForHeartbeats(beats + 1, 10s)) << p.standardError();
  EXPECT_EQ(rig.heartbeats().back(), e2e::kConnected);

  const auto stopped = terminate(p);
  EXPECT_LT(stopped, 4s);
  EXPECT_EQ(publishesOn(broker, e2e::kStatusTopic, "offline"), 1u) << p.standardError();
  EXPECT_EQ(e2e::logLines(p, "level=WARN").size(), 0u) << p.standardError();
  EXPECT_EQ(e2e::logLines(p, "msg=\"broker disconnected\"").size(), 1u) << p.standardError();
  EXPECT_NE(p.standardError().find("msg=\"broker disconnected\" addr=" + broker.addr() + " offline=true"),
            std::string::npos)
      << p.standardError();
  RecordProperty("detection_delay_ms", static_cast<int>(delay.count()));
  RecordProperty("sigterm_ms", static_cast<int>(stopped.count()));
  RecordProperty("cpu_ms", static_cast<int>(cpuTime(p.usage()).count()));
}

TEST(Flood, UnaskedPingrespsEndEachSessionNamedAndTheHealthSaysSo) {
  e2e::Rig rig;
  ScriptBroker broker(support::flooding(support::pingresp()));
  rig.addRows(1, 1);
  Process p(e2e::sidecarBinary(),
            rig.env({"MQTT_ADDR=" + broker.addr(), "MQTT_PROTOCOL=3.1.1", "LOG_LEVEL=info"}));

  const std::string named = "mqtt unexpected PINGRESP with no PINGREQ waiting";
  ASSERT_TRUE(e2e::waitUntil([&] { return !e2e::logLines(p, named).empty(); }, 10s)) << p.standardError();
  ASSERT_TRUE(e2e::waitUntil(
      [&] { return !rig.heartbeats().empty() && rig.heartbeats().back() == e2e::kReconnecting; }, 10s))
      << p.standardError();
  // A session a few seconds later meets the same: each says so.
  const auto warnings = e2e::logLines(p, e2e::kSessionWarning);
  ASSERT_FALSE(warnings.empty()) << p.standardError();
  for (const auto& w : warnings) EXPECT_NE(w.find(named), std::string::npos) << w;
  // Each session said "offline" as it ended; nothing of the feed went out.
  EXPECT_GE(publishesOn(broker, e2e::kStatusTopic, "offline"), warnings.size());
  EXPECT_EQ(publishesOn(broker, e2e::kDetectionsTopic), 0u);

  const auto stopped = terminate(p);
  EXPECT_LT(stopped, 4s);
  RecordProperty("sigterm_ms", static_cast<int>(stopped.count()));
  RecordProperty("cpu_ms", static_cast<int>(cpuTime(p.usage()).count()));
}

// The sidecar's CPU time so far, from /proc.
std::chrono::milliseconds cpuTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the name in parentheses: state, then fields 4 to 13, then utime
  // and stime in clock ticks.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  long long utime = 0;
  long long stime = 0;
  fields >> utime >> stime;
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A third-party client on a raw socket: CONNECT, then QoS 0 messages on
// `topic` as fast as the broker takes them, until stopped. Counts them.
class Flooder {
 public:
  Flooder(const std::string& addr, const std::string& topic) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    const Bytes connect =
        support::cat({{0x10, 0x13}, support::str("MQTT"), {0x04, 0x02, 0x00, 0x3C}, support::str("flooder")});
    if (!send(connect)) return;
    std::array<std::uint8_t, 4> connack{};
    if (::recv(fd_, connack.data(), connack.size(), MSG_WAITALL) != 4 || connack[3] != 0) return;
    const Bytes one = support::frame(0x30, support::cat({support::str(topic), {'x'}}));
    Bytes batch;
    while (batch.size() < 16 * 1024) batch.insert(batch.end(), one.begin(), one.end());
    perBatch_ = batch.size() / one.size();
    thread_ = std::jthread([this, batch](std::stop_token stop) {
      while (!stop.stop_requested() && send(batch)) {
        sent_ += perBatch_;
        if (support::kFloodPause > 0ms) std::this_thread::sleep_for(support::kFloodPause);
      }
    });
  }
  ~Flooder() {
    thread_ = {};
    ::close(fd_);
  }
  bool running() const { return thread_.joinable(); }
  void stop() { thread_ = {}; }
  std::uint64_t sent() const { return sent_; }

 private:
  bool send(const Bytes& b) const {
    for (std::size_t at = 0; at < b.size();) {
      const ssize_t n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  std::size_t perBatch_ = 0;
  std::atomic<std::uint64_t> sent_{0};
  std::jthread thread_;
};

TEST(Flood, ThroughMosquittoAFloodOfTheStatusTopicCostsCpuAndDelayButNoDetection) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const char* set = ::getenv("HAM_FLOOD_SECONDS");
  const auto floodFor = std::chrono::seconds(set != nullptr ? std::stoi(set) : 3);
  e2e::Rig rig;
  support::Subscriber sub(rig.broker.port(), e2e::kDetectionsTopic);
  rig.addRows(1, 1);
  Process p(e2e::sidecarBinary(), rig.env({"LOG_LEVEL=info"}));
  ASSERT_EQ(e2e::nextDetections(sub, 1), (std::vector<std::int64_t>{1})) << p.standardError();

  Flooder flooder(rig.broker.addr(), "homeassistant/status");
  ASSERT_TRUE(flooder.running());
  const auto cpuBefore = cpuTimeOf(p.pid());
  const auto floodFrom = std::chrono::steady_clock::now();
  // A detection every 700 ms during the flood, each timed to its arrival.
  std::vector<milliseconds> delays;
  for (std::int64_t id = 2; std::chrono::steady_clock::now() - floodFrom < floodFor; ++id) {
    const auto addedAt = std::chrono::steady_clock::now();
    rig.addRows(id, id);
    ASSERT_EQ(e2e::nextDetections(sub, 1, 10s), (std::vector<std::int64_t>{id})) << p.standardError();
    delays.push_back(duration_cast<milliseconds>(std::chrono::steady_clock::now() - addedAt));
    std::this_thread::sleep_for(700ms);
  }
  const auto flooded = duration_cast<milliseconds>(std::chrono::steady_clock::now() - floodFrom);
  const auto cpu = cpuTimeOf(p.pid()) - cpuBefore;
  // SIGTERM while the flood goes on.
  const auto stopped = terminate(p);
  flooder.stop();
  EXPECT_LT(stopped, 4s);
  EXPECT_EQ(e2e::logLines(p, "level=WARN").size(), 0u) << p.standardError();
  EXPECT_NE(p.standardError().find("msg=\"broker disconnected\" addr=" + rig.broker.addr() + " offline=true"),
            std::string::npos)
      << p.standardError();
  std::ranges::sort(delays);
  RecordProperty("flood_ms", static_cast<int>(flooded.count()));
  RecordProperty("messages_sent", std::to_string(flooder.sent()));
  RecordProperty("cpu_ms", static_cast<int>(cpu.count()));
  RecordProperty("detections", static_cast<int>(delays.size()));
  RecordProperty("delay_median_ms", static_cast<int>(delays[delays.size() / 2].count()));
  RecordProperty("delay_max_ms", static_cast<int>(delays.back().count()));
  RecordProperty("sigterm_ms", static_cast<int>(stopped.count()));
}

}  // namespace
