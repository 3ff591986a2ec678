/*
 * Keeps a list of rows in memory and serves it page by page as a JSON array on one route of the
 * fake recorder. A request reaches the lambda registered by the constructor, which has answer()
 * parse the query, pick the rows and build the body, then adds the delay set at that moment. Tests
 * change the rows, delay and status from their own thread while the recorder's threads read them,
 * so one mutex guards these and the request count.
 */
#include "support/detection_feed.h"

#include <charconv>
#include <optional>

#include "base/json.h"
#include "base/url.h"

namespace support {

std::optional<std::int64_t> queryNumber(const base::QueryValues& query, const std::string& name) {
  const auto it = query.find(name);
  if (it == query.end() || it->second.empty()) return std::nullopt;
  const std::string& text = it->second.front();
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use: "12x" gives 12 with `end` before the x,
  // and is refused. An empty value and a number beyond 64 bits set `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string feedRowJson(const FeedRow& row) {
  base::json::Writer out;
  out.beginObject();
  out.key("id").value(std::to_string(row.id));
  out.key("time_ms").value(row.timeMs);
  out.key("playback_ms").value(row.timeMs - 5000);
  out.key("channel").value(1);
  out.key("event_type").value(row.eventType);
  out.key("label").value(row.label);
  out.key("confidence").value(row.confidence);
  out.key("source").value(row.source);
  out.endObject();
  return std::move(out).finish().value();
}

DetectionFeed::DetectionFeed(FakeRecorder& recorder, const std::string& cameraId) {
  recorder.route("GET", "/api/plugin/detections/" + cameraId, [this](const RecordedRequest& req) {
    Answer a = answer(req);
    // answer() takes this same mutex, which is not recursive, so the lock must come after that
    // call.
    std::lock_guard lock(mu_);
    a.delay = delay_;
    return a;
  });
}

DetectionFeed::~DetectionFeed() {
  // The rows were last read on the recorder's thread, under the lock; taking
  // it once more orders that read before they are freed.
  const std::lock_guard lock(mu_);
}

void DetectionFeed::add(FeedRow row) {
  const std::lock_guard lock(mu_);
  rows_.push_back(std::move(row));
}

void DetectionFeed::addRange(std::int64_t first, std::int64_t last, std::int64_t timeMs) {
  // addRange(5, 7, 1000) appends ids 5, 6 and 7 at 1000, 1001 and 1002. Each add() locks
  // separately, so a request may see part of the range.
  for (std::int64_t id = first; id <= last; ++id) add(FeedRow{.id = id, .timeMs = timeMs + (id - first)});
}

std::size_t DetectionFeed::size() const {
  const std::lock_guard lock(mu_);
  return rows_.size();
}

std::size_t DetectionFeed::requests() const {
  const std::lock_guard lock(mu_);
  return requests_;
}

void DetectionFeed::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void DetectionFeed::setStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

Answer DetectionFeed::answer(const RecordedRequest& req) {
  const base::QueryValues query = base::parseQuery(req.query);
  const auto from = queryNumber(query, "from");
  const auto limit = queryNumber(query, "limit");
  // Returning before the count below keeps malformed queries out of requests().
  if (!from || !limit || *limit < 1) return Answer{.status = 400, .body = R"({"error":"bad query"})"};
  const std::int64_t afterId = queryNumber(query, "after_id").value_or(0);

  const std::lock_guard lock(mu_);
  ++requests_;
  if (status_ != 200) return Answer{.status = status_};
  std::string body = "[";
  std::int64_t sent = 0;
  for (const FeedRow& row : rows_) {
    if (sent == *limit) break;
    // The id settles ties within a millisecond: for from=1000 and after_id=7, row 7 at 1000 is
    // passed over, while row 8 at 1000 and a row at 1001 are sent.
    const bool after = row.timeMs > *from || (row.timeMs == *from && row.id > afterId);
    if (!after) continue;
    if (sent++ > 0) body += ',';
    body += feedRowJson(row);
  }
  body += ']';
  return Answer{.status = 200, .body = std::move(body)};
}

}  // namespace support
