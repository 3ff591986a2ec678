// An HTTP/1.1 client (libcurl underneath) for talking to the recorder.
//
// A request carries its cancellation context: cancelling it ends the transfer
// at once, and its deadline shortens the client's own time limit. The response
// body is read as part of the request, through the byte limit the request
// names; a body longer than the limit fails the request, naming the limit.
// Redirects are not followed: a 3xx answer is returned as it is. TLS is 1.2 or
// later, whatever the system's OpenSSL settings allow, and verifies the peer
// and its host name against the system's trust store, or against
// SSL_CERT_FILE and SSL_CERT_DIR when they are set; proxies come from the
// environment as libcurl reads them.
//
// Error texts read "METHOD url: reason", with a password in the URL shown as
// "***", and so the values of the query parameters the request names as
// hidden; they never hold a header value. A cancelled context gives an error of
// kind canceled, a passed context deadline one of kind deadline_exceeded, the
// client's own time limit one of kind timeout (each reachable with `is`).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/url.h"

namespace base {

class HttpRequest {
 public:
  using Header = std::pair<std::string, std::string>;

  // A request of `method` for `url`, sent under `ctx`. A `body`, when given,
  // goes out whole with its length in Content-Length (never chunked). Fails
  // when the method is not an HTTP token or the URL does not parse.
  static Result<HttpRequest> make(Context ctx, std::string_view method, std::string_view url,
                                  std::optional<std::string> body = std::nullopt);
  // The same for a URL already parsed, which is not parsed again.
  static Result<HttpRequest> make(Context ctx, std::string_view method, Url url,
                                  std::optional<std::string> body = std::nullopt);

  // Sets the header `name` (compared without regard to ASCII case) to `value`,
  // replacing every value it had.
  void setHeader(std::string_view name, std::string_view value);
  // The value of the header `name`, or nullopt when it is not set.
  std::optional<std::string> header(std::string_view name) const;
  const std::vector<Header>& headers() const { return headers_; }

  // At most how many bytes of the response body to take. A longer body fails
  // the request, its transfer cut off at the limit and its connection closed:
  // "METHOD url: the answer is larger than the limit of 4 MiB" (the limit in
  // MiB, KiB or bytes, whichever is whole). 0, the default, is for callers
  // that do not read the body: it is then released unread, read and thrown
  // away when it ends within 64 KiB, so that the connection can serve the
  // next request, else cut off and its connection closed.
  void setBodyLimit(std::size_t maxBytes) { bodyLimit_ = maxBytes; }
  std::size_t bodyLimit() const { return bodyLimit_; }

  // The query parameters, by name as base::parseQuery decodes it, whose
  // values the error texts show as "***" (Url::redacted): those that came
  // with a URL the user configured, which may carry a key.
  void hideQueryValues(std::vector<std::string> names) { hiddenQueryNames_ = std::move(names); }
  const std::vector<std::string>& hiddenQueryNames() const { return hiddenQueryNames_; }

  const std::string& method() const { return method_; }
  const Url& url() const { return url_; }
  const std::optional<std::string>& body() const { return body_; }
  const Context& context() const { return ctx_; }

 private:
  HttpRequest(Context ctx, std::string method, Url url, std::optional<std::string> body)
      : ctx_(std::move(ctx)), method_(std::move(method)), url_(std::move(url)), body_(std::move(body)) {}

  Context ctx_;
  std::string method_;
  Url url_;
  std::optional<std::string> body_;
  std::vector<Header> headers_;
  std::size_t bodyLimit_ = 0;
  std::vector<std::string> hiddenQueryNames_;
};

struct HttpResponse {
  int status = 0;
  // The body; empty when the request's body limit is 0.
  std::string body;
};

// Sends requests; safe for use by several threads at once. Connections are
// kept open and reused between the requests of one client.
class HttpClient {
 public:
  // `timeout` limits each whole request, from connecting to the end of the
  // body; nullopt sets no limit of the client's own.
  explicit HttpClient(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  Result<HttpResponse> send(const HttpRequest& req);

 private:
  struct MultiDeleter {
    void operator()(void* m) const;  // a CURLM
  };
  struct EasyDeleter {
    void operator()(void* e) const;  // a CURL
  };
  // A multi handle, holding its own cache of open connections, and the easy
  // handle its requests are made with, reset after each: a request then
  // neither allocates nor frees libcurl's transfer state and buffers.
  struct Slot {
    std::unique_ptr<void, MultiDeleter> multi;
    std::unique_ptr<void, EasyDeleter> easy;
  };
  class Lease;

  std::optional<std::chrono::milliseconds> timeout_;
  // Idle slots. A request takes one for itself, so concurrent requests never
  // share one, and puts it back afterwards; the last one put back is taken
  // first, so requests in sequence find their connection again.
  Mutex mu_;
  std::vector<Slot> idle_ HAM_GUARDED_BY(mu_);
};

// The process-wide client, without a time limit of its own: its requests are
// bounded by their contexts alone.
std::shared_ptr<HttpClient> defaultHttpClient();

// libcurl's process-wide set-up and tear-down. Hold exactly one in main, made
// before any thread starts and ended after all threads have ended. Should the
// set-up fail (it cannot without memory), requests fail with the reason.
class HttpGlobal {
 public:
  HttpGlobal();
  HttpGlobal(const HttpGlobal&) = delete;
  HttpGlobal& operator=(const HttpGlobal&) = delete;
  ~HttpGlobal();

 private:
  bool initialised_;
};

}  // namespace base
