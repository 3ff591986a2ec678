// The client of the recorder's plug-in API, as the sidecar calls its host: the
// HTTP client, the base URL of the API and the bearer token. `send` sends a
// prepared request with the token; `heartbeat` reports the plug-in's readiness
// and health.
//
// A RecorderClient is a plain value, made where it is needed. It shares its HTTP
// client by handle (the client allows concurrent requests), and its
// operations change none of its settings (they keep what they work out from
// the base URL behind a lock of its own), so any thread may use it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/mutex.h"
#include "base/url.h"

namespace recorder {

// The recorder's base URL as every request reads it: trailing "/" removed,
// then parsed. The parser's error comes back as it is.
base::Result<base::Url> parseBaseUrl(std::string_view baseUrl);

// The failure of a request to the recorder that it answered with `status`,
// outside 200 to 299: "<step>: HTTP <status>". A 401 or 403 adds that the
// recorder refused the token and where the token is set, and is of kind
// unauthorized: "fetch detections: HTTP 401: the recorder refused the token
// (check NVR_API_TOKEN)".
base::Error statusError(std::string_view step, int status);

// What every request works out from the base URL text, kept with that text.
// Working it out for each request cost a poll that finds nothing about a
// fifth of its instructions, and a heartbeat as much.
struct BaseUrlParts {
  std::string baseUrl;      // the text these parts were worked out from
  std::string origin;       // Url::origin of the base URL
  std::string pathPrefix;   // the base URL's path, trailing "/" removed
  base::QueryValues query;  // the base URL's own query parameters
  std::optional<std::string> fragment;
  // The names of the base URL's query parameters, decoded where they decode
  // (see RecorderClient::send).
  std::vector<std::string> queryNames;
  // The heartbeat's URL, whole, or why it could not be built.
  base::Result<base::Url> heartbeat;
};

// The BaseUrlParts of the last base URL text asked for, shared by copies.
// Worked out again when the text asked for differs, so that a client whose
// base URL is set anew never sends to the old one; a base URL that does not
// parse is not kept, and fails again on the next request.
class BaseUrlCache {
 public:
  BaseUrlCache() = default;
  BaseUrlCache(const BaseUrlCache& other) : parts_(other.load()) {}
  BaseUrlCache& operator=(const BaseUrlCache& other);
  ~BaseUrlCache() = default;

  // The parts of `baseUrl`; a base URL that does not parse fails with
  // parseBaseUrl's error, wrapped as "parse nvr_base_url".
  base::Result<std::shared_ptr<const BaseUrlParts>> get(std::string_view baseUrl) const;

 private:
  std::shared_ptr<const BaseUrlParts> load() const;

  mutable base::Mutex mu_;
  mutable std::shared_ptr<const BaseUrlParts> parts_ HAM_GUARDED_BY(mu_);
};

struct RecorderClient {
  // The client to send with; null sends with the process-wide default client,
  // which has no time limit of its own.
  std::shared_ptr<base::HttpClient> client;
  // The recorder's base URL as configured, with or without a trailing "/".
  std::string baseUrl;
  // The bearer token as configured: may be empty or carry white space.
  std::string token;

  // Sends `req` with "Authorization: Bearer <token>" (the token trimmed),
  // replacing any Authorization header it had; with a blank token the
  // request's headers stay as they are. The values of the query parameters
  // that the base URL itself carries are hidden in the error texts
  // (HttpRequest::hideQueryValues). The client's error comes back as it
  // is, and the status is the caller's to check.
  base::Result<base::HttpResponse> send(base::HttpRequest& req) const;

  // Posts {"ready":...,"health":"..."} (the health text trimmed) to the base
  // URL's path followed by /api/plugin/heartbeat. Succeeds, with the status,
  // on a status from 200 to 299, and fails on any other as statusError says;
  // the answer's body is released unread.
  base::Result<int> heartbeat(const base::Context& ctx, bool ready, std::string_view health) const;

  // The host the token goes to unencrypted: the base URL's host when its
  // scheme is http, the host is not loopback (localhost, 127.0.0.0/8, [::1])
  // and the token is set; nullopt otherwise.
  std::optional<std::string> tokenInTheClear() const;

  // `Client`, or the default client when it is null.
  std::shared_ptr<base::HttpClient> httpClient() const;

  // The parts worked out from baseUrl, as the requests read them: worked
  // out on the first request, and again whenever baseUrl has changed since.
  base::Result<std::shared_ptr<const BaseUrlParts>> baseUrlParts() const { return baseUrlCache.get(baseUrl); }

  // Not a setting: filled by the requests themselves, keyed by baseUrl.
  BaseUrlCache baseUrlCache{};
};

}  // namespace recorder
