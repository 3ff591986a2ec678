#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace base {
namespace {

using std::chrono::milliseconds;

// How much of an unwanted body is read and thrown away so that its
// connection can serve the next request; a longer body closes the connection.
constexpr std::size_t kDrainLimit = 64 * 1024;
// The longest single wait for network activity; cancellation and the
// deadline wake it sooner.
constexpr milliseconds kMaxPoll{1000};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// An HTTP token (RFC 9110 tchar): what method and header names are made of.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::ranges::all_of(s, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

// A header value that cannot end its line early and start another header.
bool isFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Rounded up, so a limit taken from a deadline never ends before it.
long ceilMillis(Clock::duration d) {
  const auto ms = std::chrono::ceil<milliseconds>(d).count();
  return static_cast<long>(std::clamp<std::int64_t>(ms, 1, std::numeric_limits<int>::max()));
}

// "4 MiB", "64 KiB" or "1000 bytes": the largest unit that holds `n` whole.
std::string sizeText(std::size_t n) {
  if (n != 0 && n % (std::size_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n != 0 && n % 1024 == 0) return std::to_string(n / 1024) + " KiB";
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// Collects the body up to the limit and stops the transfer at the first byte
// past it. A body that is not kept (a limit of 0) is read on without keeping
// until the drain allowance is spent, and then the transfer stops.
struct Sink {
  CURL* easy;
  std::size_t keep;
  std::size_t drain = kDrainLimit;
  std::string body{};
  bool cutShort = false;
  bool overLimit = false;
  bool sized = false;

  static std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Sink*>(user);
    const std::size_t len = size * count;
    if (!self->sized) {
      // A body of announced length is kept in one allocation of that size
      // (never more than the limit) instead of one grown by doubling, which
      // for a page near the limit held the old and the new copy at once.
      self->sized = true;
      curl_off_t announced = -1;
      if (curl_easy_getinfo(self->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
          announced > 0) {
        self->body.reserve(std::min(static_cast<std::size_t>(announced), self->keep));
      }
    }
    const std::size_t take = std::min(len, self->keep - self->body.size());
    self->body.append(data, take);
    const std::size_t rest = len - take;
    if (rest > 0 && self->keep > 0) {
      // A body cut at the limit would read as one cut short in transit
      // ("unexpected end of input"); the answer is refused as too large
      // instead, and nothing more of it is read.
      self->overLimit = true;
      self->cutShort = true;
      return 0;
    }
    if (rest <= self->drain) {
      self->drain -= rest;
      return len;
    }
    self->cutShort = true;
    return 0;  // anything short of len ends the transfer and closes its connection
  }
};

Result<Slist> headerList(const HttpRequest& req, const std::string& what) {
  Slist list;
  const auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    static_cast<void>(list.release());
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : req.headers()) {
    if (!isToken(name)) return fail(what + ": invalid header field name \"" + name + "\"");
    if (!isFieldValue(value)) return fail(what + ": invalid header field value for \"" + name + "\"");
    // "Name:" would remove the header; "Name;" is libcurl's way to send it empty.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return fail(what + ": out of memory");
  }
  // libcurl's own additions that the request did not ask for: a default
  // Content-Type for bodies and "Expect: 100-continue", which stalls on
  // servers that never answer it.
  bool ok = true;
  if (req.body() && !req.header("Content-Type")) ok = append("Content-Type:");
  if (!req.header("Expect")) ok = ok && append("Expect:");
  if (!ok) return fail(what + ": out of memory");
  return list;
}

}  // namespace

Result<HttpRequest> HttpRequest::make(Context ctx, std::string_view method, std::string_view url,
                                      std::optional<std::string> body) {
  if (!isToken(method)) return fail("invalid method \"" + std::string(method) + "\"");
  HAM_ASSIGN_OR_RETURN(auto parsed, Url::parse(url));
  return HttpRequest(std::move(ctx), std::string(method), std::move(parsed), std::move(body));
}

Result<HttpRequest> HttpRequest::make(Context ctx, std::string_view method, Url url,
                                      std::optional<std::string> body) {
  if (!isToken(method)) return fail("invalid method \"" + std::string(method) + "\"");
  return HttpRequest(std::move(ctx), std::string(method), std::move(url), std::move(body));
}

void HttpRequest::setHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers_, [name](const Header& h) { return text::equalsIgnoringAsciiCase(h.first, name); });
  headers_.emplace_back(name, value);
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (text::equalsIgnoringAsciiCase(n, name)) return v;
  }
  return std::nullopt;
}

void HttpClient::MultiDeleter::operator()(void* m) const { curl_multi_cleanup(m); }

void HttpClient::EasyDeleter::operator()(void* e) const { curl_easy_cleanup(e); }

// One slot taken from the client's idle set for one request and given back
// when the request is done; a slot is made the first time none is idle.
class HttpClient::Lease {
 public:
  explicit Lease(HttpClient& client) : client_(client) {
    {
      const MutexLock lock(client_.mu_);
      if (!client_.idle_.empty()) {
        slot_ = std::move(client_.idle_.back());
        client_.idle_.pop_back();
      }
    }
    if (!slot_.multi) {
      slot_.multi.reset(curl_multi_init());
      slot_.easy.reset(curl_easy_init());
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (!ok()) return;
    // Every option of the request goes, with its pointers into the request's
    // buffers; the connections stay with the multi handle.
    curl_easy_reset(slot_.easy.get());
    const MutexLock lock(client_.mu_);
    client_.idle_.push_back(std::move(slot_));
  }

  bool ok() const { return slot_.multi && slot_.easy; }
  CURLM* multi() const { return slot_.multi.get(); }
  CURL* easy() const { return slot_.easy.get(); }

 private:
  HttpClient& client_;
  Slot slot_;
};

HttpClient::HttpClient(std::optional<milliseconds> timeout) : timeout_(timeout) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& req) {
  // The URL is written out once; only one with a password is written again
  // for the error texts.
  const std::string urlText = req.url().text();
  const std::vector<std::string>& hidden = req.hiddenQueryNames();
  const std::string what =
      req.method() + " " + (req.url().password() || !hidden.empty() ? req.url().redacted(hidden) : urlText);
  const Context& ctx = req.context();
  if (auto done = ctx.err()) return fail(wrap(std::move(*done), what));

  HAM_ASSIGN_OR_RETURN(auto headers, headerList(req, what));

  // The sooner of the client's limit and the context's deadline bounds the
  // transfer; which of them it was decides how a time-out is reported.
  Clock::duration limit = timeout_ ? Clock::duration(*timeout_) : Clock::duration::max();
  bool deadlineLimits = false;
  if (const auto left = ctx.remaining(); left && *left < limit) {
    limit = *left;
    deadlineLimits = true;
  }

  // Everything the transfer points at is made before it and outlives it.
  char reason[CURL_ERROR_SIZE] = {};
  Lease lease(*this);
  if (!lease.ok()) return fail(what + ": out of memory");
  CURL* e = lease.easy();
  CURLM* multi = lease.multi();
  Sink sink{.easy = e, .keep = req.bodyLimit()};

  curl_easy_setopt(e, CURLOPT_URL, urlText.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Sink::write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  // As the broker's side: an older version is refused even where the
  // system's OpenSSL settings would still allow it.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Read per request, on the caller's thread, so a change made before a
  // request applies to it whichever client sends it.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  }
  if (limit != Clock::duration::max()) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ceilMillis(limit));

  const std::string& method = req.method();
  if (const auto& body = req.body()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (const CURLMcode mc = curl_multi_add_handle(multi, e); mc != CURLM_OK) {
    return fail(what + ": " + curl_multi_strerror(mc));
  }

  std::optional<Error> failure;
  std::optional<CURLcode> result;
  {
    // Cancellation interrupts the poll below. A wake-up that comes before the
    // poll starts makes it return at once, so none is lost.
    const auto wake = ctx.onCancel([multi] { curl_multi_wakeup(multi); });
    while (true) {
      if (auto done = ctx.err()) {
        failure = wrap(std::move(*done), what);
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
      if (result) break;
      if (mc == CURLM_OK) {
        milliseconds wait = kMaxPoll;
        if (const auto left = ctx.remaining()) wait = std::min(wait, milliseconds(ceilMillis(*left)));
        mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      }
      if (mc != CURLM_OK) {
        failure = wrap(Error(curl_multi_strerror(mc)), what);
        break;
      }
    }
  }
  // Taking an unfinished transfer off the multi handle closes its connection,
  // so a cut-off exchange never leaves a connection in the cache.
  curl_multi_remove_handle(multi, e);

  if (failure) return fail(std::move(*failure));
  if (sink.overLimit) {
    return fail(what + ": the answer is larger than the limit of " + sizeText(sink.keep));
  }
  if (*result != CURLE_OK && !(*result == CURLE_WRITE_ERROR && sink.cutShort)) {
    if (*result == CURLE_OPERATION_TIMEDOUT) {
      if (auto done = ctx.err()) return fail(wrap(std::move(*done), what));
      if (deadlineLimits) return fail(wrap(deadlineExceededError(), what));
    }
    const std::string text = reason[0] != '\0' ? reason : curl_easy_strerror(*result);
    const ErrorKind kind = *result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kGeneric;
    return fail(wrap(Error(text, kind), what));
  }

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{.status = static_cast<int>(status), .body = std::move(sink.body)};
}

std::shared_ptr<HttpClient> defaultHttpClient() {
  // Never destroyed: its connections may outlive libcurl's tear-down at the
  // end of main, and must not be closed after it.
  static const auto* const client = new std::shared_ptr<HttpClient>(std::make_shared<HttpClient>());
  return *client;
}

HttpGlobal::HttpGlobal() : initialised_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}

HttpGlobal::~HttpGlobal() {
  if (initialised_) curl_global_cleanup();
}

}  // namespace base
