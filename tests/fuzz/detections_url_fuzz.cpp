// The detections request URL from arbitrary settings. The input is from_ms and
// the page limit (8 bytes each, as stored in memory), then the base URL, the
// camera id (one that CameraId::make refuses ends the run), the source
// filter and the after_id, separated by line feeds.
// Besides not crashing: a URL that is built parses again, keeps the scheme
// and host of the base URL, ends its path with "/api/plugin/detections/" and
// the escaped camera id, and carries the cursor's parameters in its query.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url.h"
#include "property.h"
#include "recorder/feed.h"

namespace {

std::string_view field(std::string_view& in) {
  const std::size_t end = in.find('\n');
  const std::string_view f = in.substr(0, end);
  in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
  return f;
}

void requireParam(const base::QueryValues& query, const std::string& name, const std::string& value,
                  const std::string& url) {
  const auto it = query.find(name);
  const bool single = it != query.end() && it->second.size() == 1 && it->second[0] == value;
  fuzz::require(single, "the query carries the cursor's parameter once",
                {{"name", name}, {"value", value}, {"url", url}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::bytes(data, size);
  recorder::Cursor cursor;
  cursor.fromMs = fuzz::take<std::int64_t>(in);
  const auto limit = fuzz::take<std::int64_t>(in);
  recorder::RecorderClient api;
  api.baseUrl = field(in);
  // Only a camera id the settings take makes a feed.
  auto cameraId = recorder::CameraId::make(field(in));
  if (!cameraId) return 0;
  const recorder::DetectionFeed feed{
      .recorder = api, .cameraId = *cameraId, .source = std::string(field(in))};
  cursor.afterId = field(in);

  const auto built = feed.detectionsUrl(cursor, limit);
  if (!built) return 0;
  const std::string& url = *built;

  const auto parsed = base::Url::parse(url);
  fuzz::require(parsed.has_value(), "the URL parses again", {{"url", url}});
  const auto base = base::Url::parse(feed.recorder.baseUrl);
  if (base) {
    fuzz::require(parsed->scheme() == base->scheme(), "the scheme is the base URL's",
                  {{"base", feed.recorder.baseUrl}, {"url", url}});
    fuzz::require(parsed->host() == base->host(), "the host is the base URL's",
                  {{"base", feed.recorder.baseUrl}, {"url", url}});
  }
  const std::string suffix = "/api/plugin/detections/" + base::pathEscape(feed.cameraId.text());
  const std::string path = parsed->path().value_or("");
  fuzz::require(path.ends_with(suffix), "the path ends with the camera's endpoint",
                {{"base", feed.recorder.baseUrl}, {"camera", feed.cameraId.text()}, {"url", url}});

  const base::QueryValues query = base::parseQuery(parsed->query().value_or(""));
  requireParam(query, "cursor", "ingest", url);
  requireParam(query, "order", "asc", url);
  requireParam(query, "from", std::to_string(cursor.fromMs), url);
  requireParam(query, "limit", std::to_string(limit), url);
  if (!cursor.afterId.empty()) requireParam(query, "after_id", cursor.afterId, url);
  const std::string_view source = base::text::trim(feed.source);
  if (!source.empty()) requireParam(query, "source", std::string(source), url);
  return 0;
}
