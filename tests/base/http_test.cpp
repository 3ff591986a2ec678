#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "support/certs.h"
#include "support/emulation.h"
#include "support/fake_recorder.h"
#include "support/temp_dir.h"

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

// A TLS server on 127.0.0.1 that speaks no version above `maxVersion`, down
// to TLS 1.0 at OpenSSL's lowest security level, and answers each request
// "ok"; it serves until it is destroyed, 10 s at most.
class LimitedTlsServer {
 public:
  LimitedTlsServer(const support::PemFiles& pem, int maxVersion) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    SSL_CTX_use_certificate_chain_file(ctx_, pem.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, pem.keyFile.c_str(), SSL_FILETYPE_PEM);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  LimitedTlsServer(const LimitedTlsServer&) = delete;
  LimitedTlsServer& operator=(const LimitedTlsServer&) = delete;
  ~LimitedTlsServer() {
    thread_ = {};
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }

 private:
  void serve(const std::stop_token& stop) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
      pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const timeval limit{.tv_sec = 5, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SSL_CTX* ctx_;
  int listener_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// Whether a plain OpenSSL client of this process, on the process's OpenSSL
// settings, gets a TLS 1.1 handshake from `port`: what those settings allow.
bool settingsAllowTls11(int port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool allowed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    allowed = SSL_connect(ssl) == 1 && SSL_version(ssl) == TLS1_1_VERSION;
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  return allowed;
}

// In a process whose OpenSSL settings allow TLS 1.1: 0 when the client
// refuses a TLS 1.1 recorder and talks to a TLS 1.2 one; otherwise why not.
int tlsVersionOutcome(const std::string& dir) {
  const support::TestCa ca(dir, "tls-floor");
  const auto pem = ca.issue("recorder", {.commonName = "127.0.0.1", .ipAddresses = {"127.0.0.1"}});
  const EnvVar trust("SSL_CERT_FILE", ca.certFile());
  HttpClient client;
  const auto get = [&client](int port) {
    return client.send(
        request(Context::background(), "GET", "https://127.0.0.1:" + std::to_string(port) + "/x"));
  };
  {
    LimitedTlsServer old(pem, TLS1_1_VERSION);
    if (!settingsAllowTls11(old.port())) {
      std::cerr << "the OpenSSL settings given (OPENSSL_CONF) do not allow TLS 1.1\n";
      return 2;
    }
    if (auto res = get(old.port()); res.has_value()) {
      std::cerr << "a TLS 1.1 recorder was answered: status " << res->status << "\n";
      return 3;
    }
  }
  LimitedTlsServer current(pem, TLS1_2_VERSION);
  auto res = get(current.port());
  if (!res.has_value() || res->status != 200) {
    std::cerr << "a TLS 1.2 recorder failed: " << (res ? std::to_string(res->status) : res.error().message())
              << "\n";
    return 4;
  }
  return 0;
}

// TLS to the recorder is 1.2 or later even where the system's OpenSSL
// settings still allow older versions. The check runs in a child process
// started afresh with OPENSSL_CONF naming settings that allow TLS 1.0, since
// OpenSSL reads its settings once, when libcurl starts.
TEST(HttpClient, RefusesTlsBelow12WhateverTheSystemAllows) {
  if (support::kEmulated) GTEST_SKIP() << "a fresh child needs /proc/self/exe (support/emulation.h)";
  support::TempDir dir("ham-http-tls");
  const std::string conf = (dir.path() / "openssl.cnf").string();
  std::ofstream(conf) << "openssl_conf = default_conf\n[default_conf]\nssl_conf = ssl_sect\n"
                         "[ssl_sect]\nsystem_default = system_default_sect\n"
                         "[system_default_sect]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n";
  const EnvVar settings("OPENSSL_CONF", conf);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(tlsVersionOutcome(dir.path().string())), testing::ExitedWithCode(0), "");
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
