#include "soak/recorder.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/url.h"
#include "support/detection_feed.h"

namespace soak {
namespace {

constexpr const char* kHeartbeatPath = "/api/plugin/heartbeat";

// Complete answers that are not a page of rows. The rows in them name an id
// the feed never reaches, so a sidecar that took one for a page would publish
// a detection that the subscriber cannot account for.
struct Malformed {
  const char* body;
  const char* contentType;
};
constexpr Malformed kMalformed[] = {
    {R"({"error":"database busy"})", "application/json"},
    {"<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html"},
    {R"([{"id":999999999,"time_ms":1}])", "application/json"},
    {R"([{"id":"999999999","time_ms":"soon"}])", "application/json"},
    {R"([{"id":"999999999","time_ms":1.5}])", "application/json"},
};

}  // namespace

Recorder::Recorder(const std::vector<std::string>& cameras) {
  for (const std::string& camera : cameras) feeds_[camera];
  serve();
}

Recorder::~Recorder() { down(); }

void Recorder::add(const std::string& camera, support::FeedRow row) {
  const std::lock_guard lock(mu_);
  Feed& feed = feeds_.at(camera);
  feed.rows.push_back(std::move(row));
  feed.firstServed.emplace_back();
}

std::int64_t Recorder::rows(const std::string& camera) const {
  const std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(feeds_.at(camera).rows.size());
}

void Recorder::inject(Fault fault) {
  const std::lock_guard lock(mu_);
  for (auto& [camera, feed] : feeds_) feed.faults.push_back(fault);
}

std::size_t Recorder::pending() const {
  const std::lock_guard lock(mu_);
  std::size_t most = 0;
  for (const auto& [camera, feed] : feeds_) most = std::max(most, feed.faults.size());
  return most;
}

bool Recorder::quiet() const {
  const std::lock_guard lock(mu_);
  return holding_ == 0 && std::ranges::all_of(feeds_, [](const auto& f) {
           return f.second.faults.empty() && !f.second.outage;
         });
}

void Recorder::calm() {
  {
    const std::lock_guard lock(mu_);
    for (auto& [camera, feed] : feeds_) feed.faults.clear();
    ++releases_;
  }
  released_.notify_all();
  for (const auto& [camera, feed] : feeds_) restoreFeed(camera);
}

void Recorder::failFeed(const std::string& camera) {
  const std::lock_guard lock(mu_);
  Feed& feed = feeds_.at(camera);
  if (!feed.outage) feed.outage = FeedOutage{.begin = Clock::now(), .end = {}, .firstFailure = std::nullopt};
}

void Recorder::restoreFeed(const std::string& camera) {
  const std::lock_guard lock(mu_);
  Feed& feed = feeds_.at(camera);
  if (!feed.outage) return;
  feed.outage->end = Clock::now();
  feed.outages.push_back(*feed.outage);
  feed.outage.reset();
}

std::vector<FeedOutage> Recorder::outages(const std::string& camera) const {
  const std::lock_guard lock(mu_);
  return feeds_.at(camera).outages;
}

FaultCounts Recorder::spent(const std::string& camera) const {
  const std::lock_guard lock(mu_);
  return feeds_.at(camera).spent;
}

std::optional<Clock::time_point> Recorder::firstServed(const std::string& camera, std::int64_t id) const {
  const std::lock_guard lock(mu_);
  const Feed& feed = feeds_.at(camera);
  if (id < 1 || std::cmp_greater(id, feed.firstServed.size())) return std::nullopt;
  return feed.firstServed[static_cast<std::size_t>(id - 1)];
}

std::size_t Recorder::heartbeats() const {
  const std::lock_guard lock(mu_);
  return heartbeats_;
}

bool Recorder::waitForPage(std::chrono::milliseconds timeout, const std::string& camera) const {
  std::unique_lock lock(mu_);
  const std::uint64_t& pages = camera.empty() ? pages_ : feeds_.at(camera).pages;
  const std::uint64_t seen = pages;
  return served_.wait_for(lock, timeout, [&] { return pages != seen; });
}

void Recorder::down() {
  if (!server_) return;
  {
    const std::lock_guard lock(mu_);
    ++releases_;
  }
  released_.notify_all();
  server_->stop();
  thread_.join();
  server_.reset();
}

void Recorder::up() {
  if (!server_) serve();
}

void Recorder::serve() {
  server_ = std::make_unique<httplib::Server>();
  // Idle connections are let go soon, so that going down (which waits for
  // them) stays quick.
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);
  // Beyond httplib's 8 threads: a hang holds its thread until it ends, even
  // when the sidecar that asked is gone, and three cameras with their
  // heartbeats and restarted sidecars can then have more connections open.
  server_->new_task_queue = [] { return new httplib::ThreadPool(24); };
  for (const auto& [camera, feed] : feeds_) {
    server_->Get("/api/plugin/detections/" + camera,
                 [this, camera](const httplib::Request& req, httplib::Response& res) {
                   detections(camera, req, res);
                 });
  }
  server_->Post(kHeartbeatPath, [this](const httplib::Request&, httplib::Response& res) {
    {
      const std::lock_guard lock(mu_);
      ++heartbeats_;
    }
    res.status = 200;
  });

  if (port_ == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (!server_->bind_to_port("127.0.0.1", port_)) {
    // The listener's own SO_REUSEADDR lets it past connections in TIME_WAIT,
    // so someone else took the port: the feed cannot come back where the
    // sidecar looks for it.
    throw std::runtime_error("soak recorder: port " + std::to_string(port_) + " is taken");
  }
  if (port_ <= 0) throw std::runtime_error("soak recorder: cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib's stop does nothing until the accept loop runs, so a recorder
  // taken down right after it came up would never stop.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) {
    std::fputs("soak recorder: server did not start\n", stderr);
    std::abort();  // neither stopped nor joinable
  }
}

void Recorder::holdFor(std::chrono::milliseconds hold) {
  std::unique_lock lock(mu_);
  const std::uint64_t seen = releases_;
  ++holding_;
  released_.wait_for(lock, hold, [&] { return releases_ != seen; });
  --holding_;
}

void Recorder::detections(const std::string& camera, const httplib::Request& req, httplib::Response& res) {
  const std::string target = req.target;
  const auto q = target.find('?');
  const base::QueryValues query = base::parseQuery(q == std::string::npos ? "" : target.substr(q + 1));
  const auto from = support::queryNumber(query, "from");
  const auto limit = support::queryNumber(query, "limit");
  if (!from || !limit || *limit < 1) {
    res.status = 400;
    res.set_content(R"({"error":"bad query"})", "application/json");
    return;
  }
  const std::int64_t afterId = support::queryNumber(query, "after_id").value_or(0);

  std::optional<Fault> fault;
  std::string body = "[";
  {
    const std::lock_guard lock(mu_);
    Feed& feed = feeds_.at(camera);
    if (feed.outage) {
      if (!feed.outage->firstFailure) feed.outage->firstFailure = Clock::now();
      ++feed.spent.outage503;
      res.status = 503;
      res.set_content(R"({"error":"camera source unavailable"})", "application/json");
      return;
    }
    if (!feed.faults.empty()) {
      fault = feed.faults.front();
      feed.faults.pop_front();
    }
    // Rows are kept in the feed's order, (time_ms, id) ascending.
    const auto& rows = feed.rows;
    const auto first = std::partition_point(rows.begin(), rows.end(), [&](const support::FeedRow& row) {
      return row.timeMs < *from || (row.timeMs == *from && row.id <= afterId);
    });
    const auto end = first + std::min<std::int64_t>(*limit, rows.end() - first);
    const auto now = Clock::now();
    for (auto it = first; it != end; ++it) {
      if (it != first) body += ',';
      body += support::feedRowJson(*it);
      // Only a complete answer can be published from.
      auto& served = feed.firstServed[static_cast<std::size_t>(it->id - 1)];
      if (!fault && !served) served = now;
    }
    if (!fault && first != end) {
      ++pages_;
      ++feed.pages;
      served_.notify_all();
    }
    if (fault) {
      switch (fault->kind) {
        case Fault::Kind::http500:
          ++feed.spent.http500;
          break;
        case Fault::Kind::hang:
          ++feed.spent.hangs;
          break;
        case Fault::Kind::truncated:
          ++feed.spent.truncated;
          break;
        case Fault::Kind::malformed:
          ++feed.spent.malformed;
          break;
      }
    }
  }
  body += ']';

  if (!fault) {
    res.status = 200;
    res.set_content(body, "application/json");
    return;
  }
  switch (fault->kind) {
    case Fault::Kind::http500:
      res.status = 500;
      res.set_content(R"({"error":"internal error"})", "application/json");
      return;
    case Fault::Kind::hang:
      holdFor(fault->hold);
      // A length that is never met: the client gets the status line and the
      // headers, then the close.
      res.status = 200;
      res.set_content_provider(body.size(), "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    case Fault::Kind::truncated: {
      const auto keep =
          std::clamp<std::size_t>(static_cast<std::size_t>(body.size() * fault->cut), 1, body.size() - 1);
      std::string part = body.substr(0, keep);
      res.status = 200;
      // The provider fails after the part: httplib then closes the connection.
      if (fault->chunked) {
        res.set_chunked_content_provider("application/json", [part](std::size_t, httplib::DataSink& sink) {
          sink.write(part.data(), part.size());
          return false;
        });
      } else {
        res.set_content_provider(body.size(), "application/json",
                                 [part](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset == 0) sink.write(part.data(), part.size());
                                   return false;
                                 });
      }
      return;
    }
    case Fault::Kind::malformed: {
      const Malformed& m = kMalformed[static_cast<std::size_t>(fault->variant) % std::size(kMalformed)];
      res.status = 200;
      res.set_content(m.body, m.contentType);
      return;
    }
  }
}

}  // namespace soak
