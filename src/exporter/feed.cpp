#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "exporter/bridge.h"

namespace exporter {
namespace {

// What one answer may cost. A page of 200 rows is far below it; an array that
// does not end within it is refused rather than read on.
constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Leaves scheme, user information, host and port: the origin with "/" as path.
base::Status clearPathQueryFragment(base::Url& url) {
  if (auto set = url.setPath("/"); !set) return set;
  if (auto set = url.setQuery(std::nullopt); !set) return set;
  return url.setFragment(std::nullopt);
}

}  // namespace

base::Result<std::string> Bridge::detectionsURL(const Cursor& cursor, std::int64_t limit) const {
  auto url = base::Url::parse(trimTrailingSlashes(NVRBaseURL));
  if (!url) return base::fail(base::wrap(std::move(url.error()), "parse nvr_base_url"));

  // The recorder may sit under a path prefix; the API hangs below it.
  std::string path(trimTrailingSlashes(url->path().value_or("")));
  path.append("/api/plugin/detections/").append(base::pathEscape(CameraID));

  // Parameters of the base URL's own query travel along; ours win where the
  // names meet.
  base::QueryValues query = base::parseQuery(url->query().value_or(""));
  query["cursor"] = {"ingest"};
  query["from"] = {std::to_string(cursor.FromMS)};
  query["limit"] = {std::to_string(limit)};
  query["order"] = {"asc"};
  if (!cursor.AfterID.empty()) query["after_id"] = {cursor.AfterID};
  if (const std::string_view source = base::text::trim(Source); !source.empty()) {
    query["source"] = {std::string(source)};
  }

  // Put together as text and parsed whole: libcurl lower-cases the hex digits
  // of the escapes in a path or query that is set on its own ("%2F" turns into
  // "%2f"), while a whole URL keeps them as written.
  const std::optional<std::string> fragment = url->fragment();
  if (auto cleared = clearPathQueryFragment(*url); !cleared) {
    return base::fail(base::wrap(std::move(cleared.error()), "build detections request"));
  }
  std::string text(trimTrailingSlashes(url->text()));
  text.append(path).append("?").append(base::encodeQuery(query));
  if (fragment) text.append("#").append(*fragment);
  auto endpoint = base::Url::parse(text);
  if (!endpoint) return base::fail(base::wrap(std::move(endpoint.error()), "build detections request"));
  return endpoint->text();
}

base::Result<std::vector<Detection>> Bridge::fetchDetections(const base::Context& ctx, const Cursor& cursor,
                                                             std::int64_t limit) const {
  auto endpoint = detectionsURL(cursor, limit);
  if (!endpoint) return base::fail(std::move(endpoint.error()));

  auto req = base::HttpRequest::make(ctx, "GET", *endpoint);
  if (!req) return base::fail(base::wrap(std::move(req.error()), "build detections request"));
  // The client stops keeping bytes at the limit, so an array still open
  // there reads as cut short and fails to decode.
  req->setBodyLimit(kMaxAnswerBytes);

  auto res = runtime().Do(*req);
  if (!res) return base::fail(base::wrap(std::move(res.error()), "fetch detections"));
  if (res->status < 200 || res->status > 299) {
    return base::fail("fetch detections: HTTP " + std::to_string(res->status));
  }

  std::vector<Detection> rows;
  const auto slot = base::json::Slot::arrayOf(rows, [](Detection& row) { return row.jsonSlot(); });
  if (auto read = base::json::readFirst(res->body, slot); !read) {
    return base::fail(base::wrap(std::move(read.error()), "decode detections"));
  }
  return rows;
}

}  // namespace exporter
