// The sidecar speaking MQTT 5 to a real mosquitto: the whole flow over TCP
// and over TLS; a message the broker refuses (an access control list, a
// payload limit), said once, held back and sent once the broker is mended;
// and two sidecars that share a client id.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/sidecar.h"
#include "support/certs.h"

namespace {

using namespace std::chrono_literals;
using e2e::kDetectionsTopic;
using e2e::kDiscoveryTopic;
using e2e::kSessionWarning;
using e2e::kStatusTopic;
using e2e::Rig;
using e2e::waitUntil;
using support::Process;
using IDs = std::vector<std::int64_t>;

constexpr const char* kVersion5 = "MQTT_PROTOCOL=5";
constexpr const char* kClientId = "brisqomvale-nvr-driveway";

// The log lines below " level=", without their times.
std::vector<std::string> records(const Process& p, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& line : e2e::logLines(p, part)) out.push_back(line.substr(line.find(" level=") + 1));
  return out;
}

// The detection ids among `messages`, in order.
IDs detectionIds(const std::vector<support::Message>& messages) {
  IDs ids;
  for (const auto& m : messages) {
    if (m.topic != kDetectionsTopic) continue;
    const std::string key = R"("detection_id":")";
    ids.push_back(std::stoll(m.payload.substr(m.payload.find(key) + key.size())));
  }
  return ids;
}

// The body of the last heartbeat the recorder received; empty before the first.
std::string lastHeartbeat(const Rig& rig) {
  const auto beats = rig.heartbeats();
  return beats.empty() ? "" : beats.back();
}

// A broker with a TLS listener that requires a client certificate, and the
// sidecar's settings for it; or, without TLS, the plain broker.
struct Peers {
  explicit Peers(bool withTls) : tls(withTls) {
    if (!tls) {
      rig = std::make_unique<Rig>();
      return;
    }
    ca.emplace(dir.path().string(), "ca");
    server = ca->issue("server", {.commonName = "broker", .ipAddresses = {"127.0.0.1"}});
    client = ca->issue("client", {.commonName = "sidecar", .client = true});
    rig = std::make_unique<Rig>(
        support::MosquittoOptions{.tls = support::MosquittoTls{.caFile = ca->certFile(),
                                                               .certFile = server.certFile,
                                                               .keyFile = server.keyFile,
                                                               .requireCertificate = true}});
  }

  std::vector<std::string> env() const {
    if (!tls) return rig->env({kVersion5});
    return rig->env({kVersion5, "MQTT_ADDR=" + rig->broker.tlsAddr(), "MQTT_TLS=true",
                     "MQTT_TLS_CA_FILE=" + ca->certFile(), "MQTT_TLS_CERT_FILE=" + client.certFile,
                     "MQTT_TLS_KEY_FILE=" + client.keyFile});
  }

  const bool tls;
  support::TempDir dir{"ham-e2e-mqtt5"};
  std::optional<support::TestCa> ca;
  support::PemFiles server;
  support::PemFiles client;
  std::unique_ptr<Rig> rig;
};

// Announcement, availability, detections, Home Assistant's birth and a broker
// that restarts, as over 3.1.1: the restart costs one session and no row, and
// repeats none.
TEST(Mqtt5, TheWholeFlowOverTcpAndTlsSurvivesABirthAndABrokerRestart) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    const Peers peers(tls);
    Rig& rig = *peers.rig;
    auto live = std::make_unique<support::Subscriber>(rig.broker.port(), "#");
    Process p(e2e::sidecarBinary(), peers.env());

    const auto discovery = live->next(20s);
    ASSERT_TRUE(discovery.has_value()) << p.standardError();
    EXPECT_EQ(discovery->topic, kDiscoveryTopic);
    const auto online = live->next(5s);
    ASSERT_TRUE(online.has_value());
    EXPECT_EQ(online->topic, kStatusTopic);
    EXPECT_EQ(online->payload, "online");

    rig.addRows(1, 3);
    EXPECT_EQ(e2e::nextDetections(*live, 3), (IDs{1, 2, 3})) << p.standardError();
    EXPECT_TRUE(waitUntil(
        [&] { return e2e::readFile(rig.state.cursorPath()) == e2e::cursorJson(rig.rowTimeMs(3), 3); }, 10s));

    // Home Assistant's birth, read between publishes.
    support::publishOnce(rig.broker.port(), "homeassistant/status", "online");
    const auto reannounced = e2e::nextOn(*live, kDiscoveryTopic, 10s);
    ASSERT_TRUE(reannounced.has_value()) << p.standardError();
    EXPECT_EQ(reannounced->payload, discovery->payload);
    const auto onlineAgain = e2e::nextOn(*live, kStatusTopic, 5s);
    ASSERT_TRUE(onlineAgain.has_value());
    EXPECT_EQ(onlineAgain->payload, "online");
    EXPECT_TRUE(waitUntil([&] { return lastHeartbeat(rig) == e2e::kConnected; }, 12s));

    // Rows that come while the broker is away go out once it is back, after
    // the announcement and the availability of the new session.
    live.reset();
    rig.broker.stop();
    rig.addRows(4, 6);
    rig.broker.start();
    live = std::make_unique<support::Subscriber>(rig.broker.port(), "#");
    const auto back = e2e::nextOn(*live, kStatusTopic, 15s);
    ASSERT_TRUE(back.has_value()) << p.standardError();
    EXPECT_EQ(back->payload, "online");
    EXPECT_EQ(e2e::nextDetections(*live, 3), (IDs{4, 5, 6})) << p.standardError();
    EXPECT_TRUE(waitUntil(
        [&] { return e2e::readFile(rig.state.cursorPath()) == e2e::cursorJson(rig.rowTimeMs(6), 6); }, 10s));
    EXPECT_EQ(detectionIds(e2e::drain(*live, 1500ms)), IDs{}) << "a row came twice";

    ASSERT_TRUE(e2e::stopsCleanly(p));
    const auto offline = e2e::nextOn(*live, kStatusTopic, 5s);
    ASSERT_TRUE(offline.has_value());
    EXPECT_EQ(offline->payload, "offline");
    // The restart cost one session, and nothing else is said at the default
    // level. (Stopping, mosquitto 2.0.11 closes the connection without a
    // DISCONNECT "Server shutting down": the session reads the end of it.)
    const auto said = records(p, " level=");
    ASSERT_EQ(said.size(), 1u) << p.standardError();
    EXPECT_TRUE(said[0].starts_with("level=WARN msg=\"broker session\" err=")) << said[0];
  }
}

// The access control list of the camera's broker, with or without the right
// to publish on the detections topic and on the latest detection's;
// everything else the sidecar needs is granted, and anyone (the test's
// subscribers too) may read the detections, the status and the announcement.
std::string aclFor(bool detectionsWritable, bool latestWritable = true) {
  return std::string("topic readwrite ") + kStatusTopic + "\ntopic " + (latestWritable ? "write " : "read ") +
         e2e::kLatestTopic + "\ntopic readwrite " + kDiscoveryTopic + "\ntopic read homeassistant/status\n" +
         "topic " + (detectionsWritable ? "readwrite " : "read ") + kDetectionsTopic + "\n";
}

// On the default settings (version 5 first), a message the broker refuses
// holds back its row and every later one and keeps the session: the refusal
// is said once, each poll tries the row again without a new announcement or
// a line, the heartbeat names it and reports not ready while it lasts, and
// the camera says "offline" once when it begins and "online" once the broker
// takes a detection again. Once the broker is mended every row goes out
// once, in order, and the sidecar says so once. A row whose event the broker
// took and whose retained copy it refused is held too, but its event is not
// sent again by each retry.
TEST(Mqtt5, ARefusedDetectionIsSaidOnceHeldAndSentOnceTheBrokerIsMended) {
  struct Case {
    const char* name;
    support::MosquittoOptions broker;
    std::int64_t largeRow;  // the row made larger than the broker takes; 0: none
    const char* reason;     // the PUBACK's
    const char* topic;      // the refused one
    IDs beforeMend;         // the rows whose events went out before the mend
    std::int64_t saved;     // the row the cursor file holds meanwhile; 0: no file
    std::function<void(support::Mosquitto&)> mend;
  };
  // Above the announcement's payload, below that of a detection whose source
  // is 4000 bytes long.
  constexpr std::size_t kLimit = 2048;
  const std::string largeSource(4000, 's');
  const Case cases[] = {
      {"the detections topic is not writable",
       {.acl = aclFor(false)},
       0,
       "Not authorized (0x87)",
       kDetectionsTopic,
       {},
       0,
       [](support::Mosquitto& b) { b.setAcl(aclFor(true)); }},
      {"the latest detection's topic is not writable",
       {.acl = aclFor(true, false)},
       0,
       "Not authorized (0x87)",
       e2e::kLatestTopic,
       {1},
       0,
       [](support::Mosquitto& b) { b.setAcl(aclFor(true)); }},
      {"a detection over the payload limit",
       {.messageSizeLimit = kLimit},
       2,
       "Packet too large (0x95)",
       kDetectionsTopic,
       {1},
       1,
       [](support::Mosquitto& b) { b.setMessageSizeLimit(std::nullopt); }},
  };
  const auto payloads = [](support::Subscriber& sub) {
    std::vector<std::string> out;
    for (const auto& m : e2e::drain(sub, 300ms)) out.push_back(m.payload);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.broker);
    support::Subscriber live(rig.broker.port(), kDetectionsTopic);
    support::Subscriber status(rig.broker.port(), kStatusTopic);
    support::Subscriber discovery(rig.broker.port(), kDiscoveryTopic);
    const auto row = [&](std::int64_t id) {
      return support::FeedRow{
          .id = id, .timeMs = rig.rowTimeMs(id), .source = id == c.largeRow ? largeSource : "main"};
    };
    for (std::int64_t id = 1; id <= 3; ++id) rig.feed.add(row(id));
    Process p(e2e::sidecarBinary(), rig.env({"LOG_LEVEL=info"}));

    const std::string refusal = "mqtt puback: the broker refused the message: " + std::string(c.reason);
    const std::string refusedRecord =
        std::string("level=ERROR msg=\"broker refuses\" topic=") + c.topic + " err=\"" + refusal + "\"";
    ASSERT_TRUE(waitUntil([&] { return !e2e::logLines(p, " msg=\"broker refuses\"").empty(); }, 20s))
        << p.standardError();
    // Three polls and more try the row again.
    const std::size_t polled = rig.feed.requests();
    ASSERT_TRUE(waitUntil([&] { return rig.feed.requests() >= polled + 3; }, 10s)) << p.standardError();
    EXPECT_EQ(records(p, " level=ERROR "), std::vector<std::string>{refusedRecord}) << p.standardError();
    const std::string refusing = std::string(R"({"ready":false,"health":"Home Assistant MQTT connected; )") +
                                 "the broker refuses messages on " + c.topic + ": " + refusal + "\"}";
    EXPECT_TRUE(waitUntil([&] { return lastHeartbeat(rig) == refusing; }, 12s)) << lastHeartbeat(rig);
    // The refused row holds the cursor: nothing after it went out, and no
    // event went out twice.
    IDs delivered = detectionIds(e2e::drain(live, 300ms));
    EXPECT_EQ(delivered, c.beforeMend);
    if (c.saved == 0) {
      EXPECT_FALSE(e2e::fs::exists(rig.state.cursorPath()));
    } else {
      EXPECT_EQ(e2e::readFile(rig.state.cursorPath()), e2e::cursorJson(rig.rowTimeMs(c.saved), c.saved));
    }
    EXPECT_EQ(payloads(status), (std::vector<std::string>{"online", "offline"}));

    c.mend(rig.broker);
    rig.broker.reload();
    rig.addRows(4, 5);
    const IDs rest = e2e::nextDetections(live, 5 - c.beforeMend.size(), 20s);
    const IDs again = detectionIds(e2e::drain(live, 1500ms));
    delivered.insert(delivered.end(), rest.begin(), rest.end());
    delivered.insert(delivered.end(), again.begin(), again.end());
    EXPECT_EQ(delivered, (IDs{1, 2, 3, 4, 5})) << p.standardError();
    EXPECT_TRUE(waitUntil(
        [&] { return e2e::readFile(rig.state.cursorPath()) == e2e::cursorJson(rig.rowTimeMs(5), 5); }, 5s));
    EXPECT_TRUE(waitUntil([&] { return lastHeartbeat(rig) == e2e::kConnected; }, 12s)) << lastHeartbeat(rig);
    EXPECT_EQ(payloads(status), std::vector<std::string>{"online"});

    ASSERT_TRUE(e2e::stopsCleanly(p));
    EXPECT_EQ(payloads(status), std::vector<std::string>{"offline"});
    // One session from start to end: one announcement, and no warning.
    EXPECT_EQ(e2e::drain(discovery, 300ms).size(), 1u);
    EXPECT_EQ(records(p, " level=ERROR "), std::vector<std::string>{refusedRecord}) << p.standardError();
    EXPECT_EQ(
        records(p, " msg=\"broker accepts again\""),
        std::vector<std::string>{std::string("level=INFO msg=\"broker accepts again\" topic=") + c.topic})
        << p.standardError();
    EXPECT_EQ(e2e::logLines(p, " level=WARN "), std::vector<std::string>{}) << p.standardError();
    EXPECT_EQ(e2e::logLines(p, " msg=\"broker connected\"").size(), 1u) << p.standardError();
  }
}

// Two sidecars given one camera take the client id from each other in turn:
// each session of one ends when the other connects, and each says so. A
// broker that sends DISCONNECT "Session taken over" has the sidecar name the
// cause; mosquitto 2.0.11 closes the old connection without one, and the
// session reads the end of the stream.
TEST(Mqtt5, TwoSidecarsWithOneClientIdTakeItFromEachOtherAndSaySo) {
  Rig rig;
  const e2e::StateDir otherState;
  support::Subscriber statusTopic(rig.broker.port(), kStatusTopic);
  Process first(e2e::sidecarBinary(), rig.env({kVersion5}));
  const auto online = statusTopic.next(20s);
  ASSERT_TRUE(online.has_value()) << first.standardError();
  Process second(e2e::sidecarBinary(), rig.env({kVersion5, "NVR_PLUGIN_STATE_DIR=" + otherState.path()}));

  const std::string takenOver =
      std::string(
          "err=\"mqtt DISCONNECT from the broker: Session taken over (0x8e): another "
          "client connected with the same client id \\\"") +
      kClientId + "\\\"\"";
  for (const Process* p : {&first, &second}) {
    EXPECT_TRUE(waitUntil([&] { return !e2e::logLines(*p, kSessionWarning).empty(); }, 20s))
        << p->standardError();
  }
  const std::string closedOld =
      std::string("Client ") + kClientId + " already connected, closing old connection.";
  EXPECT_GE(e2e::countLines(rig.broker.log(), closedOld), 2u) << rig.broker.log();
  for (Process* p : {&first, &second}) {
    ASSERT_TRUE(e2e::stopsCleanly(*p, p == &first ? "the first sidecar" : "the second sidecar"));
    for (const auto& line : e2e::logLines(*p, kSessionWarning)) {
      EXPECT_TRUE(line.ends_with(takenOver) || line.ends_with("err=\"mqtt read: EOF\"")) << line;
    }
  }
}

}  // namespace
