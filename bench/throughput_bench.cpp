// Publish, connect, poll and decode, each beside a baseline that does the
// same work with the reference libraries (or a bare loop) and nothing else, in
// the same run:
//
//   publish  10,000 QoS 1 messages of a detection event's size, one in flight,
//            over plain TCP and over TLS: mqtt::Client, its keep-alive
//            running beside it as in a session, against a bare loop that
//            writes prepared PUBLISH bytes and reads each PUBACK (the floor;
//            the two take turns in blocks of 500), and against libmosquitto
//            waiting for each PUBACK.
//   connect  TCP, TLS handshake, CONNECT/CONNACK and close, 100 times:
//            mqtt::Client against libmosquitto, both reading the CA file at
//            each connect; and ours resuming the last session.
//   poll     one pollOnce over a 1,000-row backlog (10 pages of 100) against a
//            real broker and a loopback recorder, against the same requests
//            (libcurl) and publishes (libmosquitto) replayed with no logic.
//   decode   a 4 MiB page of rows: the feed decoder against nlohmann/json
//            parsing the same bytes into a document.
//
// Repetitions of ours and of the baseline are interleaved at random, and each
// figure is the ratio of their medians. One broker serves everything, with a
// plain and a TLS listener (certificates made at start by support::TestCa).
// --benchmark_filter=Decode and the like run a part.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

#include "bare_mqtt.h"
#include "base/context.h"
#include "base/http.h"
#include "base/tls.h"
#include "config.h"
#include "exporter/cursor.h"
#include "exporter/detection.h"
#include "exporter/exporter.h"
#include "mqtt/client.h"
#include "mqtt/packet.h"
#include "publisher.h"
#include "report.h"
#include "support/certs.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"

namespace {

constexpr int kPublishCount = 10'000;
constexpr int kConnectCount = 100;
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

// --- Our MQTT client and libmosquitto, each connected the way it is used.

enum class Transport { tcp, tls };

// Over TLS: trusting the test CA, the name checked being 127.0.0.1.
mqtt::Config ourConfig(const std::string& clientId, Transport transport,
                       std::shared_ptr<base::TlsSessionCache> sessions = nullptr) {
  mqtt::Config cfg{.addr = transport == Transport::tls ? broker().tlsAddr() : broker().addr(),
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
// keep-alive.
class OurSession {
 public:
  OurSession(const std::string& clientId, Transport transport)
      : client_(mqtt::newClient(ourConfig(clientId, transport))) {
    const auto ctx = base::Context::background().withTimeout(std::chrono::seconds(10));
    if (auto c = client_->connect(ctx, benchWill()); !c) die("connect: " + c.error().message());
    keeper_ = std::jthread([this] {
      if (auto kept = client_->keepAlive(kept_); !kept) die("keep-alive: " + kept.error().message());
    });
  }
  OurSession(const OurSession&) = delete;
  OurSession& operator=(const OurSession&) = delete;
  ~OurSession() { close(); }

  const std::shared_ptr<mqtt::Client>& client() const { return client_; }
  mqtt::Client* operator->() const { return client_.get(); }

  // The keep-alive stopped first, then DISCONNECT and the close.
  void close() {
    if (!keeper_.joinable()) return;
    kept_.cancel();
    keeper_.join();
    (void)client_->close();
  }

 private:
  std::shared_ptr<mqtt::Client> client_;
  base::Context kept_ = base::Context::background().withCancel();
  std::jthread keeper_;
};

// libmosquitto driven in the calling thread: connect and run its loop until
// the CONNACK; publish, then run its loop until the PUBACK for that message
// has come back. Over TLS it trusts the test CA (mosquitto_tls_set), which it
// reads at the connect. mosquitto_lib_init is main's.
class MosquittoPublisher {
 public:
  explicit MosquittoPublisher(const std::string& clientId, Transport transport = Transport::tcp) {
    handle_ = mosquitto_new(clientId.c_str(), true, this);
    if (handle_ == nullptr) die("mosquitto_new failed");
    // As our client does: a small packet leaves at once.
    mosquitto_int_option(handle_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_will_set(handle_, "bench/status", 7, "offline", 0, true);
    if (transport == Transport::tls && mosquitto_tls_set(handle_, pki().ca.certFile().c_str(), nullptr,
                                                         nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
      die("mosquitto_tls_set failed");
    }
    mosquitto_connect_callback_set(handle_, [](mosquitto*, void* self, int rc) {
      static_cast<MosquittoPublisher*>(self)->connected_ = rc == 0 ? 1 : -1;
    });
    mosquitto_publish_callback_set(handle_, [](mosquitto*, void* self, int mid) {
      static_cast<MosquittoPublisher*>(self)->acked_ = mid;
    });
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
    if (mosquitto_publish(handle_, &mid, std::string(topic).c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain) != MOSQ_ERR_SUCCESS) {
      die("mosquitto_publish failed");
    }
    while (acked_ != mid) loopOnce();
  }

 private:
  void loopOnce() {
    if (const int rc = mosquitto_loop(handle_, 1000, 1); rc != MOSQ_ERR_SUCCESS) {
      die(std::string("mosquitto_loop: ") + mosquitto_strerror(rc));
    }
  }

  mosquitto* handle_ = nullptr;
  int connected_ = 0;
  int acked_ = 0;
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

void publishOurs(benchmark::State& state, Transport transport) {
  OurSession client("bench-publish-ours", transport);
  const std::string payload = eventPayload();
  const auto ctx = base::Context::background();
  for (auto _ : state) {
    for (int i = 0; i < kPublishCount; ++i) {
      if (auto sent = client->publishQos1(ctx, kEventTopic, payload, false); !sent) {
        state.SkipWithError(sent.error().message().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kPublishCount);
  client.close();
}

void publishLibmosquitto(benchmark::State& state, Transport transport) {
  MosquittoPublisher client("bench-publish-libmosquitto", transport);
  const std::string payload = eventPayload();
  for (auto _ : state) {
    for (int i = 0; i < kPublishCount; ++i) client.publish(kEventTopic, payload, false);
  }
  state.SetItemsProcessed(state.iterations() * kPublishCount);
}

// The floor: the same PUBLISH bytes, prepared once (only the packet
// identifier changes), written on a blocking socket (or SSL_write on one),
// and the 4-byte PUBACK read back and checked. Nothing else happens between.
class FloorPublisher {
 public:
  FloorPublisher(Transport transport, const std::string& payload)
      : tls_(transport == Transport::tls ? bench::bareTlsContext(pki().ca.certFile()) : nullptr),
        conn_(transport == Transport::tls ? broker().tlsPort() : broker().port(), tls_.get()),
        packet_(mqtt::encodePublish(kEventTopic, 1, payload, false)),
        idAt_(packet_.size() - payload.size() - 2) {
    bench::bareMqttConnect(conn_, "bench-publish-floor");
  }

  void publish() {
    id_ = id_ == 65535 ? 1 : static_cast<std::uint16_t>(id_ + 1);
    packet_[idAt_] = static_cast<std::uint8_t>(id_ >> 8);
    packet_[idAt_ + 1] = static_cast<std::uint8_t>(id_);
    conn_.write(packet_);
    conn_.read(ack_);
    if (ack_[0] != 0x40 || ack_[1] != 2 || ack_[2] != packet_[idAt_] || ack_[3] != packet_[idAt_ + 1]) {
      die("floor: not the PUBACK of the message");
    }
  }

 private:
  bench::SslCtxPtr tls_;
  bench::BareConn conn_;
  mqtt::Bytes packet_;
  std::size_t idAt_;
  std::uint16_t id_ = 0;
  std::array<std::uint8_t, 4> ack_{};
};

// Ours against the floor, paired: both connections stay open side by side and
// take turns in blocks of 500 messages (which goes first alternates too), so
// that the drift of a shared machine, whose other work comes and goes within
// seconds, falls on both alike. Each repetition sends 10,000 messages through
// each and reports both times and their ratio as counters.
void publishAgainstFloor(benchmark::State& state, Transport transport) {
  constexpr int kBlock = 500;
  const std::string payload = eventPayload();
  OurSession client("bench-publish-paired", transport);
  FloorPublisher floor(transport, payload);
  const auto ctx = base::Context::background();
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    Clock::duration ours{}, bare{};
    for (int block = 0; block < kPublishCount / kBlock; ++block) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool oursNow = (block + turn) % 2 == 0;
        const auto t0 = Clock::now();
        for (int i = 0; i < kBlock; ++i) {
          if (!oursNow) {
            floor.publish();
          } else if (auto sent = client->publishQos1(ctx, kEventTopic, payload, false); !sent) {
            state.SkipWithError(sent.error().message().c_str());
            return;
          }
        }
        (oursNow ? ours : bare) += Clock::now() - t0;
      }
    }
    const double oursMs = std::chrono::duration<double, std::milli>(ours).count();
    const double bareMs = std::chrono::duration<double, std::milli>(bare).count();
    state.counters["ours_ms"] = oursMs;
    state.counters["floor_ms"] = bareMs;
    state.counters["ratio"] = oursMs / bareMs;
  }
  state.SetItemsProcessed(state.iterations() * 2 * kPublishCount);
  client.close();
}

void BM_Publish_Floor(benchmark::State& state) { publishAgainstFloor(state, Transport::tcp); }
void BM_Publish_Ours(benchmark::State& state) { publishOurs(state, Transport::tcp); }
void BM_Publish_Libmosquitto(benchmark::State& state) { publishLibmosquitto(state, Transport::tcp); }
void BM_PublishTls_Floor(benchmark::State& state) { publishAgainstFloor(state, Transport::tls); }
void BM_PublishTls_Ours(benchmark::State& state) { publishOurs(state, Transport::tls); }
void BM_PublishTls_Libmosquitto(benchmark::State& state) { publishLibmosquitto(state, Transport::tls); }

// --- connect over TLS

// Each connect: TCP, the handshake, CONNECT with the will and its CONNACK;
// then DISCONNECT, the closing alert and the close. Ours reads its files at
// every connect, so the baseline starts from a fresh handle each time, which
// makes libmosquitto read the CA file at every connect too.
// kConnectCount connects and closes of `client` per iteration.
void connectAndClose(benchmark::State& state, mqtt::Client& client) {
  const auto ctx = base::Context::background();
  for (auto _ : state) {
    for (int i = 0; i < kConnectCount; ++i) {
      if (auto c = client.connect(ctx, benchWill()); !c) {
        state.SkipWithError(c.error().message().c_str());
        return;
      }
      (void)client.close();
    }
  }
  state.SetItemsProcessed(state.iterations() * kConnectCount);
}

void BM_ConnectTls_Ours(benchmark::State& state) {
  const auto client = mqtt::newClient(ourConfig("bench-connect-ours", Transport::tls));
  connectAndClose(state, *client);
}

void BM_ConnectTls_Libmosquitto(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kConnectCount; ++i)
      MosquittoPublisher client("bench-connect-libmosquitto", Transport::tls);
  }
  state.SetItemsProcessed(state.iterations() * kConnectCount);
}

// The sessions our resuming client keeps; the probe after the run goes on
// with the same cache.
const std::shared_ptr<base::TlsSessionCache>& resumeSessions() {
  static const auto sessions = std::make_shared<base::TlsSessionCache>();
  return sessions;
}

void BM_ConnectTls_OursResumed(benchmark::State& state) {
  const auto client = mqtt::newClient(ourConfig("bench-connect-resumed", Transport::tls, resumeSessions()));
  const auto ctx = base::Context::background();
  // A first connect, so that the cache holds a session before the timing starts.
  if (auto c = client->connect(ctx, benchWill()); !c) die("connect: " + c.error().message());
  (void)client->close();
  connectAndClose(state, *client);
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
  for (int i = 0; i < kConnectCount; ++i) {
    auto tcp = base::TcpConn::dial(ctx, broker().tlsAddr());
    if (!tcp) die("probe: " + tcp.error().message());
    auto conn = base::TlsConn::handshake(
        ctx, base::Clock::now() + std::chrono::seconds(10), std::move(*tcp), *tls,
        {.addr = broker().tlsAddr(), .name = "127.0.0.1", .role = "broker"}, resumeSessions());
    if (!conn) die("probe: " + conn.error().message());
    if (auto w = conn->write(mqtt::encodeConnect({.clientId = "bench-resume-probe", .keepAliveSeconds = 30}));
        !w) {
      die("probe: " + w.error().message());
    }
    if (auto acked = mqtt::readConnack(*conn); !acked) die("probe: " + acked.error().message());
    probe.resumed += conn->resumed() ? 1 : 0;
    ++probe.total;
    (void)conn->write(mqtt::encodeDisconnect());
    (void)conn->close();
  }
  return probe;
}

// --- poll

exporter::Exporter pollExporter() {
  app::Config cfg;
  cfg.nvrBaseUrl = recorder().baseUrl();
  cfg.nvrToken = kToken;
  cfg.cameraId = kCamera;
  cfg.cameraName = "Front door";
  auto made = exporter::Exporter::make(cfg.bridge());
  if (!made) die(made.error().message());
  return std::move(*made);
}

const exporter::Cursor& backlogStart() {
  static const exporter::Cursor cursor = exporter::newCursor(kCamera, "", kFirstRowMs - 60'000);
  return cursor;
}

void BM_Poll_Ours(benchmark::State& state) {
  const exporter::Exporter exporter = pollExporter();
  const OurSession session("bench-poll-ours", Transport::tcp);
  app::ClientPublisher publisher(session.client());
  const auto ctx = base::Context::background();
  for (auto _ : state) {
    const auto polled = exporter.pollOnce(ctx, publisher, backlogStart());
    if (polled.err || polled.cursor.afterId != std::to_string(kBacklogRows)) {
      state.SkipWithError(polled.err ? polled.err->message().c_str()
                                     : "the poll stopped short of the backlog");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBacklogRows);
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
    const auto polled = pollExporter().pollOnce(base::Context::background(), *publisher, backlogStart());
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

void BM_Poll_Direct(benchmark::State& state) {
  const PollTraffic& traffic = pollTraffic();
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
  for (auto _ : state) {
    for (const auto& page : traffic.pages) {
      body.clear();
      curl_easy_setopt(curl.get(), CURLOPT_URL, page.url.c_str());
      long status = 0;
      if (curl_easy_perform(curl.get()) != CURLE_OK ||
          curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
        state.SkipWithError("the recorder did not answer a page");
        return;
      }
      benchmark::DoNotOptimize(body.data());
      for (const auto& m : page.messages) client.publish(m.topic, m.payload, m.retain);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBacklogRows);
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

void BM_Decode_Ours(benchmark::State& state) {
  const std::string& page = bigPage();
  for (auto _ : state) {
    auto rows = exporter::decodeDetections(page);
    if (!rows || rows->empty()) {
      state.SkipWithError("the page did not decode");
      return;
    }
    benchmark::DoNotOptimize(rows->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}

void BM_Decode_Nlohmann(benchmark::State& state) {
  const std::string& page = bigPage();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(page);
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}

constexpr int kRepetitions = 9;

#define HAM_ONCE_EACH(bm) \
  BENCHMARK(bm)->Iterations(1)->Repetitions(kRepetitions)->UseRealTime()->Unit(benchmark::kMillisecond)
HAM_ONCE_EACH(BM_Publish_Floor);
HAM_ONCE_EACH(BM_Publish_Ours);
HAM_ONCE_EACH(BM_Publish_Libmosquitto);
HAM_ONCE_EACH(BM_PublishTls_Floor);
HAM_ONCE_EACH(BM_PublishTls_Ours);
HAM_ONCE_EACH(BM_PublishTls_Libmosquitto);
HAM_ONCE_EACH(BM_ConnectTls_Ours);
HAM_ONCE_EACH(BM_ConnectTls_Libmosquitto);
HAM_ONCE_EACH(BM_ConnectTls_OursResumed);
BENCHMARK(BM_Poll_Ours)
    ->Iterations(3)
    ->Repetitions(kRepetitions)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Poll_Direct)
    ->Iterations(3)
    ->Repetitions(kRepetitions)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Ours)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Nlohmann)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);

// Keeps the console output and remembers each benchmark's median.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) failed_ = true;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run;
      }
    }
  }

  bool failed() const { return failed_; }
  const Run* median(const std::string& name) const {
    const auto found = medians_.find(name);
    return found == medians_.end() ? nullptr : &found->second;
  }

 private:
  std::map<std::string, Run> medians_;
  bool failed_ = false;
};

// Milliseconds per iteration of a median run.
double millis(const benchmark::BenchmarkReporter::Run& run) {
  return run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
         benchmark::GetTimeUnitMultiplier(run.time_unit);
}

void reportTimes(const MedianReporter& results, const std::string& figure, const char* ours, const char* base,
                 double target) {
  const auto* a = results.median(ours);
  const auto* b = results.median(base);
  if (a == nullptr || b == nullptr) return;  // filtered out
  const double ratio = millis(*a) / millis(*b);
  bench::report({.figure = figure,
                 .ours = bench::fixed(millis(*a), 1) + " ms",
                 .baseline = bench::fixed(millis(*b), 1) + " ms",
                 .result = bench::fixed(ratio, 3) + "x time",
                 .target = "<= " + bench::fixed(target, 2) + "x",
                 .met = ratio <= target});
}

// The paired floor figure: the medians of ours, of the floor and of their
// ratio over the repetitions.
void reportFloor(const MedianReporter& results, const std::string& figure, const char* name) {
  const auto* run = results.median(name);
  if (run == nullptr) return;
  const auto counter = [&](const char* key) {
    const auto found = run->counters.find(key);
    return found == run->counters.end() ? 0.0 : static_cast<double>(found->second);
  };
  const double ratio = counter("ratio");
  bench::report({.figure = figure,
                 .ours = bench::fixed(counter("ours_ms"), 1) + " ms",
                 .baseline = bench::fixed(counter("floor_ms"), 1) + " ms",
                 .result = bench::fixed(ratio, 3) + "x time",
                 .target = "<= 1.05x",
                 .met = ratio <= 1.05});
}

// The same for one connect of a run of kConnectCount.
void reportConnects(const MedianReporter& results, const std::string& figure, const char* ours,
                    const char* base, double target) {
  const auto* a = results.median(ours);
  const auto* b = results.median(base);
  if (a == nullptr || b == nullptr) return;
  const double each = millis(*a) / kConnectCount, baseEach = millis(*b) / kConnectCount;
  bench::report({.figure = figure,
                 .ours = bench::fixed(each, 2) + " ms",
                 .baseline = bench::fixed(baseEach, 2) + " ms",
                 .result = bench::fixed(each / baseEach, 3) + "x time",
                 .target = "<= " + bench::fixed(target, 2) + "x",
                 .met = each / baseEach <= target});
}

}  // namespace

int main(int argc, char** argv) {
  // Random interleaving spreads drift of the machine over ours and the baseline alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  base::HttpGlobal http;
  mosquitto_lib_init();
  MedianReporter results;
  std::optional<ResumeProbe> probe;
  try {
    benchmark::RunSpecifiedBenchmarks(&results);
    if (results.median("BM_ConnectTls_OursResumed") != nullptr) probe = probeResumption();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "throughput_bench: %s\n", e.what());
    return 1;
  }
  if (results.failed()) return 1;

  reportFloor(results, "publish floor, TCP: 10,000 QoS 1, ours against a bare socket loop",
              "BM_Publish_Floor");
  reportFloor(results, "publish floor, TLS: 10,000 QoS 1, ours against bare OpenSSL", "BM_PublishTls_Floor");
  reportTimes(results, "publish: 10,000 QoS 1 messages, one in flight", "BM_Publish_Ours",
              "BM_Publish_Libmosquitto", 1.05);
  reportTimes(results, "publish over TLS: 10,000 QoS 1 messages, one in flight", "BM_PublishTls_Ours",
              "BM_PublishTls_Libmosquitto", 1.05);
  reportConnects(results, "connect over TLS: handshake, CONNECT/CONNACK, close", "BM_ConnectTls_Ours",
                 "BM_ConnectTls_Libmosquitto", 1.10);
  if (const auto* resumed = results.median("BM_ConnectTls_OursResumed"),
      *full = results.median("BM_ConnectTls_Ours");
      resumed != nullptr && full != nullptr && probe) {
    const double each = millis(*resumed) / kConnectCount, fullEach = millis(*full) / kConnectCount;
    std::fprintf(stderr, "resumption probe: %d of %d handshakes resumed\n", probe->resumed, probe->total);
    bench::report({.figure = "connect over TLS resuming the last session (baseline: ours, full handshake)",
                   .ours = bench::fixed(each, 2) + " ms",
                   .baseline = bench::fixed(fullEach, 2) + " ms",
                   .result = bench::fixed(each / fullEach, 3) + "x time, " + std::to_string(probe->resumed) +
                             " of " + std::to_string(probe->total) + " resumed",
                   .target = "every one resumed",
                   .met = probe->resumed == probe->total});
  }
  reportTimes(results, "poll: one PollOnce over 1,000 rows (10 pages)", "BM_Poll_Ours", "BM_Poll_Direct",
              1.10);
  if (const auto* ours = results.median("BM_Decode_Ours"), *base = results.median("BM_Decode_Nlohmann");
      ours != nullptr && base != nullptr) {
    const double mib = static_cast<double>(bigPage().size()) / (1 << 20);
    const double a = mib / (millis(*ours) / 1000), b = mib / (millis(*base) / 1000);
    bench::report({.figure = "decode: a 4 MiB page of rows",
                   .ours = bench::fixed(a, 0) + " MiB/s",
                   .baseline = bench::fixed(b, 0) + " MiB/s",
                   .result = bench::fixed(a / b, 2) + "x throughput",
                   .target = ">= 1.00x",
                   .met = a >= b});
  }
  mosquitto_lib_cleanup();
  return 0;
}
