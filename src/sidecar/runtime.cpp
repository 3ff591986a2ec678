#include "sidecar/runtime.h"

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace sidecar {
namespace {

// The base URL with its path extended; scheme, user information, host, port,
// query and fragment stay as configured.
base::Result<base::Url> heartbeatUrl(std::string_view baseUrl) {
  HAM_ASSIGN_OR_RETURN(auto url, parseBaseUrl(baseUrl), "parse nvr_base_url");
  // parseBaseUrl trims the end of the whole text only, so with "/nvr/?site=2" the path still ends
  // in "/". Trimming again gives "/nvr/api/plugin/heartbeat" and not a doubled slash.
  std::string path(base::text::trimTrailing(url.path().value_or(""), '/'));
  path.append("/api/plugin/heartbeat");
  HAM_RETURN_IF_ERROR(url.setPath(path), "build heartbeat request");
  return url;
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

std::shared_ptr<base::HttpClient> Runtime::httpClient() const {
  return client ? client : base::defaultHttpClient();
}

base::Result<base::HttpResponse> Runtime::send(base::HttpRequest& req) const {
  if (const std::string_view bearer = base::text::trim(token); !bearer.empty()) {
    req.setHeader("Authorization", "Bearer " + std::string(bearer));
  }
  return httpClient()->send(req);
}

base::Result<int> Runtime::heartbeat(const base::Context& ctx, bool ready, std::string_view health) const {
  HAM_ASSIGN_OR_RETURN(auto endpoint, heartbeatUrl(baseUrl));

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

}  // namespace sidecar
