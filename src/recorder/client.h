// The client of the recorder's plug-in API, as the sidecar calls its host: the
// HTTP client, the base URL of the API and the bearer token. `send` sends a
// prepared request with the token; `heartbeat` reports the plug-in's readiness
// and health.
//
// A RecorderClient is a plain value, made where it is needed. It shares its HTTP
// client by handle (the client allows concurrent requests), and its
// operations change none of its fields, so any thread may use it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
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
};

}  // namespace recorder
