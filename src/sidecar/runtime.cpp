#include "sidecar/runtime.h"

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace sidecar {
namespace {

// The base URL with its path extended; scheme, user information, host, port,
// query and fragment stay as configured.
base::Result<base::Url> heartbeatURL(std::string_view baseURL) {
  auto url = base::Url::parse(base::text::trimTrailing(baseURL, '/'));
  if (!url) return base::fail(base::wrap(std::move(url.error()), "parse nvr_base_url"));
  std::string path(base::text::trimTrailing(url->path().value_or(""), '/'));
  path.append("/api/plugin/heartbeat");
  if (auto set = url->setPath(path); !set) {
    return base::fail(base::wrap(std::move(set.error()), "build heartbeat request"));
  }
  return std::move(*url);
}

}  // namespace

std::shared_ptr<base::HttpClient> Runtime::client() const {
  return Client ? Client : base::defaultHttpClient();
}

base::Result<base::HttpResponse> Runtime::Do(base::HttpRequest& req) const {
  if (const std::string_view token = base::text::trim(Token); !token.empty()) {
    req.setHeader("Authorization", "Bearer " + std::string(token));
  }
  return client()->send(req);
}

base::Status Runtime::Heartbeat(const base::Context& ctx, bool ready, std::string_view health) const {
  auto endpoint = heartbeatURL(BaseURL);
  if (!endpoint) return base::fail(std::move(endpoint.error()));

  base::json::Writer w;
  w.beginObject().key("ready").value(ready).key("health").value(base::text::trim(health)).endObject();
  auto body = std::move(w).finish();
  if (!body) return base::fail(base::wrap(std::move(body.error()), "encode heartbeat"));

  auto req = base::HttpRequest::make(ctx, "POST", endpoint->text(), std::move(*body));
  if (!req) return base::fail(base::wrap(std::move(req.error()), "build heartbeat request"));
  req->setHeader("Content-Type", "application/json");
  // The body limit stays 0: the answer's content is never looked at.

  auto res = Do(*req);
  if (!res) return base::fail(base::wrap(std::move(res.error()), "post heartbeat"));
  if (res->status < 200 || res->status > 299) {
    return base::fail("post heartbeat: HTTP " + std::to_string(res->status));
  }
  return {};
}

}  // namespace sidecar
