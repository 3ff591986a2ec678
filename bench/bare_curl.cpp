// The baseline of the process benchmarks: a program with the sidecar's shared
// libraries that does the sidecar's HTTP work with libcurl's easy interface
// and nothing else, so that what the sidecar costs beyond it is what its own
// code adds.
//
//   bare_curl once <url> [<broker-port> [<ca-file>]]
//       one GET of <url>, then "ready" on standard output, then waits for
//       SIGTERM: its memory is the floor of a process that has made a request.
//       With a broker port, it also holds one MQTT connection to 127.0.0.1 on
//       that port (bare_mqtt.h: CONNECT and CONNACK, then nothing): over plain
//       TCP, or with a CA file over TLS, trusting <ca-file>, or with "-" the
//       system's store (SSL_CERT_FILE honoured): the floor of a process that
//       has made a request and holds a connection to the broker.
//   bare_curl loop <get-url> <post-url> <period-ms> <limit-ms>
//       one GET of <get-url> and one heartbeat POST to <post-url> at once and
//       then every <period-ms> at a fixed rate, on two handles kept for the
//       whole run (so that connections are reused, as the sidecar's are),
//       until SIGTERM; it also ends by itself after <limit-ms>, so that a
//       harness that died cannot leave it running.
//   bare_curl loop-mqtt <get-url> <post-url> <period-ms> <limit-ms> <broker-port> <topic-prefix> <state-dir>
//       the sidecar's work with nothing of its own around it: like loop, but
//       each GET asks <get-url> for the detections after the last row seen,
//       with the sidecar's query (from, after_id, limit 100, starting a
//       minute back) and pages on while a page comes back full; each new row
//       is published as it came, twice, with QoS 1 over one plain MQTT
//       connection to 127.0.0.1:<broker-port> (bare_mqtt.h), to
//       <topic-prefix>/detections and retained to
//       <topic-prefix>/latest_detection, each waiting for its PUBACK; a
//       PINGREQ when nothing was sent for 15 s. Rows are found by scanning
//       for their "id" and "time_ms", not decoded. After each poll that moved
//       the position, the position is kept durably in <state-dir>/cursor.json
//       with the system calls the sidecar's save makes: a new file beside it,
//       written and flushed to disk, renamed over it, the directory flushed.
//
// Exit status 0 after SIGTERM (or the limit), 1 when a request failed, 2 on
// wrong arguments.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bare_mqtt.h"

namespace {

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// Torn down after every handle is gone.
class CurlGlobal {
 public:
  CurlGlobal() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  ~CurlGlobal() {
    if (ok_) curl_global_cleanup();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// The sidecar reads every answer; so do we, and drop it.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

Easy newHandle(const char* url) {
  Easy easy(curl_easy_init());
  if (easy == nullptr) return easy;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 5000L);
  return easy;
}

// One transfer on `easy`; false (with the reason on stderr) unless it ended
// with a 2xx answer.
bool perform(CURL* easy, const char* what) {
  const CURLcode rc = curl_easy_perform(easy);
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "bare_curl: %s: %s\n", what, curl_easy_strerror(rc));
    return false;
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    std::fprintf(stderr, "bare_curl: %s: HTTP %ld\n", what, status);
    return false;
  }
  return true;
}

// The broker of `once`: a port, and for TLS a trust store.
struct Broker {
  int port = 0;
  bool tls = false;
  std::string caFile;  // with TLS; empty: the system's store
};

int once(const char* url, const std::optional<Broker>& broker) {
  // Blocked before anything else, so that a SIGTERM sent as soon as "ready"
  // is read waits for sigwait instead of ending the process.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);

  const CurlGlobal global;
  if (!global.ok()) return 1;
  {
    const Easy get = newHandle(url);
    if (get == nullptr || !perform(get.get(), "GET")) return 1;
    bench::SslCtxPtr tls;
    std::optional<bench::BareConn> conn;
    if (broker) {
      try {
        if (broker->tls) tls = bench::bareTlsContext(broker->caFile);
        conn.emplace(broker->port, tls.get());
        bench::bareMqttConnect(*conn, "bare-curl");
      } catch (const std::exception& e) {
        std::fprintf(stderr, "bare_curl: broker: %s\n", e.what());
        return 1;
      }
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&term, &sig);
  }
  return 0;
}

volatile sig_atomic_t stopRequested = 0;

void onTerm(int) { stopRequested = 1; }

std::int64_t nanos(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

timespec fromNanos(std::int64_t n) {
  return timespec{.tv_sec = static_cast<time_t>(n / 1'000'000'000),
                  .tv_nsec = static_cast<long>(n % 1'000'000'000)};
}

// Sleeps until `deadline` (CLOCK_MONOTONIC); false when SIGTERM came first.
bool sleepUntil(std::int64_t deadline) {
  const timespec until = fromNanos(deadline);
  while (stopRequested == 0) {
    const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    if (rc == 0) return stopRequested == 0;
    if (rc != EINTR) return false;
  }
  return false;
}

// SIGTERM sets the stop flag. No SA_RESTART: the signal ends a sleep at once.
void catchTerm() {
  struct sigaction term{};
  term.sa_handler = &onTerm;
  sigemptyset(&term.sa_mask);
  sigaction(SIGTERM, &term, nullptr);
}

int loop(const char* getUrl, const char* postUrl, std::int64_t periodMs, std::int64_t limitMs) {
  catchTerm();

  const CurlGlobal global;
  if (!global.ok()) return 1;
  const Easy get = newHandle(getUrl);
  const Easy post = newHandle(postUrl);
  if (get == nullptr || post == nullptr) return 1;
  static constexpr char kHeartbeat[] = R"({"ready":true,"health":"Home Assistant MQTT connected"})";
  const HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  curl_easy_setopt(post.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(post.get(), CURLOPT_POSTFIELDS, kHeartbeat);
  curl_easy_setopt(post.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(sizeof kHeartbeat - 1));

  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t start = nanos(now);
  const std::int64_t end = start + limitMs * 1'000'000;
  // Deadlines count from the start, so the rate does not drift with the
  // time the requests take.
  for (std::int64_t next = start; next < end && stopRequested == 0; next += periodMs * 1'000'000) {
    if (!sleepUntil(next)) break;
    if (!perform(get.get(), "GET") || !perform(post.get(), "POST")) return 1;
  }
  if (stopRequested == 0) sleepUntil(end);
  return 0;
}

// ---------------------------------------------------------------------------
// loop-mqtt

std::size_t keep(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

std::int64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return nanos(now);
}

// The reading position, as the sidecar keeps it: the time of the last row
// handled and its id.
struct Position {
  std::int64_t fromMs = 0;
  std::string afterId;
};

// The rows of a page as they came, and the position after them. A row is an
// object of the array; its "id" (a string) and "time_ms" (a number) are found
// by looking for their keys, which the recorder writes without spaces.
struct Page {
  std::vector<std::string_view> rows;
  Position next;
};

std::optional<Page> scanPage(std::string_view body, Position at) {
  Page page{.rows = {}, .next = std::move(at)};
  int depth = 0;
  bool inString = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (depth++ == 1 && c == '{') start = i;
    } else if (c == '}' || c == ']') {
      if (--depth == 1 && c == '}') {
        const std::string_view row = body.substr(start, i + 1 - start);
        constexpr std::string_view kId = R"("id":")";
        constexpr std::string_view kTime = R"("time_ms":)";
        const std::size_t id = row.find(kId);
        const std::size_t time = row.find(kTime);
        if (id == std::string_view::npos || time == std::string_view::npos) return std::nullopt;
        const std::size_t idStart = id + kId.size();
        const std::size_t idEnd = row.find('"', idStart);
        const char* timeStart = row.data() + time + kTime.size();
        std::int64_t ms = 0;
        if (idEnd == std::string_view::npos ||
            std::from_chars(timeStart, row.data() + row.size(), ms).ec != std::errc()) {
          return std::nullopt;
        }
        page.next = {ms, std::string(row.substr(idStart, idEnd - idStart))};
        page.rows.push_back(row);
      }
    }
  }
  if (depth != 0) return std::nullopt;
  return page;
}

// One plain MQTT connection that publishes with QoS 1 and waits for each
// PUBACK; the broker sends nothing else to a client that has not subscribed.
class Publisher {
 public:
  Publisher(int port, const std::string& clientId) : conn_(port, nullptr) {
    bench::bareMqttConnect(conn_, clientId);
    lastSent_ = monotonicNanos();
  }

  void publish(std::string_view topic, std::string_view payload, bool retain) {
    id_ = static_cast<std::uint16_t>(id_ == 0xffff ? 1 : id_ + 1);
    const std::size_t remaining = 2 + topic.size() + 2 + payload.size();
    packet_.clear();
    packet_.push_back(static_cast<std::uint8_t>(0x32 | (retain ? 1 : 0)));
    for (std::size_t left = remaining;;) {
      const auto digit = static_cast<std::uint8_t>(left % 128);
      left /= 128;
      packet_.push_back(static_cast<std::uint8_t>(digit | (left > 0 ? 0x80 : 0)));
      if (left == 0) break;
    }
    packet_.push_back(static_cast<std::uint8_t>(topic.size() >> 8));
    packet_.push_back(static_cast<std::uint8_t>(topic.size()));
    packet_.insert(packet_.end(), topic.begin(), topic.end());
    packet_.push_back(static_cast<std::uint8_t>(id_ >> 8));
    packet_.push_back(static_cast<std::uint8_t>(id_));
    packet_.insert(packet_.end(), payload.begin(), payload.end());
    conn_.write(packet_);
    lastSent_ = monotonicNanos();
    std::uint8_t ack[4];
    conn_.read(ack);
    if (ack[0] != 0x40 || ack[1] != 2 || ack[2] != (id_ >> 8) || ack[3] != (id_ & 0xff)) {
      throw std::runtime_error("not the PUBACK of the message sent");
    }
  }

  // PINGREQ and its PINGRESP when nothing was sent for half the keep-alive.
  void keepAlive() {
    if (monotonicNanos() - lastSent_ < 15'000'000'000) return;
    static constexpr std::uint8_t kPing[] = {0xc0, 0x00};
    conn_.write(kPing);
    lastSent_ = monotonicNanos();
    std::uint8_t pong[2];
    conn_.read(pong);
    if (pong[0] != 0xd0 || pong[1] != 0) throw std::runtime_error("not a PINGRESP");
  }

  void disconnect() {
    static constexpr std::uint8_t kDisconnect[] = {0xe0, 0x00};
    conn_.write(kDisconnect);
  }

 private:
  bench::BareConn conn_;
  std::vector<std::uint8_t> packet_;
  std::uint16_t id_ = 0;
  std::int64_t lastSent_ = 0;
};

struct LoopMqtt {
  const char* getUrl;
  const char* postUrl;
  std::int64_t periodMs;
  std::int64_t limitMs;
  int brokerPort;
  std::string topicPrefix;
  std::string stateDir;
};

// Fetches and publishes every row after `at`, page after page; the position
// after the last row published.
std::optional<Position> pollOnce(CURL* get, const LoopMqtt& args, Publisher& mqtt, Position at,
                                 std::string& body) {
  constexpr int kPageSize = 100;
  const std::string detections = args.topicPrefix + "/detections";
  const std::string latest = args.topicPrefix + "/latest_detection";
  for (;;) {
    // The sidecar's query, its names in the same order.
    std::string url = args.getUrl;
    url += at.afterId.empty() ? "?" : "?after_id=" + at.afterId + "&";
    url += "cursor=ingest&from=" + std::to_string(at.fromMs) + "&limit=" + std::to_string(kPageSize) +
           "&order=asc";
    curl_easy_setopt(get, CURLOPT_URL, url.c_str());
    body.clear();
    if (!perform(get, "GET")) return std::nullopt;
    auto page = scanPage(body, at);
    if (!page) {
      std::fputs("bare_curl: GET: not a page of rows\n", stderr);
      return std::nullopt;
    }
    for (const std::string_view row : page->rows) {
      mqtt.publish(detections, row, false);
      mqtt.publish(latest, row, true);
    }
    at = std::move(page->next);
    if (page->rows.size() < kPageSize) return at;
  }
}

// Keeps `at` in `dir`/cursor.json as the sidecar keeps its position; false,
// said on standard error, when a step fails.
bool savePosition(const std::string& dir, const Position& at) {
  const auto failed = [](const char* step) {
    std::fprintf(stderr, "bare_curl: save position: %s: %s\n", step, std::strerror(errno));
    return false;
  };
  struct stat info{};
  if (::stat(dir.c_str(), &info) != 0) return failed("stat");
  std::uint64_t suffix = 0;
  if (::getrandom(&suffix, sizeof suffix, 0) != sizeof suffix) return failed("getrandom");
  const std::string temp = dir + "/.cursor-" + std::to_string(suffix);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failed("open");
  const std::string text = R"({"binding":{"version":1,"resource":"detections"},"from_ms":)" +
                           std::to_string(at.fromMs) + R"(,"after_id":")" + at.afterId + "\"}\n";
  const bool written =
      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) return failed("write");
  if (::rename(temp.c_str(), (dir + "/cursor.json").c_str()) != 0) return failed("rename");
  const int directory = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return failed("open directory");
  const bool flushed = ::fsync(directory) == 0;
  ::close(directory);
  return flushed || failed("fsync directory");
}

int loopMqtt(const LoopMqtt& args) {
  catchTerm();

  const CurlGlobal global;
  if (!global.ok()) return 1;
  const Easy get = newHandle(args.getUrl);
  const Easy post = newHandle(args.postUrl);
  if (get == nullptr || post == nullptr) return 1;
  std::string body;
  curl_easy_setopt(get.get(), CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(get.get(), CURLOPT_WRITEDATA, &body);
  static constexpr char kHeartbeat[] = R"({"ready":true,"health":"Home Assistant MQTT connected"})";
  const HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  curl_easy_setopt(post.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(post.get(), CURLOPT_POSTFIELDS, kHeartbeat);
  curl_easy_setopt(post.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(sizeof kHeartbeat - 1));

  try {
    Publisher mqtt(args.brokerPort, "bare-curl-" + std::to_string(::getpid()));
    // The sidecar's first position: a minute back.
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    Position at{.fromMs = nanos(wall) / 1'000'000 - 60'000, .afterId = {}};

    const std::int64_t start = monotonicNanos();
    const std::int64_t end = start + args.limitMs * 1'000'000;
    for (std::int64_t next = start; next < end && stopRequested == 0; next += args.periodMs * 1'000'000) {
      if (!sleepUntil(next)) break;
      auto polled = pollOnce(get.get(), args, mqtt, std::move(at), body);
      if (!polled || !perform(post.get(), "POST")) return 1;
      const bool moved = polled->fromMs != at.fromMs || polled->afterId != at.afterId;
      at = std::move(*polled);
      if (moved && !savePosition(args.stateDir, at)) return 1;
      mqtt.keepAlive();
    }
    if (stopRequested == 0) sleepUntil(end);
    mqtt.disconnect();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bare_curl: broker: %s\n", e.what());
    return 1;
  }
  return 0;
}

bool parsePositive(std::string_view text, std::int64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The one use of libutf8proc, so that the linker keeps it: the sidecar maps
  // it, and a baseline without it would have a lower memory floor.
  if (utf8proc_version() == nullptr) return 1;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "once" && argc == 3) return once(argv[2], std::nullopt);
  if (std::int64_t port = 0;
      mode == "once" && (argc == 4 || argc == 5) && parsePositive(argv[3], port) && port < 65536) {
    if (argc == 4) return once(argv[2], Broker{.port = static_cast<int>(port), .tls = false, .caFile = {}});
    const std::string_view ca = argv[4];
    return once(argv[2], Broker{.port = static_cast<int>(port),
                                .tls = true,
                                .caFile = ca == "-" ? std::string() : std::string(ca)});
  }
  std::int64_t period = 0;
  std::int64_t limit = 0;
  if (mode == "loop" && argc == 6 && parsePositive(argv[4], period) && parsePositive(argv[5], limit)) {
    return loop(argv[2], argv[3], period, limit);
  }
  if (std::int64_t port = 0; mode == "loop-mqtt" && argc == 9 && parsePositive(argv[4], period) &&
                             parsePositive(argv[5], limit) && parsePositive(argv[6], port) && port < 65536) {
    return loopMqtt({argv[2], argv[3], period, limit, static_cast<int>(port), argv[7], argv[8]});
  }
  std::fputs(
      "usage: bare_curl once <url> [<broker-port> [<ca-file or ->]]\n"
      "       bare_curl loop <get-url> <post-url> <period-ms> <limit-ms>\n"
      "       bare_curl loop-mqtt <get-url> <post-url> <period-ms> <limit-ms> <broker-port> <topic-prefix> "
      "<state-dir>\n",
      stderr);
  return 2;
}
