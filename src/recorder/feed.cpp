#include "recorder/feed.h"

#include <cstddef>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace recorder {
namespace {

// What one answer may cost. A page of 200 rows is far below it; an array that
// does not end within it is refused rather than read on.
constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;

}  // namespace

base::Result<base::Url> DetectionFeed::detectionsRequestUrl(const Cursor& cursor, std::int64_t limit) const {
  HAM_ASSIGN_OR_RETURN(const auto parts, recorder.baseUrlParts());

  // Parameters of the base URL's own query travel along; ours win where the
  // names meet.
  base::QueryValues query = parts->query;
  query["cursor"] = {"ingest"};
  query["from"] = {std::to_string(cursor.fromMs)};
  query["limit"] = {std::to_string(limit)};
  query["order"] = {"asc"};
  if (!cursor.afterId.empty()) query["after_id"] = {cursor.afterId};
  if (const std::string_view trimmed = base::text::trim(source); !trimmed.empty()) {
    query["source"] = {std::string(trimmed)};
  }

  // Written out in one step and parsed once, as Url::setPath and setQuery
  // would write it (the origin, the path, the query, the fragment), which
  // spent two more parses a poll. The recorder may sit under a path prefix;
  // the API hangs below it.
  std::string text = parts->origin;
  text.append(parts->pathPrefix).append("/api/plugin/detections/").append(base::pathEscape(cameraId.text()));
  text.append("?").append(base::encodeQuery(query));
  if (parts->fragment) text.append("#").append(*parts->fragment);
  auto url = base::Url::parse(text);
  if (!url) return base::fail(base::wrap(std::move(url).error(), "build detections request: set url part"));
  return url;
}

base::Result<std::string> DetectionFeed::detectionsUrl(const Cursor& cursor, std::int64_t limit) const {
  HAM_ASSIGN_OR_RETURN(const auto url, detectionsRequestUrl(cursor, limit));
  return url.text();
}

base::Result<std::vector<Detection>> DetectionFeed::fetchDetections(const base::Context& ctx,
                                                                    const Cursor& cursor,
                                                                    std::int64_t limit) const {
  // The request takes the URL as built: written out as text and parsed
  // again, it cost a poll that finds nothing about a ninth of its
  // instructions.
  HAM_ASSIGN_OR_RETURN(auto endpoint, detectionsRequestUrl(cursor, limit));

  HAM_ASSIGN_OR_RETURN(auto req, base::HttpRequest::make(ctx, "GET", std::move(endpoint)),
                       "build detections request");
  // An answer longer than the limit fails in the client as too large,
  // naming the limit, before anything is decoded.
  req.setBodyLimit(kMaxAnswerBytes);

  HAM_ASSIGN_OR_RETURN(auto res, recorder.send(req), "fetch detections");
  if (res.status < 200 || res.status > 299) {
    return base::fail(statusError("fetch detections", res.status));
  }

  HAM_ASSIGN_OR_RETURN(auto rows, decodeDetections(res.body), "decode detections");
  return rows;
}

}  // namespace recorder
