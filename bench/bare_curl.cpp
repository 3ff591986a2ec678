// The baseline of the process benchmarks: a program with the sidecar's shared
// libraries that does the sidecar's HTTP work with libcurl's easy interface
// and nothing else, so that what the sidecar costs beyond it is what its own
// code adds.
//
//   bare_curl once <url> [<broker-port> <ca-file>]
//       one GET of <url>, then "ready" on standard output, then waits for
//       SIGTERM: its memory is the floor of a process that has made a request.
//       With a broker port, it also holds one MQTT connection over TLS to
//       127.0.0.1 on that port (bare_mqtt.h: CONNECT and CONNACK, then
//       nothing), trusting <ca-file>, or with "-" the system's store
//       (SSL_CERT_FILE honoured): the floor of a process that has made a
//       request and holds a TLS connection to the broker.
//   bare_curl loop <get-url> <post-url> <period-ms> <limit-ms>
//       one GET of <get-url> and one heartbeat POST to <post-url> at once and
//       then every <period-ms> at a fixed rate, on two handles kept for the
//       whole run (so that connections are reused, as the sidecar's are),
//       until SIGTERM; it also ends by itself after <limit-ms>, so that a
//       harness that died cannot leave it running.
//
// Exit status 0 after SIGTERM (or the limit), 1 when a request failed, 2 on
// wrong arguments.
#include <curl/curl.h>
#include <signal.h>
#include <time.h>
#include <utf8proc.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The broker and trust store of `once`: a port and a CA file or "-".
struct BrokerTls {
  int port = 0;
  std::string caFile;  // empty: the system's store
};

int once(const char* url, const std::optional<BrokerTls>& broker) {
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
        tls = bench::bareTlsContext(broker->caFile);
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

int loop(const char* getUrl, const char* postUrl, std::int64_t periodMs, std::int64_t limitMs) {
  // No SA_RESTART: the signal ends the sleep at once.
  struct sigaction term {};
  term.sa_handler = &onTerm;
  sigemptyset(&term.sa_mask);
  sigaction(SIGTERM, &term, nullptr);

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
  if (std::int64_t port = 0; mode == "once" && argc == 5 && parsePositive(argv[3], port) && port < 65536) {
    const std::string_view ca = argv[4];
    return once(argv[2], BrokerTls{static_cast<int>(port), ca == "-" ? std::string() : std::string(ca)});
  }
  std::int64_t period = 0;
  std::int64_t limit = 0;
  if (mode == "loop" && argc == 6 && parsePositive(argv[4], period) && parsePositive(argv[5], limit)) {
    return loop(argv[2], argv[3], period, limit);
  }
  std::fputs(
      "usage: bare_curl once <url> [<broker-port> <ca-file or ->]\n"
      "       bare_curl loop <get-url> <post-url> <period-ms> <limit-ms>\n",
      stderr);
  return 2;
}
