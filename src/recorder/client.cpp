#include "recorder/client.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace recorder {
namespace {

// The base URL with its path extended; scheme, user information, host, port,
// query and fragment stay as configured.
base::Result<base::Url> heartbeatUrl(base::Url url, std::string_view pathPrefix) {
  std::string path(pathPrefix);
  path.append("/api/plugin/heartbeat");
  HAM_RETURN_IF_ERROR(url.setPath(path), "build heartbeat request");
  return url;
}

// The names of the query parameters that the base URL text carries, as
// parseQuery decodes them; a pair that does not decode counts by its raw
// name.
std::vector<std::string> queryNamesOf(std::string_view baseUrl) {
  std::vector<std::string> names;
  const std::size_t question = baseUrl.find('?');
  if (question == std::string_view::npos) return names;
  std::string_view rest = baseUrl.substr(question + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // A pair that does not decode is hidden whole wherever it stands (the
    // heartbeat's URL keeps it as written); its raw name still counts, so
    // that a query made of such pairs alone is hidden too.
    const base::QueryValues decoded = base::parseQuery(pair);
    names.emplace_back(decoded.empty() ? pair.substr(0, pair.find('=')) : decoded.begin()->first);
  }
  return names;
}

base::Result<std::shared_ptr<const BaseUrlParts>> workOut(std::string_view baseUrl) {
  HAM_ASSIGN_OR_RETURN(const auto url, parseBaseUrl(baseUrl), "parse nvr_base_url");
  std::string pathPrefix(base::text::trimTrailing(url.path().value_or(""), '/'));

  HAM_ASSIGN_OR_RETURN(std::string origin, url.origin(), "parse nvr_base_url");

  auto heartbeat = heartbeatUrl(url, pathPrefix);
  return std::make_shared<const BaseUrlParts>(BaseUrlParts{
      .baseUrl = std::string(baseUrl),
      .origin = std::move(origin),
      .pathPrefix = std::move(pathPrefix),
      .query = base::parseQuery(url.query().value_or("")),
      .fragment = url.fragment(),
      .queryNames = queryNamesOf(baseUrl),
      .heartbeat = std::move(heartbeat),
  });
}

}  // namespace

base::Error statusError(std::string_view step, int status) {
  std::string text = std::string(step) + ": HTTP " + std::to_string(status);
  // The bare code would send the reader to the network or the recorder's
  // health, where nothing is wrong; the token is what to look at.
  if (status == 401 || status == 403) {
    return base::Error(text + ": the recorder refused the token (check NVR_API_TOKEN)",
                       base::ErrorKind::kUnauthorized);
  }
  return base::Error(std::move(text));
}

base::Result<base::Url> parseBaseUrl(std::string_view baseUrl) {
  return base::Url::parse(base::text::trimTrailing(baseUrl, '/'));
}

BaseUrlCache& BaseUrlCache::operator=(const BaseUrlCache& other) {
  if (this != &other) {
    auto parts = other.load();
    const base::MutexLock lock(mu_);
    parts_ = std::move(parts);
  }
  return *this;
}

std::shared_ptr<const BaseUrlParts> BaseUrlCache::load() const {
  const base::MutexLock lock(mu_);
  return parts_;
}

base::Result<std::shared_ptr<const BaseUrlParts>> BaseUrlCache::get(std::string_view baseUrl) const {
  if (auto parts = load(); parts && parts->baseUrl == baseUrl) return parts;
  // Worked out outside the lock: two threads that both find it missing
  // each work it out, and the later one's is kept; both are the same.
  HAM_ASSIGN_OR_RETURN(auto parts, workOut(baseUrl));
  const base::MutexLock lock(mu_);
  parts_ = parts;
  return parts;
}

std::shared_ptr<base::HttpClient> RecorderClient::httpClient() const {
  return client ? client : base::defaultHttpClient();
}

base::Result<base::HttpResponse> RecorderClient::send(base::HttpRequest& req) const {
  if (const std::string_view bearer = base::text::trim(token); !bearer.empty()) {
    req.setHeader("Authorization", "Bearer " + std::string(bearer));
  }
  // The base URL's own parameters travel with every request, and a recorder
  // behind a proxy may take a key there: error texts show none of their
  // values. The parameters the sidecar adds (the cursor's position, the
  // limit) stay readable.
  // The base URL's own parameters travel with every request, and a recorder
  // behind a proxy may take a key there: error texts show none of their
  // values. The parameters the sidecar adds (the cursor's position, the
  // limit) stay readable.
  if (baseUrl.find('?') != std::string::npos) {
    auto parts = baseUrlParts();
    req.hideQueryValues(parts ? (*parts)->queryNames : queryNamesOf(baseUrl));
  }
  return httpClient()->send(req);
}

std::optional<std::string> RecorderClient::tokenInTheClear() const {
  if (base::text::trim(token).empty()) return std::nullopt;
  const auto url = parseBaseUrl(baseUrl);
  if (!url || url->scheme() != "http") return std::nullopt;
  std::string host = url->host().value_or("");
  const std::string lower = base::text::toLower(host);
  const bool ipv4Loopback = lower.starts_with("127.") && std::ranges::all_of(lower, [](char c) {
                              return c == '.' || (c >= '0' && c <= '9');
                            });
  // Loopback never leaves the machine: a sidecar beside its recorder is the
  // usual set-up, and plain http there is no exposure.
  if (ipv4Loopback || lower == "localhost" || lower.ends_with(".localhost") || lower == "[::1]") {
    return std::nullopt;
  }
  return host;
}

base::Result<int> RecorderClient::heartbeat(const base::Context& ctx, bool ready,
                                            std::string_view health) const {
  HAM_ASSIGN_OR_RETURN(const auto parts, baseUrlParts());
  HAM_ASSIGN_OR_RETURN(auto endpoint, parts->heartbeat);

  base::json::Writer w;
  w.beginObject().key("ready").value(ready).key("health").value(base::text::trim(health)).endObject();
  HAM_ASSIGN_OR_RETURN(auto body, std::move(w).finish(), "encode heartbeat");

  HAM_ASSIGN_OR_RETURN(auto req, base::HttpRequest::make(ctx, "POST", std::move(endpoint), std::move(body)),
                       "build heartbeat request");
  req.setHeader("Content-Type", "application/json");
  // The body limit stays 0: the answer's content is never looked at.

  HAM_ASSIGN_OR_RETURN(auto res, send(req), "post heartbeat");
  if (res.status < 200 || res.status > 299) {
    return base::fail(statusError("post heartbeat", res.status));
  }
  return res.status;
}

}  // namespace recorder
