#include "base/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/fake_recorder.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using support::Answer;
using support::FakeRecorder;

// Before main, so before any thread.
const HttpGlobal curlGlobal;

HttpRequest request(const Context& ctx, std::string_view method, const std::string& url,
                    std::optional<std::string> body = std::nullopt) {
  return HttpRequest::make(ctx, method, url, std::move(body)).value();
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Sets or removes an environment variable for the life of the guard.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpRequest, RefusesABadMethodOrURL) {
  const Context ctx = Context::background();
  auto badMethod = HttpRequest::make(ctx, "GE T", "http://127.0.0.1/");
  ASSERT_FALSE(badMethod.has_value());
  EXPECT_EQ(badMethod.error().message(), "invalid method \"GE T\"");
  auto badUrl = HttpRequest::make(ctx, "GET", "http://[::1/");
  ASSERT_FALSE(badUrl.has_value());
  EXPECT_TRUE(startsWith(badUrl.error().message(), "parse \"http://[::1/\": "));
}

TEST(HttpClient, SendsTheRequestAsBuilt) {
  FakeRecorder recorder;
  recorder.route("POST", "/api/x", Answer{.status = 201, .body = "created"});
  recorder.route("PUT", "/api/x", Answer{.status = 200});
  recorder.route("GET", "/api/x", Answer{.status = 200, .body = "[]"});
  HttpClient client;
  const Context ctx = Context::background();

  struct Case {
    const char* method;
    std::optional<std::string> body;
    std::optional<std::string> contentType;
  };
  const Case cases[] = {
      {"POST", R"({"ready":true})", "application/json"},
      {"PUT", "raw bytes \x01\xff", std::nullopt},  // no Content-Type of libcurl's choosing
      {"POST", "", std::nullopt},
      {"GET", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    HttpRequest req = request(ctx, c.method, recorder.baseUrl() + "/api/x?b=2&a=%2F", c.body);
    req.setHeader("X-Trace", "t-1");
    if (c.contentType) req.setHeader("Content-Type", *c.contentType);
    req.setBodyLimit(1024);
    auto res = client.send(req);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, std::string(c.method) == "POST" ? 201 : 200);

    const auto got = recorder.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.path, "/api/x");
    EXPECT_EQ(got.query, "b=2&a=%2F");
    EXPECT_EQ(got.header("X-Trace"), "t-1");
    EXPECT_EQ(got.header("Content-Type"), c.contentType);
    EXPECT_FALSE(got.header("Transfer-Encoding").has_value());
    EXPECT_FALSE(got.header("Expect").has_value());
    EXPECT_EQ(got.body, c.body.value_or(""));
    if (c.body) {
      EXPECT_EQ(got.header("Content-Length"), std::to_string(c.body->size()));
    } else {
      EXPECT_FALSE(got.header("Content-Length").has_value());
    }
  }
}

TEST(HttpClient, SettingAHeaderReplacesEveryEarlierValue) {
  FakeRecorder recorder;
  HttpRequest req = request(Context::background(), "GET", recorder.baseUrl() + "/h");
  req.setHeader("Authorization", "Bearer old");
  req.setHeader("X-Other", "kept");
  req.setHeader("authorization", "Bearer new");
  EXPECT_EQ(req.headers().size(), 2u);
  EXPECT_EQ(req.header("AUTHORIZATION"), "Bearer new");

  HttpClient client;
  auto res = client.send(req);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 404);  // unscripted
  const auto got = recorder.requests().at(0);
  EXPECT_EQ(got.headerCount("Authorization"), 1u);
  EXPECT_EQ(got.header("Authorization"), "Bearer new");
  EXPECT_EQ(got.header("X-Other"), "kept");
}

// A body longer than the limit is refused as too large, naming the limit:
// cut at the limit, it would read as an answer cut short in transit. A limit
// of 0 releases the body unread.
TEST(HttpClient, TakesTheBodyUpToItsLimitAndRefusesALongerOne) {
  FakeRecorder recorder;
  const std::string small = "0123456789";
  const std::string large(1 << 20, 'x');
  recorder.route("GET", "/small", Answer{.body = small});
  recorder.route("GET", "/large", Answer{.body = large});
  recorder.route("GET", "/larger", Answer{.body = large + "y"});
  HttpClient client;
  struct Case {
    const char* path;
    std::size_t limit;
    std::string want;     // the body taken
    std::string refused;  // or the end of the error
  };
  const Case cases[] = {
      {"/small", 0, "", ""},
      {"/small", 4, "", ": the answer is larger than the limit of 4 bytes"},
      {"/small", 9, "", ": the answer is larger than the limit of 9 bytes"},
      {"/small", 10, small, ""},
      {"/small", 11, small, ""},
      {"/large", 1, "", ": the answer is larger than the limit of 1 byte"},
      {"/large", 1 << 19, "", ": the answer is larger than the limit of 512 KiB"},
      {"/large", large.size(), large, ""},
      {"/larger", large.size(), "", ": the answer is larger than the limit of 1 MiB"},
      {"/large", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " limit " + std::to_string(c.limit));
    HttpRequest req = request(Context::background(), "GET", recorder.baseUrl() + c.path);
    req.setBodyLimit(c.limit);
    auto res = client.send(req);
    if (!c.refused.empty()) {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(), "GET " + recorder.baseUrl() + c.path + c.refused);
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.want);
  }
  // The refused answer's connection is closed, not left half read.
  HttpRequest after = request(Context::background(), "GET", recorder.baseUrl() + "/small");
  after.setBodyLimit(64);
  auto res = client.send(after);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, small);
}

TEST(HttpClient, RequestsInSequenceShareOneConnection) {
  FakeRecorder recorder;
  // A small unread body is drained, so its connection stays usable; a long
  // one is cut off and its connection closed.
  recorder.route("GET", "/small", Answer{.body = std::string(1000, 's')});
  recorder.route("GET", "/large", Answer{.body = std::string(1 << 20, 'l')});
  HttpClient client;
  HttpClient other;
  const std::string base = recorder.baseUrl();
  const auto get = [](HttpClient& c, const std::string& url) {
    auto res = c.send(request(Context::background(), "GET", url));
    ASSERT_TRUE(res.has_value()) << res.error().message();
  };
  get(client, base + "/small");
  get(client, base + "/small");
  get(other, base + "/small");
  get(client, base + "/large");
  get(client, base + "/small");
  const auto log = recorder.requests();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].remotePort, log[1].remotePort);
  EXPECT_NE(log[1].remotePort, log[2].remotePort);  // another client, another connection
  EXPECT_EQ(log[1].remotePort, log[3].remotePort);
  EXPECT_NE(log[3].remotePort, log[4].remotePort);
}

TEST(HttpClient, ServesSeveralThreadsAtOnce) {
  FakeRecorder recorder;
  recorder.route("GET", "/p", Answer{.body = "ok", .delay = 20ms});
  auto client = std::make_shared<HttpClient>(10s);
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        HttpRequest req = request(Context::background(), "GET", recorder.baseUrl() + "/p");
        req.setBodyLimit(16);
        auto res = client->send(req);
        if (res && res->status == 200 && res->body == "ok") ++ok;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ok, 12);
}

TEST(HttpClient, DoesNotFollowRedirects) {
  FakeRecorder recorder;
  recorder.route("GET", "/old", Answer{.status = 302, .headers = {{"Location", "/new"}}});
  recorder.route("GET", "/new", Answer{.body = "moved"});
  HttpClient client;
  auto res = client.send(request(Context::background(), "GET", recorder.baseUrl() + "/old"));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 302);
  ASSERT_EQ(recorder.requests().size(), 1u);
  EXPECT_EQ(recorder.requests()[0].path, "/old");
}

TEST(HttpClient, TrustsHttpsThroughSslCertFileOnly) {
  FakeRecorder recorder(FakeRecorder::Scheme::https);
  recorder.route("GET", "/tls", Answer{.body = "secure"});
  const std::string localhostUrl = "https://localhost:" + std::to_string(recorder.port()) + "/tls";
  HttpClient client;
  {
    const EnvVar file("SSL_CERT_FILE", recorder.caFile());
    for (const std::string& url : {recorder.baseUrl() + "/tls", localhostUrl}) {
      SCOPED_TRACE(url);
      HttpRequest req = request(Context::background(), "GET", url);
      req.setBodyLimit(64);
      auto res = client.send(req);
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "secure");
    }
  }
  const EnvVar file("SSL_CERT_FILE", std::nullopt);
  const EnvVar dir("SSL_CERT_DIR", std::nullopt);
  // A fresh client: nothing of the trusted connections above may carry over.
  HttpClient fresh;
  auto res = fresh.send(request(Context::background(), "GET", recorder.baseUrl() + "/tls"));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(startsWith(res.error().message(), "GET " + recorder.baseUrl() + "/tls: "))
      << res.error().message();
  EXPECT_NE(res.error().message().find("certificate"), std::string::npos) << res.error().message();
}

TEST(HttpClient, ItsTimeLimitEndsARequestThatIsNeverAnswered) {
  FakeRecorder recorder;
  recorder.route("GET", "/hang", Answer{.hang = true});
  HttpClient client(200ms);
  const auto start = Clock::now();
  auto res = client.send(request(Context::background(), "GET", recorder.baseUrl() + "/hang"));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(ErrorKind::kTimeout));
  EXPECT_FALSE(res.error().is(ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(startsWith(res.error().message(), "GET " + recorder.baseUrl() + "/hang: "));
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
}

TEST(HttpClient, CancellingTheContextEndsTheRequestAtOnce) {
  FakeRecorder recorder;
  recorder.route("POST", "/hang", Answer{.hang = true});
  HttpClient client;  // no limit of its own: only the cancellation can end it
  const Context ctx = Context::background().withCancel();
  std::jthread canceller([&] {
    recorder.waitForRequests(1, 5s);
    ctx.cancel();
  });
  const auto start = Clock::now();
  auto res = client.send(request(ctx, "POST", recorder.baseUrl() + "/hang", "{}"));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(ErrorKind::kCanceled));
  EXPECT_EQ(res.error().message(), "POST " + recorder.baseUrl() + "/hang: context canceled");
  EXPECT_LT(took, 5s);
  EXPECT_EQ(recorder.requests().size(), 1u);

  // Already cancelled: nothing is sent.
  auto again = client.send(request(ctx, "GET", recorder.baseUrl() + "/hang"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(ErrorKind::kCanceled));
  EXPECT_EQ(recorder.requests().size(), 1u);
}

TEST(HttpClient, TheContextDeadlineShortensTheClientLimit) {
  FakeRecorder recorder;
  recorder.route("GET", "/hang", Answer{.hang = true});
  HttpClient client(10s);
  const Context ctx = Context::background().withTimeout(200ms);
  const auto start = Clock::now();
  auto res = client.send(request(ctx, "GET", recorder.baseUrl() + "/hang"));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(res.error().message(), "GET " + recorder.baseUrl() + "/hang: context deadline exceeded");
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);

  // Already past: nothing is sent.
  const std::size_t sent = recorder.requests().size();
  auto again = client.send(request(ctx, "GET", recorder.baseUrl() + "/hang"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(recorder.requests().size(), sent);
}

TEST(HttpClient, ErrorsShowNoPasswordAndNoHeaderValue) {
  // Port 1 on loopback refuses the connection.
  HttpClient client;
  HttpRequest req = request(Context::background(), "GET", "http://user:hunter2@127.0.0.1:1/x");
  req.setHeader("Authorization", "Bearer secret-token");
  auto res = client.send(req);
  ASSERT_FALSE(res.has_value());
  const std::string& text = res.error().message();
  EXPECT_TRUE(startsWith(text, "GET http://user:***@127.0.0.1:1/x: ")) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("secret-token"), std::string::npos);

  // Nor the values of the query parameters the request hides.
  HttpRequest keyed = request(Context::background(), "GET", "http://127.0.0.1:1/x?from=5&key=s3cret");
  keyed.hideQueryValues({"key"});
  auto failed = client.send(keyed);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(startsWith(failed.error().message(), "GET http://127.0.0.1:1/x?from=5&key=***: "))
      << failed.error().message();

  // A value that would smuggle in a header of its own is refused, unseen.
  HttpRequest smuggler = request(Context::background(), "GET", "http://127.0.0.1:1/x");
  smuggler.setHeader("X-Token", "secret\r\nX-Evil: 1");
  auto refused = client.send(smuggler);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "GET http://127.0.0.1:1/x: invalid header field value for \"X-Token\"");
}

}  // namespace
}  // namespace base
