// The soak's recorder: one server on a loopback port that holds the
// detection feed of every camera, each growing while it is read, and that can
// be made to fail on purpose. A fault is the recorder's, so it meets every
// camera: it is queued for each feed and spent on that feed's next
// detections request: an HTTP 500, a hang that ends after a while with the
// connection closed and no answer, a JSON array cut short with the
// connection closed, or a complete answer that is not a page of rows. The
// whole server can also go down (nothing listens: connects are refused) and
// come back on the same port. One camera's feed alone can also fail for a
// while (an outage of that camera's source): every detections request of that
// camera is answered 503 meanwhile, while the other cameras are served.
// Heartbeats are answered 200.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/detection_feed.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace soak {

using Clock = std::chrono::steady_clock;

struct Fault {
  enum class Kind { http500, hang, truncated, malformed };
  Kind kind = Kind::http500;
  // hang: how long nothing is sent before the connection is closed.
  std::chrono::milliseconds hold{0};
  // truncated: the share of the body sent before the close, in (0, 1).
  double cut = 0.5;
  // truncated: chunked transfer instead of a Content-Length that is not met.
  bool chunked = false;
  // malformed: which of the malformed bodies to send.
  int variant = 0;
};

// How many faults of each kind were spent on a request.
struct FaultCounts {
  int http500 = 0;
  int hangs = 0;
  int truncated = 0;
  int malformed = 0;
  int outage503 = 0;  // requests answered 503 during an outage of the feed
};

// One outage of a camera's feed: from failFeed() to restoreFeed(), and when
// the first request of that camera was answered 503 in it, if one was.
struct FeedOutage {
  Clock::time_point begin;
  Clock::time_point end;
  std::optional<Clock::time_point> firstFailure;
};

class Recorder {
 public:
  // Serves the feeds of `cameras` on a free loopback port.
  explicit Recorder(const std::vector<std::string>& cameras);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Appends a row to the feed of `camera`; its ids are 1, 2, 3, ... in order,
  // its times never go back.
  void add(const std::string& camera, support::FeedRow row);
  std::int64_t rows(const std::string& camera) const;

  // Queues `fault` for the next detections request of every camera.
  void inject(Fault fault);
  // The most faults queued for one camera and not yet spent.
  std::size_t pending() const;
  // No fault queued, no request held by a hang and no feed out: the
  // sidecars' sessions stand until a fault is injected.
  bool quiet() const;
  // Drops the faults not yet spent, releases hangs under way and ends every
  // outage of a feed.
  void calm();
  // The faults the requests of `camera` met.
  FaultCounts spent(const std::string& camera) const;

  // An outage of the feed of `camera` alone: every detections request of it
  // is answered 503 until restoreFeed(). Queued faults wait until after it.
  void failFeed(const std::string& camera);
  void restoreFeed(const std::string& camera);
  // The outages of the feed of `camera`, ended ones only, in order.
  std::vector<FeedOutage> outages(const std::string& camera) const;

  // Stops serving (hangs under way end with a close); connects are refused
  // until up() serves again on the same port.
  void down();
  void up();

  // When the row `id` of `camera` first went out in a complete answer: its
  // sidecar cannot have published it before. Nullopt when it never did.
  std::optional<Clock::time_point> firstServed(const std::string& camera, std::int64_t id) const;
  std::size_t heartbeats() const;
  // Waits until a complete answer with rows goes out after this call, to
  // `camera` or, when it is empty, to any camera: that camera's sidecar is
  // then publishing them. False when none did within `timeout`.
  bool waitForPage(std::chrono::milliseconds timeout, const std::string& camera = {}) const;

 private:
  struct Feed {
    std::vector<support::FeedRow> rows;
    std::vector<std::optional<Clock::time_point>> firstServed;
    std::deque<Fault> faults;
    FaultCounts spent;
    std::uint64_t pages = 0;           // complete answers with rows
    std::optional<FeedOutage> outage;  // the one under way
    std::vector<FeedOutage> outages;   // the ended ones
  };

  void serve();
  void detections(const std::string& camera, const httplib::Request& req, httplib::Response& res);
  // Waits until `hold` has passed or hangs are released.
  void holdFor(std::chrono::milliseconds hold);

  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable released_;
  mutable std::condition_variable served_;
  // One per camera, all made at the start; only their contents change.
  std::map<std::string, Feed> feeds_;
  std::uint64_t pages_ = 0;     // complete answers with rows, of any camera
  std::uint64_t releases_ = 0;  // a hang that sees this change ends
  int holding_ = 0;             // requests held by a hang now
  std::size_t heartbeats_ = 0;
};

}  // namespace soak
