#include "sidecar/runtime.h"

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace sidecar {
namespace {

// The base URL with its path extended; scheme, user information, host, port,
// query and fragment stay as configured.
base::Result<base::Url> heartbeatUrl(std::string_view baseUrl) {
  auto url = base::Url::parse(base::text::trimTrailing(baseUrl, '/'));
  if (!url) return base::fail(base::wrap(std::move(url.error()), "parse nvr_base_url"));
  std::string path(base::text::trimTrailing(url->path().value_or(""), '/'));
  path.append("/api/plugin/heartbeat");
  if (auto set = url->setPath(path); !set) {
    return base::fail(base::wrap(std::move(set.error()), "build heartbeat request"));
  }
  return std::move(*url);
}

}  // namespace

std::shared_ptr<base::HttpClient> Runtime::httpClient() const {
  return client ? client : base::defaultHttpClient();
}

base::Result<base::HttpResponse> Runtime::send(base::HttpRequest& req) const {
  if (const std::string_view bearer = base::text::trim(token); !bearer.empty()) {
    req.setHeader("Authorization", "Bearer " + std::string(bearer));
  }
  return httpClient()->send(req);
}

base::Status Runtime::heartbeat(const base::Context& ctx, bool ready, std::string_view health) const {
  auto endpoint = heartbeatUrl(baseUrl);
  if (!endpoint) return base::fail(std::move(endpoint.error()));

  base::json::Writer w;
  w.beginObject().key("ready").value(ready).key("health").value(base::text::trim(health)).endObject();
  auto body = std::move(w).finish();
  if (!body) return base::fail(base::wrap(std::move(body.error()), "encode heartbeat"));

  auto req = base::HttpRequest::make(ctx, "POST", endpoint->text(), std::move(*body));
  if (!req) return base::fail(base::wrap(std::move(req.error()), "build heartbeat request"));
  req->setHeader("Content-Type", "application/json");
  // The body limit stays 0: the answer's content is never looked at.

  auto res = send(*req);
  if (!res) return base::fail(base::wrap(std::move(res.error()), "post heartbeat"));
  if (res->status < 200 || res->status > 299) {
    return base::fail("post heartbeat: HTTP " + std::to_string(res->status));
  }
  return {};
}

}  // namespace sidecar
