// Publish, connect, poll and decode, each beside a baseline that does the
// same work with the reference libraries (or a bare loop) and nothing else, in
// the same run:
//
//   floor    QoS 1 messages of a detection event's size, one in flight, over
//            plain TCP and over TLS, with MQTT_PROTOCOL=3.1.1 and with the
//            default (auto, which speaks 5 to this broker): mqtt::Client
//            configured as a session configures it, its keep-alive running
//            beside it as in a session, against a bare loop speaking the same
//            version that writes prepared PUBLISH bytes and reads each
//            PUBACK; and over TCP in 3.1.1 once more with the client's DEBUG
//            records written to /dev/null.
//   publish  the same messages: mqtt::Client against libmosquitto waiting for
//            each PUBACK, over TCP and over TLS, in 3.1.1 and on the default.
//   connect  TCP, TLS handshake, CONNECT/CONNACK and close: mqtt::Client
//            against libmosquitto, both reading the CA file at each connect;
//            and ours resuming the last session against ours in full.
//   poll     one pollOnce over a 1,000-row backlog (10 pages of 100) against a
//            real broker and a loopback recorder, against the same requests
//            (libcurl) and publishes (libmosquitto) replayed with no logic.
//   decode   a 4 MiB page of rows: the feed decoder against nlohmann/json
//            parsing the same bytes into a document.
//
// Every figure is paired: ours and the baseline take turns within one run
// (ours, baseline, baseline, ours, ...: which goes first alternates), each
// turn timed on the steady clock, after one pair that is not counted. The
// floor's turns are short (100 messages, 1,000 pairs), so that a burst of
// load on the loopback lands on both halves of the pairs it touches. The
// result is the median of the per-pair ratios, with the lowest and highest
// pair beside it; the ours and baseline columns are the medians of each
// side. A change of load on a shared machine then falls on both sides of a
// pair alike. One broker serves everything, with a plain and a TLS listener
// (certificates made at start by support::TestCa).
//
//   throughput_bench [--only=floor|publish|connect|poll|decode]... [--pairs=N]
//
// --only (also a comma list) runs some figures; --pairs sets every figure's
// number of pairs, for a short run. Details go to stderr and one bench::report
// row per figure. Exit status 0 when every figure chosen was measured, 1 when
// one could not be, 2 on a bad argument.
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <mosquitto.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/client_publisher.h"
#include "app/config.h"
#include "app/session.h"
#include "bare_mqtt.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/http.h"
#include "base/logger.h"
#include "base/tls.h"
#include "exporter/exporter.h"
#include "exporter/settings.h"
#include "harness.h"
#include "homeassistant/topics.h"
#include "mqtt/client.h"
#include "mqtt/packet.h"
#include "recorder/cursor.h"
#include "recorder/detection.h"
#include "report.h"
#include "support/certs.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"

namespace {

// Each figure's pairs in a full run, chosen so that its median holds still
// between a quiet run and one beside a busy neighbour; the comments give a
// pair's time on the two-core machine of docs/performance.md.
constexpr int kPublishPairs = 200;  // 500 messages a side: 45 to 55 ms
constexpr int kFloorPairs = 1000;   // 100 messages a side: 9 ms
constexpr int kConnectPairs = 15;   // 10 connects a side: 0.5 s (libmosquitto waits 45 ms in each)
constexpr int kResumePairs = 60;    // 10 connects a side: 35 ms
constexpr int kPollPairs = 21;      // one poll a side: 0.75 s
constexpr int kDecodePairs = 41;    // one page a side: 0.1 s

constexpr int kPublishBlock = 500;      // messages in one turn of a publish figure
constexpr int kFloorBlock = 100;        // and of a floor figure
constexpr int kPublishFigure = 10'000;  // the ms columns: a side's time for this many
constexpr int kConnectBlock = 10;       // connects in one turn
constexpr int kProbeConnects = 100;
constexpr int kBacklogRows = 1'000;
constexpr int kPageRows = 100;
constexpr std::size_t kPageLimitBytes = std::size_t{4} << 20;
constexpr std::int64_t kFirstRowMs = 1'700'000'000'000;
constexpr const char* kCamera = "front";
constexpr const char* kToken = "bench-token";

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

// One feed row as the recorder writes it.
std::string rowJson(std::int64_t id) {
  static const char* const labels[] = {"person", "car", "dog", "person"};
  const char* label = labels[id % 4];
  return R"({"id":")" + std::to_string(id) + R"(","time_ms":)" + std::to_string(kFirstRowMs + id) +
         R"(,"playback_ms":)" + std::to_string(kFirstRowMs + id - 1500) + R"(,"channel":1,"event_type":")" +
         label + R"(","label":")" + label + R"(","confidence":0.)" + std::to_string(500 + id % 500) +
         R"(,"source":"main"})";
}

// The rows first..last as one page.
std::string pageJson(std::int64_t first, std::int64_t last) {
  std::string page = "[";
  for (std::int64_t id = first; id <= last; ++id) {
    if (id != first) page += ',';
    page += rowJson(id);
  }
  page += ']';
  return page;
}

// --- The shared broker and recorder, started on first use.

// A CA and the broker's certificate for 127.0.0.1, signed by it.
struct Pki {
  support::TempDir dir{"ham-bench-tls"};
  support::TestCa ca{dir.path().string(), "bench"};
  support::PemFiles server = ca.issue("broker", {.commonName = "broker", .ipAddresses = {"127.0.0.1"}});
};

const Pki& pki() {
  static const Pki instance;
  return instance;
}

// One broker for every figure: a plain listener and a TLS one.
support::Mosquitto& broker() {
  static support::Mosquitto instance(support::MosquittoOptions{
      .tls = support::MosquittoTls{.certFile = pki().server.certFile, .keyFile = pki().server.keyFile}});
  return instance;
}

// A loopback recorder whose feed is the backlog, served from pages made in
// advance so that the recorder's own cost stays small beside the client's.
class BacklogRecorder {
 public:
  BacklogRecorder() {
    for (std::int64_t first = 1; first <= kBacklogRows; first += kPageRows) {
      pages_[first == 1 ? "" : std::to_string(first - 1)] = pageJson(first, first + kPageRows - 1);
    }
    server_.Get(std::string("/api/plugin/detections/") + kCamera, [this](const httplib::Request& req,
                                                                         httplib::Response& res) {
      if (req.get_header_value("Authorization") != std::string("Bearer ") + kToken) {
        res.status = 401;
        return;
      }
      {
        const std::lock_guard lock(mu_);
        targets_.push_back(req.target);
      }
      const auto page = pages_.find(req.get_param_value("after_id"));
      res.set_content(page == pages_.end() ? std::string("[]") : page->second, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) die("recorder: cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!server_.is_running()) die("recorder: the server did not start");
  }
  ~BacklogRecorder() {
    server_.stop();
    thread_.join();
  }

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Takes the path and query of every detections request since the last call.
  std::vector<std::string> takeTargets() {
    const std::lock_guard lock(mu_);
    return std::exchange(targets_, {});
  }

 private:
  std::map<std::string, std::string> pages_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

BacklogRecorder& recorder() {
  static BacklogRecorder instance;
  return instance;
}

// The export of the bench's camera under the default prefixes, made the way
// configFromEnv makes it.
exporter::ExportSettings benchExport() {
  auto topics =
      homeassistant::Topics::make(homeassistant::TopicPrefix::make(app::kDefaultTopicPrefix).value(),
                                  homeassistant::TopicPrefix::make(app::kDefaultDiscoveryPrefix).value(),
                                  recorder::CameraId::make(kCamera).value());
  if (!topics) die(topics.error().describe("the bench's camera"));
  return exporter::ExportSettings{.topics = std::move(*topics)};
}

// --- Our MQTT client and libmosquitto, each connected the way it is used.

enum class Transport { tcp, tls };

// The version of the first CONNECT, the fall back and where the addresses
// that fell back are kept, as a session's client has them with `protocol`
// (MQTT_PROTOCOL): the rows of the default run on the client the default
// gives.
mqtt::ClientConfig sessionProtocol(mqtt::Protocol protocol) {
  app::Config cfg{.exportSettings = benchExport()};
  cfg.mqttProtocol = protocol;
  return app::mqttConfig(cfg);
}

// Over TLS: trusting the test CA, the name checked being 127.0.0.1.
mqtt::ClientConfig ourConfig(const std::string& clientId, Transport transport, mqtt::Protocol protocol,
                             std::shared_ptr<base::TlsSessionCache> sessions = nullptr) {
  const mqtt::ClientConfig session = sessionProtocol(protocol);
  mqtt::ClientConfig cfg{.version = session.version,
                         .fallback = session.fallback,
                         .legacy = session.legacy,
                         .addr = transport == Transport::tls ? broker().tlsAddr() : broker().addr(),
                         .clientId = clientId};
  if (transport == Transport::tls) {
    cfg.tls = mqtt::Tls{.files = {.caFile = pki().ca.certFile()}, .sessions = std::move(sessions)};
  }
  return cfg;
}

const mqtt::Will& benchWill() {
  static const mqtt::Will will{.topic = "bench/status", .payload = "offline", .retain = true};
  return will;
}

// Our client connected as a session holds it: its keep-alive runs beside
// whatever publishes, reading what the broker sends when the connection has
// been quiet for a while and sending PINGREQ when it has been for half the
// keep-alive. It must speak the version of its first CONNECT, which the
// baseline beside it speaks: this mosquitto speaks 5, so the default never
// falls back here.
class OurSession {
 public:
  // `logger`: where the client writes its DEBUG records; null for none.
  OurSession(const std::string& clientId, Transport transport, mqtt::Protocol protocol,
             base::Logger* logger = nullptr)
      : client_(withLogger(ourConfig(clientId, transport, protocol), logger)) {
    const auto ctx = base::Context::background().withTimeout(std::chrono::seconds(10));
    if (auto c = client_.connect(ctx, benchWill()); !c) die("connect: " + c.error().message());
    if (client_.version() != client_.config().version) {
      die("connect: the client speaks MQTT " + std::string(mqtt::versionName(client_.version())) +
          ", not the " + std::string(mqtt::versionName(client_.config().version)) +
          " of the baseline beside it");
    }
    keeper_ = std::jthread([this] {
      if (auto kept = client_.keepAlive(kept_); !kept) die("keep-alive: " + kept.error().message());
    });
  }
  OurSession(const OurSession&) = delete;
  OurSession& operator=(const OurSession&) = delete;
  ~OurSession() { close(); }

  mqtt::Client& client() { return client_; }
  mqtt::Client* operator->() { return &client_; }

  // The keep-alive stopped first, then DISCONNECT and the close.
  void close() {
    if (!keeper_.joinable()) return;
    kept_.cancel();
    keeper_.join();
    (void)client_.close();
  }

 private:
  static mqtt::ClientConfig withLogger(mqtt::ClientConfig cfg, base::Logger* logger) {
    cfg.logger = logger;
    return cfg;
  }

  mqtt::Client client_;
  base::Context kept_ = base::Context::background().withCancel();
  std::jthread keeper_;
};

// libmosquitto driven in the calling thread: connect and run its loop until
// the CONNACK; publish, then run its loop until the PUBACK for that message
// has come back. Over TLS it trusts the test CA (mosquitto_tls_set), which it
// reads at the connect. In MQTT 5 it publishes with mosquitto_publish_v5 (no
// properties) and hears the CONNACK's and each PUBACK's reason code through
// the callbacks of version 5; a PUBACK must say the message was taken (0x00,
// or 0x10 "No matching subscribers", mosquitto's answer here). mosquitto_lib_init
// is main's.
class MosquittoPublisher {
 public:
  explicit MosquittoPublisher(const std::string& clientId, Transport transport = Transport::tcp,
                              mqtt::Version version = mqtt::Version::kV311)
      : v5_(version == mqtt::Version::kV5) {
    handle_ = mosquitto_new(clientId.c_str(), true, this);
    if (handle_ == nullptr) die("mosquitto_new failed");
    if (v5_ &&
        mosquitto_int_option(handle_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5) != MOSQ_ERR_SUCCESS) {
      die("mosquitto: MQTT 5 refused");
    }
    // As our client does: a small packet leaves at once.
    mosquitto_int_option(handle_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_will_set(handle_, "bench/status", 7, "offline", 0, true);
    if (transport == Transport::tls && mosquitto_tls_set(handle_, pki().ca.certFile().c_str(), nullptr,
                                                         nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
      die("mosquitto_tls_set failed");
    }
    if (v5_) {
      mosquitto_connect_v5_callback_set(
          handle_, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
            static_cast<MosquittoPublisher*>(self)->connected_ = rc == 0 ? 1 : -1;
          });
      mosquitto_publish_v5_callback_set(
          handle_, [](mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
            auto* publisher = static_cast<MosquittoPublisher*>(self);
            publisher->acked_ = mid;
            publisher->ackReason_ = reason;
          });
    } else {
      mosquitto_connect_callback_set(handle_, [](mosquitto*, void* self, int rc) {
        static_cast<MosquittoPublisher*>(self)->connected_ = rc == 0 ? 1 : -1;
      });
      mosquitto_publish_callback_set(handle_, [](mosquitto*, void* self, int mid) {
        static_cast<MosquittoPublisher*>(self)->acked_ = mid;
      });
    }
    const int port = transport == Transport::tls ? broker().tlsPort() : broker().port();
    if (mosquitto_connect(handle_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
      die("mosquitto_connect failed");
    }
    while (connected_ == 0) loopOnce();
    if (connected_ < 0) die("mosquitto: connection refused");
  }
  MosquittoPublisher(const MosquittoPublisher&) = delete;
  MosquittoPublisher& operator=(const MosquittoPublisher&) = delete;
  // DISCONNECT, then (over TLS) the closing alert and the close.
  ~MosquittoPublisher() {
    mosquitto_disconnect(handle_);
    mosquitto_destroy(handle_);
  }

  void publish(std::string_view topic, std::string_view payload, bool retain) {
    int mid = 0;
    const std::string topicText(topic);
    const int rc =
        v5_ ? mosquitto_publish_v5(handle_, &mid, topicText.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 1, retain, nullptr)
            : mosquitto_publish(handle_, &mid, topicText.c_str(), static_cast<int>(payload.size()),
                                payload.data(), 1, retain);
    if (rc != MOSQ_ERR_SUCCESS) die(std::string("mosquitto_publish: ") + mosquitto_strerror(rc));
    while (acked_ != mid) loopOnce();
    if (!mqtt::pubackAccepted(static_cast<std::uint8_t>(ackReason_))) {
      die("mosquitto: PUBACK reason code " + std::to_string(ackReason_));
    }
  }

 private:
  void loopOnce() {
    if (const int rc = mosquitto_loop(handle_, 1000, 1); rc != MOSQ_ERR_SUCCESS) {
      die(std::string("mosquitto_loop: ") + mosquitto_strerror(rc));
    }
  }

  bool v5_;
  mosquitto* handle_ = nullptr;
  int connected_ = 0;
  int acked_ = 0;
  int ackReason_ = 0;  // of the last PUBACK, in MQTT 5
};

// A detection event as the sidecar publishes it.
std::string eventPayload() {
  const exporter::DetectionEvent event{.eventType = "person",
                                       .deliveryId = "front:detection:1700000000123",
                                       .cameraId = "front",
                                       .detectionId = "1700000000123",
                                       .timeMs = 1'700'000'000'123,
                                       .playbackMs = 1'700'000'000'000,
                                       .label = "person",
                                       .confidence = 0.87,
                                       .source = "main"};
  auto text = event.encode();
  if (!text) die("encode event: " + text.error().message());
  return *text;
}

constexpr std::string_view kEventTopic = "brisqomvale/nvr/cameras/front/detections";

// --- publish

// The floor: the same PUBLISH bytes, prepared once (only the packet
// identifier changes), written on a blocking socket (or SSL_write on one),
// and the PUBACK read back and checked. In 3.1.1 the PUBACK is 4 bytes, read
// as such; in 5 mosquitto sends 40 03 id 10 ("No matching subscribers") or
// 40 02 id, read whole by its remaining length (bench::BarePacketReader). Nothing
// else happens between.
class FloorPublisher {
 public:
  FloorPublisher(Transport transport, const std::string& payload, mqtt::Version version)
      : tls_(transport == Transport::tls ? bench::bareTlsContext(pki().ca.certFile()) : nullptr),
        conn_(transport == Transport::tls ? broker().tlsPort() : broker().port(), tls_.get()),
        reader_(conn_),
        v5_(version == mqtt::Version::kV5),
        packet_(mqtt::encodePublish(kEventTopic, 1, payload, false, version)),
        // The identifier ends the variable header: after it only the payload,
        // and in 5 the property length (0, one byte) before the payload.
        idAt_(packet_.size() - payload.size() - (v5_ ? 3 : 2)) {
    bench::bareMqttConnect(conn_, "bench-publish-floor", v5_ ? bench::kBareMqtt5 : bench::kBareMqtt311);
  }

  void publish() {
    id_ = id_ == 65535 ? 1 : static_cast<std::uint16_t>(id_ + 1);
    packet_[idAt_] = static_cast<std::uint8_t>(id_ >> 8);
    packet_[idAt_ + 1] = static_cast<std::uint8_t>(id_);
    conn_.write(packet_);
    if (!v5_) {
      conn_.read(ack_);
      if (ack_[0] != 0x40 || ack_[1] != 2 || ack_[2] != packet_[idAt_] || ack_[3] != packet_[idAt_ + 1]) {
        die("floor: not the PUBACK of the message");
      }
      return;
    }
    // 40, a one-byte remaining length (2, or 3 and more with a reason code
    // and properties), the identifier, the reason code when there is one.
    const std::span<const std::uint8_t> ack = reader_.next();
    if (ack[0] != 0x40 || ack.size() < 4 || ack[1] != ack.size() - 2 || ack[2] != packet_[idAt_] ||
        ack[3] != packet_[idAt_ + 1] || (ack.size() > 4 && !mqtt::pubackAccepted(ack[4]))) {
      die("floor: not the PUBACK of the message, or a refusal");
    }
  }

 private:
  bench::SslCtxPtr tls_;
  bench::BareConn conn_;
  bench::BarePacketReader reader_;
  bool v5_;
  mqtt::Bytes packet_;
  std::size_t idAt_;
  std::uint16_t id_ = 0;
  std::array<std::uint8_t, 4> ack_{};
};

// The sessions our resuming client keeps; the probe after the run goes on
// with the same cache.
const std::shared_ptr<base::TlsSessionCache>& resumeSessions() {
  static const auto sessions = std::make_shared<base::TlsSessionCache>();
  return sessions;
}

// mqtt::Client does not tell whether a handshake resumed, so the probe makes
// the same connects by hand (the handshake with the same cache and peer,
// CONNECT, CONNACK, DISCONNECT, the closing alert) and asks each connection;
// its first handshake offers the session the client's last connect kept.
struct ResumeProbe {
  int resumed = 0;
  int total = 0;
};

ResumeProbe probeResumption() {
  const auto tls = base::TlsContext::load({.caFile = pki().ca.certFile()});
  if (!tls) die("probe: " + tls.error().message());
  const auto ctx = base::Context::background();
  ResumeProbe probe;
  for (int i = 0; i < kProbeConnects; ++i) {
    auto tcp = base::TcpConn::dial(ctx, broker().tlsAddr());
    if (!tcp) die("probe: " + tcp.error().message());
    auto conn = base::TlsConn::handshake(
        ctx, base::Clock::now() + std::chrono::seconds(10), std::move(*tcp), *tls,
        {.addr = broker().tlsAddr(), .name = "127.0.0.1", .role = "broker"}, resumeSessions());
    if (!conn) die("probe: " + conn.error().message());
    if (auto w = conn->write(mqtt::encodeConnect({.clientId = "bench-resume-probe", .keepAliveSeconds = 30},
                                                 mqtt::Version::kV311));
        !w) {
      die("probe: " + w.error().message());
    }
    mqtt::Bytes connack;
    auto acked = mqtt::readConnack(*conn, connack, mqtt::Version::kV311);
    if (!acked) die("probe: " + acked.error().message());
    if (auto accepted = mqtt::checkConnack(*acked, mqtt::Version::kV311); !accepted) {
      die("probe: " + accepted.error().message());
    }
    probe.resumed += conn->resumed() ? 1 : 0;
    ++probe.total;
    (void)conn->write(mqtt::encodeDisconnect());
    (void)conn->close();
  }
  return probe;
}

// --- poll

exporter::Exporter pollExporter() {
  exporter::ExportSettings settings = benchExport();
  settings.client = std::make_shared<base::HttpClient>(app::kRecorderRequestTimeout);
  settings.nvrBaseUrl = recorder().baseUrl();
  settings.nvrToken = kToken;
  settings.cameraName = "Front door";
  return exporter::Exporter(settings);
}

const recorder::Cursor& backlogStart() {
  static const recorder::Cursor cursor = recorder::freshCursor(kCamera, "", kFirstRowMs - 60'000);
  return cursor;
}

// What one poll over the backlog sends: its requests and, after each, the
// messages of that page, taken from a real poll through a recording publisher.
struct PollTraffic {
  struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
  };
  struct Page {
    std::string url;
    std::vector<Message> messages;
  };
  std::vector<Page> pages;
};

class RecordingPublisher final : public exporter::Publisher {
 public:
  base::Status publishQos1(const base::Context&, std::string_view topic, std::string_view payload,
                           bool retain) override {
    messages.push_back({std::string(topic), std::string(payload), retain});
    return {};
  }

  std::vector<PollTraffic::Message> messages;
};

const PollTraffic& pollTraffic() {
  static const PollTraffic traffic = [] {
    auto publisher = std::make_shared<RecordingPublisher>();
    (void)recorder().takeTargets();
    const auto polled = pollExporter().pollOnce(base::Context::background(), *publisher, backlogStart(), {});
    const auto targets = recorder().takeTargets();
    constexpr std::size_t kPages = kBacklogRows / kPageRows;
    if (polled.err || targets.size() != kPages || publisher->messages.size() != 2 * kBacklogRows) {
      die("the recording poll did not page through the backlog");
    }
    // Every row passes, so each page's 100 rows make 200 messages in a row.
    PollTraffic t;
    const std::size_t perPage = publisher->messages.size() / kPages;
    for (std::size_t page = 0; page < kPages; ++page) {
      const auto first = publisher->messages.begin() + static_cast<std::ptrdiff_t>(page * perPage);
      t.pages.push_back(
          {recorder().baseUrl() + targets[page], {first, first + static_cast<std::ptrdiff_t>(perPage)}});
    }
    return t;
  }();
  return traffic;
}

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// --- decode

// Rows as the recorder writes them, as many as fit in the 4 MiB an answer may hold.
const std::string& bigPage() {
  static const std::string page = [] {
    std::string p = "[";
    for (std::int64_t id = 1;; ++id) {
      const std::string row = rowJson(id);
      if (p.size() + row.size() + 2 > kPageLimitBytes) break;
      if (id != 1) p += ',';
      p += row;
    }
    p += ']';
    return p;
  }();
  return page;
}

// --- pairs

using Clock = std::chrono::steady_clock;

// The CPU time of the calling thread, in ms.
double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Turn {
  double wallMs = 0;
  double cpuMs = 0;  // of the calling thread
};

template <class F>
Turn timed(F& work) {
  const double cpu0 = threadCpuMs();
  const auto t0 = Clock::now();
  work();
  const auto t1 = Clock::now();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), threadCpuMs() - cpu0};
}

// The turns of both sides, pair by pair.
struct Paired {
  std::vector<Turn> ours;
  std::vector<Turn> baseline;

  static std::vector<double> wall(const std::vector<Turn>& turns) {
    std::vector<double> v;
    for (const Turn& t : turns) v.push_back(t.wallMs);
    return v;
  }
  static std::vector<double> cpu(const std::vector<Turn>& turns) {
    std::vector<double> v;
    for (const Turn& t : turns) v.push_back(t.cpuMs);
    return v;
  }
  double oursMs() const { return bench::median(wall(ours)); }
  double baselineMs() const { return bench::median(wall(baseline)); }
  // Per pair, ours over the baseline.
  bench::Pairs timeRatios() const { return bench::pairRatios(wall(ours), wall(baseline)); }
};

// `pairs` pairs of turns of `ours` and `baseline`, after one pair that is not
// counted (connections, caches and the allocator settle in it). Which side
// goes first alternates from pair to pair.
template <class Ours, class Baseline>
Paired alternate(int pairs, Ours&& ours, Baseline&& baseline) {
  Paired p;
  for (int i = -1; i < pairs; ++i) {
    Turn a, b;
    if (i % 2 == 0) {
      a = timed(ours);
      b = timed(baseline);
    } else {
      b = timed(baseline);
      a = timed(ours);
    }
    if (i < 0) continue;
    p.ours.push_back(a);
    p.baseline.push_back(b);
  }
  return p;
}

void printDetails(const char* name, const Paired& p, const bench::Pairs& r) {
  std::fprintf(stderr,
               "%s: %zu pairs; ours median %.3f ms (thread CPU %.3f ms), baseline %.3f ms (%.3f ms); "
               "ratio median %.4f, lowest %.4f, highest %.4f\n",
               name, p.ours.size(), p.oursMs(), bench::median(Paired::cpu(p.ours)), p.baselineMs(),
               bench::median(Paired::cpu(p.baseline)), r.median, r.low, r.high);
}

// A time figure: the median ratio against `target`, the columns scaled by
// `scale` (a turn's time to the figure's unit) in `digits` decimals.
void reportTime(const char* name, const std::string& figure, const Paired& p, double scale, int digits,
                double target) {
  const bench::Pairs r = p.timeRatios();
  printDetails(name, p, r);
  bench::report({.figure = figure,
                 .ours = bench::fixed(p.oursMs() * scale, digits) + " ms",
                 .baseline = bench::fixed(p.baselineMs() * scale, digits) + " ms",
                 .result = bench::fixed(r.median, 3) + "x time",
                 .target = "<= " + bench::fixed(target, 2) + "x",
                 .met = r.median <= target,
                 .spread = bench::ratioRange(r, 3)});
}

// --- the figures

struct Options {
  std::optional<int> pairs;  // every figure's pairs, for a short run
};

int pairsOf(const Options& o, int full) { return o.pairs.value_or(full); }

// How a publish figure takes its turns: messages a turn, and pairs.
struct Turns {
  int block = 0;
  int pairs = 0;

  // The ms columns: a side's time for kPublishFigure messages.
  double scale() const { return static_cast<double>(kPublishFigure) / block; }
};

constexpr Turns kPublishTurns{.block = kPublishBlock, .pairs = kPublishPairs};
constexpr Turns kFloorTurns{.block = kFloorBlock, .pairs = kFloorPairs};

// Our client in turns of `turns.block` messages against as many of
// `publishOne` (the baseline); both connections stay open side by side
// throughout.
template <class PublishOne>
Paired publishPaired(const Options& o, Transport transport, mqtt::Protocol protocol, const char* clientId,
                     Turns turns, PublishOne&& publishOne, base::Logger* logger = nullptr) {
  const std::string payload = eventPayload();
  OurSession client(clientId, transport, protocol, logger);
  const auto ctx = base::Context::background();
  auto ours = [&] {
    for (int i = 0; i < turns.block; ++i) {
      if (auto sent = client->publishQos1(ctx, kEventTopic, payload, false); !sent) {
        die("publish: " + sent.error().message());
      }
    }
  };
  auto baseline = [&] {
    for (int i = 0; i < turns.block; ++i) publishOne();
  };
  Paired p = alternate(pairsOf(o, turns.pairs), ours, baseline);
  client.close();
  return p;
}

// The rows of one figure for each setting of MQTT_PROTOCOL and transport:
// 3.1.1 as the rows have always read, the default (auto) with "default
// (auto: MQTT 5)" after the figure's name. The baseline speaks the version
// of our first CONNECT, which the default keeps against this broker.
struct Variant {
  mqtt::Protocol protocol;
  Transport transport;

  mqtt::Version version() const { return sessionProtocol(protocol).version; }
  bool byDefault() const { return protocol == mqtt::Protocol::kAuto; }
  bool tls() const { return transport == Transport::tls; }
  // "floor tcp", "floor tls default": for the details on standard error.
  std::string name(const char* figure) const {
    return std::string(figure) + (tls() ? " tls" : " tcp") + (byDefault() ? " default" : "");
  }
};

constexpr Variant kVariants[] = {
    {mqtt::Protocol::kV311, Transport::tcp},
    {mqtt::Protocol::kV311, Transport::tls},
    {mqtt::Protocol::kAuto, Transport::tcp},
    {mqtt::Protocol::kAuto, Transport::tls},
};

void runFloor(const Options& o) {
  const std::string payload = eventPayload();
  for (const Variant& v : kVariants) {
    FloorPublisher floor(v.transport, payload, v.version());
    const std::string figure = std::string("publish floor") +
                               (v.byDefault() ? ", default (auto: MQTT 5)" : "") +
                               (v.tls() ? ", TLS: 10,000 QoS 1, ours against bare OpenSSL"
                                        : ", TCP: 10,000 QoS 1, ours against a bare socket loop");
    reportTime(v.name("floor").c_str(), figure,
               publishPaired(o, v.transport, v.protocol, "bench-publish-paired", kFloorTurns,
                             [&] { floor.publish(); }),
               kFloorTurns.scale(), 1, 1.03);
  }
  // The price of LOG_LEVEL=debug: a record per publish, formatted and
  // written to /dev/null. No target; the figure is for the reader of docs/performance.md.
  const base::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!devNull.valid()) die("open /dev/null");
  base::Logger debugLog(devNull.get(), base::Level::kDebug);
  FloorPublisher floor(Transport::tcp, payload, mqtt::Version::kV311);
  const Paired p = publishPaired(
      o, Transport::tcp, mqtt::Protocol::kV311, "bench-publish-debug", kFloorTurns, [&] { floor.publish(); },
      &debugLog);
  const bench::Pairs r = p.timeRatios();
  printDetails("floor tcp debug", p, r);
  bench::report({.figure =
                     "publish floor, TCP, with LOG_LEVEL=debug writing to /dev/null: 10,000 QoS 1, ours "
                     "against a bare socket loop",
                 .ours = bench::fixed(p.oursMs() * kFloorTurns.scale(), 1) + " ms",
                 .baseline = bench::fixed(p.baselineMs() * kFloorTurns.scale(), 1) + " ms",
                 .result = bench::fixed(r.median, 3) + "x time",
                 .target = "",
                 .met = false,
                 .spread = bench::ratioRange(r, 3)});
}

void runPublish(const Options& o) {
  const std::string payload = eventPayload();
  for (const Variant& v : kVariants) {
    MosquittoPublisher libmosquitto("bench-publish-libmosquitto", v.transport, v.version());
    const std::string figure = std::string(v.tls() ? "publish over TLS" : "publish") +
                               (v.byDefault() ? ", default (auto: MQTT 5)" : "") +
                               ": 10,000 QoS 1 messages, one in flight";
    reportTime(v.name("publish").c_str(), figure,
               publishPaired(o, v.transport, v.protocol, "bench-publish-ours", kPublishTurns,
                             [&] { libmosquitto.publish(kEventTopic, payload, false); }),
               kPublishTurns.scale(), 1, 1.05);
  }
}

// Each connect: TCP, the handshake, CONNECT with the will and its CONNACK;
// then DISCONNECT, the closing alert and the close. Ours reads its files at
// every connect, so the baseline starts from a fresh handle each time, which
// makes libmosquitto read the CA file at every connect too.
void connectAndClose(mqtt::Client& client) {
  const auto ctx = base::Context::background();
  for (int i = 0; i < kConnectBlock; ++i) {
    if (auto c = client.connect(ctx, benchWill()); !c) die("connect: " + c.error().message());
    (void)client.close();
  }
}

void runConnect(const Options& o) {
  constexpr double kScale = 1.0 / kConnectBlock;
  mqtt::Client full(ourConfig("bench-connect-ours", Transport::tls, mqtt::Protocol::kV311));
  auto ours = [&] { connectAndClose(full); };
  auto libmosquitto = [] {
    for (int i = 0; i < kConnectBlock; ++i)
      MosquittoPublisher client("bench-connect-libmosquitto", Transport::tls);
  };
  reportTime("connect", "connect over TLS: handshake, CONNECT/CONNACK, close",
             alternate(pairsOf(o, kConnectPairs), ours, libmosquitto), kScale, 2, 1.10);

  // Resumed against full, both ours. The first connect of the alternation's
  // uncounted pair fills the cache.
  mqtt::Client resuming(
      ourConfig("bench-connect-resumed", Transport::tls, mqtt::Protocol::kV311, resumeSessions()));
  auto resumed = [&] { connectAndClose(resuming); };
  const Paired p = alternate(pairsOf(o, kResumePairs), resumed, ours);
  const ResumeProbe probe = probeResumption();
  const bench::Pairs r = p.timeRatios();
  printDetails("connect resumed", p, r);
  std::fprintf(stderr, "resumption probe: %d of %d handshakes resumed\n", probe.resumed, probe.total);
  bench::report({.figure = "connect over TLS resuming the last session (baseline: ours, full handshake)",
                 .ours = bench::fixed(p.oursMs() * kScale, 2) + " ms",
                 .baseline = bench::fixed(p.baselineMs() * kScale, 2) + " ms",
                 .result = bench::fixed(r.median, 3) + "x time, " + std::to_string(probe.resumed) + " of " +
                           std::to_string(probe.total) + " resumed",
                 .target = "every one resumed",
                 .met = probe.resumed == probe.total,
                 .spread = bench::ratioRange(r, 3)});
}

void runPoll(const Options& o) {
  const PollTraffic& traffic = pollTraffic();

  const exporter::Exporter exporter = pollExporter();
  OurSession session("bench-poll-ours", Transport::tcp, mqtt::Protocol::kV311);
  app::ClientPublisher publisher(session.client());
  const auto ctx = base::Context::background();
  auto ours = [&] {
    const auto polled = exporter.pollOnce(ctx, publisher, backlogStart(), {});
    if (polled.err) die("poll: " + polled.err->message());
    if (polled.cursor.afterId != std::to_string(kBacklogRows)) die("the poll stopped short of the backlog");
  };

  MosquittoPublisher client("bench-poll-libmosquitto");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, (std::string("Authorization: Bearer ") + kToken).c_str()),
      curl_slist_free_all);
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  auto direct = [&] {
    for (const auto& page : traffic.pages) {
      body.clear();
      curl_easy_setopt(curl.get(), CURLOPT_URL, page.url.c_str());
      long status = 0;
      if (curl_easy_perform(curl.get()) != CURLE_OK ||
          curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
        die("the recorder did not answer a page");
      }
      for (const auto& m : page.messages) client.publish(m.topic, m.payload, m.retain);
    }
  };
  reportTime("poll", "poll: one pollOnce over 1,000 rows (10 pages)",
             alternate(pairsOf(o, kPollPairs), ours, direct), 1.0, 1, 1.10);
}

void runDecode(const Options& o) {
  const std::string& page = bigPage();
  std::size_t decoded = 0;
  auto ours = [&] {
    auto rows = recorder::decodeDetections(page);
    if (!rows || rows->empty()) die("the page did not decode");
    decoded += rows->size();
  };
  auto nlohmann = [&] {
    const auto doc = nlohmann::json::parse(page);
    decoded += doc.size();
  };
  const Paired p = alternate(pairsOf(o, kDecodePairs), ours, nlohmann);
  // Throughput: the baseline's time over ours, pair by pair.
  const bench::Pairs r = bench::pairRatios(Paired::wall(p.baseline), Paired::wall(p.ours));
  printDetails("decode (ratio: throughput)", p, r);
  const double mib = static_cast<double>(page.size()) / (1 << 20);
  const double a = mib / (p.oursMs() / 1000), b = mib / (p.baselineMs() / 1000);
  bench::report({.figure = "decode: a 4 MiB page of rows",
                 .ours = bench::fixed(a, 0) + " MiB/s",
                 .baseline = bench::fixed(b, 0) + " MiB/s",
                 .result = bench::fixed(r.median, 2) + "x throughput",
                 .target = ">= 1.00x",
                 .met = r.median >= 1.0,
                 .spread = bench::ratioRange(r, 2)});
  if (decoded == 0) die("nothing decoded");
}

struct Figure {
  const char* name;
  void (*run)(const Options&);
};

constexpr Figure kFigures[] = {
    {"floor", &runFloor}, {"publish", &runPublish}, {"connect", &runConnect},
    {"poll", &runPoll},   {"decode", &runDecode},
};

}  // namespace

int main(int argc, char** argv) {
  bench::CommandLine line{.program = "throughput_bench", .figures = {}, .maxPairs = 100'000};
  for (const Figure& f : kFigures) line.figures.emplace_back(f.name);
  const auto choice = bench::parseCommandLine(line, argc, argv);
  if (!choice) return 2;
  const Options options{.pairs = choice->pairs};

  base::HttpGlobal http;
  mosquitto_lib_init();
  bool measured = true;
  for (const Figure& f : kFigures) {
    if (!choice->figures.contains(f.name)) continue;
    const auto began = Clock::now();
    try {
      f.run(options);
      std::fprintf(stderr, "%s: done in %.1f s\n", f.name,
                   std::chrono::duration<double>(Clock::now() - began).count());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: FAILED: %s\n", f.name, e.what());
      measured = false;
    }
  }
  mosquitto_lib_cleanup();
  return measured ? 0 : 1;
}
