// demo-recorder: a stand-in for the recorder's plug-in API, so that the
// sidecar can be watched end to end without a recorder. It serves the
// detection feed of one camera on 127.0.0.1, with a new synthetic detection
// every few seconds, and prints each heartbeat it receives as one line on
// standard output. It stops on SIGINT or SIGTERM.
//
//   demo-recorder [--camera ID] [--port N] [--token TOKEN] [--interval SECONDS] [--label TEXT]
//
// The first line it prints names the address it listens on, so that a caller
// that asked for port 0 can learn the port it got. Every line is led by the
// time and a label ("recorder" unless --label says otherwise), so that the
// lines of several recorders on one screen can be told apart.
#include <httplib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/text.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: demo-recorder [--camera ID] [--port N] [--token TOKEN] [--interval SECONDS] [--label TEXT]\n"
    "  --camera    the camera whose detections are served (default driveway)\n"
    "  --port      port on 127.0.0.1; 0 picks a free one (default 0)\n"
    "  --token     bearer token every request must carry (default: none asked for)\n"
    "  --interval  seconds between two detections, may have a fraction (default 2)\n"
    "  --label     printed after the time on every line (default recorder)\n";

// Every synthetic detection comes from this source; a request that filters on
// another source gets no rows.
constexpr std::string_view kSource = "main";

struct Options {
  std::string camera = "driveway";
  int port = 0;
  std::string token;
  std::chrono::milliseconds interval = 2s;
  std::string label = "recorder";
};

base::Result<Options> parseOptions(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 == argc) return base::fail("missing value after " + std::string(flag));
    const std::string_view value = argv[++i];
    if (flag == "--camera") {
      if (value.empty()) return base::fail("--camera must not be empty");
      opts.camera = value;
    } else if (flag == "--port") {
      const auto port = base::text::parseInt64(value);
      if (!port || *port < 0 || *port > 65535) return base::fail("--port must be a number from 0 to 65535");
      opts.port = static_cast<int>(*port);
    } else if (flag == "--token") {
      opts.token = value;
    } else if (flag == "--interval") {
      double secs = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
      if (ec != std::errc() || end != value.data() + value.size() || !(secs >= 0.1 && secs <= 86400)) {
        return base::fail("--interval must be a number of seconds from 0.1 to 86400");
      }
      opts.interval = std::chrono::milliseconds(std::llround(secs * 1000));
    } else if (flag == "--label") {
      // Kept to one printable line, so that it cannot break the line it leads.
      const bool printable = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
      });
      if (!printable) return base::fail("--label must be a non-empty text without control characters");
      opts.label = value;
    } else {
      return base::fail("unknown option " + std::string(flag));
    }
  }
  return opts;
}

// "2", "0.5": a duration as a short decimal number of seconds.
std::string seconds(std::chrono::milliseconds d) {
  char buf[32];  // room for any double in its shortest form
  const auto written = std::to_chars(buf, buf + sizeof buf, static_cast<double>(d.count()) / 1000);
  return std::string(buf, written.ptr);
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes `text` as one line, led by the local time and `label`, in a single
// write so that lines from concurrent requests never mix.
void printLine(std::string_view label, std::string_view text) {
  const time_t now = ::time(nullptr);
  struct tm local{};
  char stamp[16] = "??:??:??";
  if (::localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::string line = std::string(stamp) + "  " + std::string(label) + "  " + std::string(text) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost; serving goes on
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A JSON string literal: the texts we print come from a peer, and escaping
// keeps control characters away from the terminal.
std::string jsonQuoted(std::string_view s) {
  std::string out;
  base::json::appendString(out, s);
  return out;
}

// The camera's feed. Detection n (counting from 1) happened at
// start + (n - 1) * interval and exists once that time has come, so the feed
// grows by itself and never changes after construction: requests on any
// thread read it without a lock.
class Feed {
 public:
  Feed(std::int64_t startMs, std::int64_t intervalMs) : startMs_(startMs), intervalMs_(intervalMs) {}

  // The JSON array of at most `limit` detections after the position
  // (`fromMs`, `afterId`), in ascending order, like the recorder's answer.
  base::Result<std::string> page(std::int64_t fromMs, std::int64_t afterId, std::int64_t limit,
                                 std::string_view source) const {
    base::json::Writer out;
    out.beginArray();
    if (source.empty() || source == kSource) {
      const std::int64_t existing = count(nowMs());
      std::int64_t sent = 0;
      for (std::int64_t id = 1; id <= existing && sent < limit; ++id) {
        const std::int64_t timeMs = timeOf(id);
        if (timeMs < fromMs || (timeMs == fromMs && id <= afterId)) continue;
        writeRow(out, id, timeMs);
        ++sent;
      }
    }
    out.endArray();
    return std::move(out).finish();
  }

 private:
  std::int64_t timeOf(std::int64_t id) const { return startMs_ + (id - 1) * intervalMs_; }
  std::int64_t count(std::int64_t atMs) const {
    return atMs < startMs_ ? 0 : (atMs - startMs_) / intervalMs_ + 1;
  }

  static void writeRow(base::json::Writer& out, std::int64_t id, std::int64_t timeMs) {
    struct Kind {
      std::string_view eventType;
      std::string_view label;
    };
    static constexpr Kind kKinds[] = {
        {"person", "person"}, {"vehicle", "car"}, {"animal", "dog"}, {"motion", "motion"}};
    const Kind& kind = kKinds[(id - 1) % std::size(kKinds)];
    // Object detectors are sure to varying degrees; motion either is or is not.
    const double confidence = kind.eventType == "motion" ? 1.0 : static_cast<double>(55 + id * 37 % 41) / 100;
    out.beginObject();
    out.key("id").value(std::to_string(id));
    out.key("time_ms").value(timeMs);
    out.key("playback_ms").value(timeMs - 5000);  // the clip starts a little before the detection
    out.key("channel").value(1);
    out.key("event_type").value(kind.eventType);
    out.key("label").value(kind.label);
    out.key("confidence").value(confidence);
    out.key("source").value(kSource);
    out.endObject();
  }

  std::int64_t startMs_;
  std::int64_t intervalMs_;
};

void answerJson(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

void reject(const Options& opts, const httplib::Request& req, httplib::Response& res, int status,
            std::string_view why) {
  printLine(opts.label, "rejected " + req.method + " " + jsonQuoted(req.path) + " with " +
                            std::to_string(status) + ": " + std::string(why));
  answerJson(res, status, "{\"error\":" + jsonQuoted(why) + "}");
}

// True when the request may go on; otherwise it has been answered with 401.
bool authorized(const Options& opts, const httplib::Request& req, httplib::Response& res) {
  if (opts.token.empty()) return true;
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  const bool ok =
      header.size() > kScheme.size() &&
      base::text::equalsIgnoringAsciiCase(std::string_view(header).substr(0, kScheme.size()), kScheme) &&
      std::string_view(header).substr(kScheme.size()) == opts.token;
  if (!ok) reject(opts, req, res, 401, "missing or wrong bearer token");
  return ok;
}

// The first value of the query parameter `name`, if it was sent.
std::optional<std::string> param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

void serveDetections(const Options& opts, const Feed& feed, const httplib::Request& req,
                     httplib::Response& res) {
  if (!authorized(opts, req, res)) return;
  if (req.matches[1].str() != opts.camera) return reject(opts, req, res, 404, "unknown camera");

  const auto from = base::text::parseInt64(param(req, "from").value_or(""));
  if (!from) return reject(opts, req, res, 400, "from must be a time in milliseconds");
  const auto limit = base::text::parseInt64(param(req, "limit").value_or(""));
  if (!limit || *limit < 1) return reject(opts, req, res, 400, "limit must be a positive integer");
  std::int64_t afterId = 0;
  if (const auto text = param(req, "after_id"); text && !text->empty()) {
    const auto id = base::text::parseInt64(*text);
    if (!id || *id < 1 || text->front() == '+') {
      return reject(opts, req, res, 400, "after_id must be a detection id");
    }
    afterId = *id;
  }
  // Only the reading mode the sidecar uses is served.
  if (param(req, "order").value_or("asc") != "asc")
    return reject(opts, req, res, 400, "only order=asc is served");
  if (param(req, "cursor").value_or("ingest") != "ingest") {
    return reject(opts, req, res, 400, "only cursor=ingest is served");
  }

  auto body = feed.page(*from, afterId, *limit, param(req, "source").value_or(""));
  if (!body) return reject(opts, req, res, 500, body.error().message());
  answerJson(res, 200, std::move(*body));
}

void serveHeartbeat(const Options& opts, const httplib::Request& req, httplib::Response& res) {
  if (!authorized(opts, req, res)) return;
  bool ready = false;
  std::string health;
  const auto fields = base::json::Slot::object([&](std::string_view key) -> std::optional<base::json::Slot> {
    if (key == "ready") return base::json::Slot::boolean(ready);
    if (key == "health") return base::json::Slot::text(health);
    return std::nullopt;
  });
  if (const base::Status read = base::json::readOne(req.body, fields); !read) {
    return reject(opts, req, res, 400, "heartbeat body: " + read.error().message());
  }
  printLine(opts.label, std::string("heartbeat  ready=") + (ready ? "true " : "false") +
                            "  health=" + jsonQuoted(health));
  res.status = 204;
}

int run(const Options& opts) {
  // Before any thread starts, so that every thread leaves the signals to the watcher.
  auto signals = base::SignalContext::start(base::Context::background());
  if (!signals) {
    std::fprintf(stderr, "demo-recorder: %s\n", signals.error().message().c_str());
    return 1;
  }
  const base::Context& ctx = (*signals)->context();

  const Feed feed(nowMs(), opts.interval.count());
  httplib::Server server;
  // Idle connections are let go soon: stopping waits for them.
  server.set_keep_alive_timeout(1);
  server.Get(R"(/api/plugin/detections/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    serveDetections(opts, feed, req, res);
  });
  server.Post("/api/plugin/heartbeat",
              [&](const httplib::Request& req, httplib::Response& res) { serveHeartbeat(opts, req, res); });
  // Said out loud, a wrong path (a base URL with a stray prefix, say) is easy to spot.
  const auto unknown = [&opts](const httplib::Request& req, httplib::Response& res) {
    reject(opts, req, res, 404, "no such endpoint");
  };
  server.Get(".*", unknown);
  server.Post(".*", unknown);

  int port = opts.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "demo-recorder: cannot listen on 127.0.0.1:%d\n", opts.port);
    return 1;
  }
  std::thread listener([&server] { server.listen_after_bind(); });
  // The server ignores a stop that comes before its accept loop runs.
  for (int i = 0; i < 10'000 && !server.is_running(); ++i) std::this_thread::sleep_for(1ms);
  if (!server.is_running()) {
    // Neither stoppable nor sure to end by itself: nothing sane is left to do.
    std::fputs("demo-recorder: the server did not start\n", stderr);
    std::abort();
  }

  printLine(opts.label, "listening on http://127.0.0.1:" + std::to_string(port) + " for camera " +
                            jsonQuoted(opts.camera) + ", a new detection every " + seconds(opts.interval) +
                            " s" + (opts.token.empty() ? "" : ", bearer token required"));

  while (base::sleepUntil(ctx, base::Clock::now() + 1h)) {
  }
  server.stop();
  listener.join();
  (*signals)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
  }
  const auto opts = parseOptions(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "demo-recorder: %s\n%.*s", opts.error().message().c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  return run(*opts);
}
