/*
 * Checks RecorderClient against a scripted local HTTP server: what a heartbeat puts on the wire,
 * and what its caller gets back. A test first routes a method and path to a canned answer, then
 * calls heartbeat or send, and last reads the server's request log or the returned result. The
 * fixture holds one server and one HTTP client, and the RecorderClient values it makes share both,
 * so the log and open connections carry over between calls within a test. Routes must be set
 * before the call that needs them; an unscripted path answers 404, which heartbeat reports as an
 * error.
 */
#include "recorder/client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_recorder.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::ErrorKind;
using support::Answer;
using support::FakeRecorder;

// Before main, so before any thread.
const base::HttpGlobal curlGlobal;

constexpr const char* kPath = "/api/plugin/heartbeat";
// Compared byte for byte with the body sent, so key order and the lack of spaces are part of the
// expectation.
constexpr const char* kConnected = R"({"ready":true,"health":"Home Assistant MQTT connected"})";

// GoogleTest builds a new fixture for each test, so the request log starts empty and a test can
// count on exact log sizes and indexes.
class RecorderClientTest : public ::testing::Test {
 protected:
  RecorderClient recorderClient(std::string suffix = "", std::string token = "tok") const {
    return RecorderClient{client, recorder.baseUrl() + suffix, std::move(token)};
  }
  // A context that bounds every request of a test.
  static Context ctx() { return Context::background().withTimeout(5s); }

  FakeRecorder recorder;
  std::shared_ptr<base::HttpClient> client = std::make_shared<base::HttpClient>(20s);
};

TEST_F(RecorderClientTest, HeartbeatReachesThePathUnderTheBaseURL) {
  struct Case {
    const char* suffix;
    const char* path;
    const char* query;
  };
  // Trailing slashes of the base path are dropped before the API path is joined on, and a query
  // moves behind the joined path: "/a/b/?site=1" becomes "/a/b/api/plugin/heartbeat" with the
  // query "site=1". The escape in "a%20b" goes out as written.
  const Case cases[] = {
      {"", kPath, ""},
      {"/", kPath, ""},
      {"/nvr", "/nvr/api/plugin/heartbeat", ""},
      {"/nvr///", "/nvr/api/plugin/heartbeat", ""},
      {"/a/b/?site=1", "/a/b/api/plugin/heartbeat", "site=1"},
      {"?site=1&x=a%20b", kPath, "site=1&x=a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    recorder.route("POST", c.path, Answer{.status = 200});
    ASSERT_TRUE(recorderClient(c.suffix).heartbeat(ctx(), true, "Home Assistant MQTT connected"));
    const auto got = recorder.requests().back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.query, c.query);
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.header("Authorization"), "Bearer tok");
    EXPECT_EQ(got.body, kConnected);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
    EXPECT_FALSE(got.header("Transfer-Encoding").has_value());
  }
}

// The heartbeat's URL is built once per base URL text: one set anew after a
// heartbeat is followed by the next, and threads that share one client
// all reach the path.
TEST_F(RecorderClientTest, HeartbeatFollowsTheBaseURLAsItIsNow) {
  recorder.route("POST", kPath, Answer{.status = 200});
  recorder.route("POST", "/nvr/api/plugin/heartbeat", Answer{.status = 200});
  RecorderClient api = recorderClient();
  ASSERT_TRUE(api.heartbeat(ctx(), true, "x"));
  api.baseUrl = recorder.baseUrl() + "/nvr//?site=1";
  ASSERT_TRUE(api.heartbeat(ctx(), true, "x"));
  auto got = recorder.requests();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].path, kPath);
  EXPECT_EQ(got[1].path, "/nvr/api/plugin/heartbeat");
  EXPECT_EQ(got[1].query, "site=1");

  // A client that has sent nothing yet, so the four threads may meet the first building of the URL
  // at the same time.
  const RecorderClient shared = recorderClient();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(shared.heartbeat(ctx(), true, "x")); });
  }
  // The log is read after the joins, when the four heartbeats have returned; a thread still
  // joinable at its destruction would also end the program.
  for (auto& t : threads) t.join();
  got = recorder.requests();
  // Two requests from above plus four from the threads; the loop starts at index 2 to skip the
  // earlier pair, whose paths differ.
  ASSERT_EQ(got.size(), 6U);
  for (std::size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i].path, kPath);
}

TEST_F(RecorderClientTest, HeartbeatBodyCarriesReadyAndTheTrimmedHealth) {
  recorder.route("POST", kPath, Answer{.status = 204});
  const std::tuple<bool, const char*, const char*> cases[] = {
      {false, "Home Assistant MQTT unavailable; reconnecting",
       R"({"ready":false,"health":"Home Assistant MQTT unavailable; reconnecting"})"},
      {true, "   ", R"({"ready":true,"health":""})"},
      {true, "\u3000 <ok> & \"fine\"\n", R"({"ready":true,"health":"\u003cok\u003e \u0026 \"fine\""})"},
  };
  for (const auto& [ready, health, body] : cases) {
    SCOPED_TRACE(health);
    ASSERT_TRUE(recorderClient().heartbeat(ctx(), ready, health));
    EXPECT_EQ(recorder.requests().back().body, body);
  }
}

TEST_F(RecorderClientTest, TokenIsSentTrimmedAndOnlyWhenNotBlank) {
  recorder.route("POST", kPath, Answer{.status = 200});
  // Here nullopt stands for no Authorization header at all. Trimming stops at the ends: the last
  // token is sent as "Bearer a b", its inner space kept.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\u00a0\u3000", std::nullopt},
      {"  s3cret \n", "Bearer s3cret"},
      {"\u2003a b\u00a0", "Bearer a b"},
  };
  for (const auto& [token, want] : cases) {
    SCOPED_TRACE(token);
    ASSERT_TRUE(recorderClient("", token).heartbeat(ctx(), true, "x"));
    const auto got = recorder.requests().back();
    EXPECT_EQ(got.header("Authorization"), want);
    EXPECT_LE(got.headerCount("Authorization"), 1u);
  }
}

TEST_F(RecorderClientTest, DoReplacesAnEarlierAuthorizationOnlyWithAToken) {
  const std::pair<const char*, const char*> cases[] = {
      {" fresh ", "Bearer fresh"},
      {"  ", "Basic earlier"},
  };
  for (const auto& [token, want] : cases) {
    SCOPED_TRACE(token);
    auto req =
        base::HttpRequest::make(ctx(), "GET", recorder.baseUrl() + "/api/plugin/detections/cam").value();
    // Set in lower case and read back below as "Authorization": the replacement has to match
    // header names without regard to case, or the request would carry two.
    req.setHeader("authorization", "Basic earlier");
    auto res = recorderClient("", token).send(req);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 404);  // unscripted; send leaves the status to its caller
    // The token's header is written into the caller's own request, so the change is visible here
    // after the call.
    EXPECT_EQ(req.header("Authorization"), want);
    const auto got = recorder.requests().back();
    EXPECT_EQ(got.headerCount("Authorization"), 1u);
    EXPECT_EQ(got.header("Authorization"), want);
  }
}

TEST_F(RecorderClientTest, DoReturnsTheClientErrorUnchanged) {
  // Port 1 on loopback refuses the connection.
  auto req = base::HttpRequest::make(ctx(), "GET", "http://127.0.0.1:1/x").value();
  // The base URL takes no part in send, which goes to the URL inside the request.
  auto res = RecorderClient{client, "ignored", "tok"}.send(req);
  ASSERT_FALSE(res.has_value());
  // Calling rfind with position 0 tests for a prefix. There is no "post heartbeat: " in front,
  // since heartbeat adds that and send does not.
  EXPECT_EQ(res.error().message().rfind("GET http://127.0.0.1:1/x: ", 0), 0u) << res.error().message();
  EXPECT_EQ(res.error().message().find("tok"), std::string::npos);
}

// A refused token says so and is of its own kind, so that the health text
// can name it; any other status is the bare code.
TEST_F(RecorderClientTest, StatusOutside200To299FailsWithTheCode) {
  const struct {
    int status;
    const char* want;  // null: success
    base::ErrorKind kind = base::ErrorKind::kGeneric;
  } cases[] = {
      {204, nullptr},
      {299, nullptr},
      {300, "post heartbeat: HTTP 300"},
      {401, "post heartbeat: HTTP 401: the recorder refused the token (check NVR_API_TOKEN)",
       base::ErrorKind::kUnauthorized},
      {403, "post heartbeat: HTTP 403: the recorder refused the token (check NVR_API_TOKEN)",
       base::ErrorKind::kUnauthorized},
      {404, "post heartbeat: HTTP 404"},
      {500, "post heartbeat: HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Routing the same method and path again replaces the answer of the previous case.
    recorder.route("POST", kPath, Answer{.status = c.status, .body = "ignored"});
    const auto err = recorderClient().heartbeat(ctx(), true, "x");
    if (c.want == nullptr) {
      ASSERT_TRUE(err.has_value()) << err.error().message();
      EXPECT_EQ(*err, c.status);  // the status comes back, for the log
    } else {
      ASSERT_FALSE(err.has_value());
      EXPECT_EQ(err.error().message(), c.want);
      EXPECT_EQ(err.error().kind(), c.kind);
    }
  }
}

TEST_F(RecorderClientTest, InterimStatus199IsNoSuccess) {
  // Over HTTP/1.1 a 1xx status announces another answer, which never comes
  // here: the heartbeat fails at its deadline instead of succeeding.
  recorder.route("POST", kPath, Answer{.status = 199});
  const auto err = recorderClient().heartbeat(Context::background().withTimeout(300ms), true, "x");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message().rfind("post heartbeat: ", 0), 0u) << err.error().message();
}

TEST_F(RecorderClientTest, BaseURLThatDoesNotParseSendsNothing) {
  for (const char* base : {"", "http://[::1", "not a url", "http://user:pw@host:99999/"}) {
    SCOPED_TRACE(base);
    const auto err = RecorderClient{client, base, "tok"}.heartbeat(ctx(), true, "x");
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message().rfind("parse nvr_base_url: parse \"", 0), 0u) << err.error().message();
    // The message quotes the base URL, so a password in its user information must be left out of
    // it.
    EXPECT_EQ(err.error().message().find(":pw@"), std::string::npos);
    ASSERT_NE(err.error().cause(), nullptr);
  }
  EXPECT_TRUE(recorder.requests().empty());
}

TEST_F(RecorderClientTest, HttpClientFailuresArePrefixedAndKeepTheirKind) {
  recorder.route("POST", kPath, Answer{.hang = true});
  const Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto err = recorderClient().heartbeat(cancelled, true, "x");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(),
            "post heartbeat: POST " + recorder.baseUrl() + kPath + ": context canceled");
  EXPECT_TRUE(err.error().is(ErrorKind::kCanceled));

  // The hanging route never answers, so the context's 100 ms end the call; the kind tells this
  // apart from a cancel although both carry the same prefix.
  err = recorderClient().heartbeat(Context::background().withTimeout(100ms), true, "x");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(),
            "post heartbeat: POST " + recorder.baseUrl() + kPath + ": context deadline exceeded");
  EXPECT_TRUE(err.error().is(ErrorKind::kDeadlineExceeded));

  err = RecorderClient{client, "http://127.0.0.1:1", "tok"}.heartbeat(ctx(), true, "x");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message().rfind("post heartbeat: POST http://127.0.0.1:1/api/plugin/heartbeat: ", 0),
            0u)
      << err.error().message();
}

TEST_F(RecorderClientTest, AnsweredBodiesAreReleasedAndTheConnectionReused) {
  recorder.route("POST", kPath, Answer{.status = 200, .body = R"({"ok":true,"note":"ignored"})"});
  ASSERT_TRUE(recorderClient().heartbeat(ctx(), true, "x"));
  ASSERT_TRUE(recorderClient().heartbeat(ctx(), true, "x"));
  // A body too long to drain still leaves a successful heartbeat.
  recorder.route("POST", kPath, Answer{.status = 200, .body = std::string(1 << 20, 'b')});
  ASSERT_TRUE(recorderClient().heartbeat(ctx(), true, "x"));
  const auto log = recorder.requests();
  ASSERT_EQ(log.size(), 3u);
  // Equal client ports mean one TCP connection for both heartbeats, though two RecorderClient
  // values sent them. The third entry is not compared, as its undrained body may cost the
  // connection.
  EXPECT_EQ(log[0].remotePort, log[1].remotePort);
}

TEST_F(RecorderClientTest, WithoutAClientTheDefaultClientSends) {
  const RecorderClient rt{nullptr, recorder.baseUrl(), "tok"};
  EXPECT_EQ(rt.httpClient(), base::defaultHttpClient());
  EXPECT_EQ(recorderClient().httpClient(), client);

  recorder.route("POST", kPath, Answer{.status = 200});
  auto direct = base::HttpRequest::make(ctx(), "POST", recorder.baseUrl() + kPath, "{}").value();
  // Sent directly first, so that the default client already holds a connection to this server for
  // the heartbeat to take up.
  ASSERT_TRUE(base::defaultHttpClient()->send(direct).has_value());
  ASSERT_TRUE(rt.heartbeat(ctx(), true, "x"));
  const auto log = recorder.requests();
  ASSERT_EQ(log.size(), 2u);
  // The connection the default client opened carried the heartbeat too.
  EXPECT_EQ(log[0].remotePort, log[1].remotePort);
}

// The token crosses the network readable only over http:// to a host other
// than loopback: the start says so once at INFO (run.cpp), and stays quiet
// for a sidecar beside its recorder, over https, or without a token.
TEST(RecorderClient, NamesTheHostATokenGoesToUnencrypted) {
  const struct {
    const char* baseUrl;
    const char* token;
    std::optional<std::string> host;
  } cases[] = {
      {"http://nvr.lan:8080", "tok", "nvr.lan"},     {"HTTP://192.168.1.10/nvr/", "tok", "192.168.1.10"},
      {"http://[fd00::5]:8080", "tok", "[fd00::5]"}, {"http://127.example.com", "tok", "127.example.com"},
      {"https://nvr.lan", "tok", std::nullopt},      {"http://nvr.lan", "", std::nullopt},
      {"http://nvr.lan", " \t", std::nullopt},       {"http://127.0.0.1:8080", "tok", std::nullopt},
      {"http://127.1.2.3", "tok", std::nullopt},     {"http://localhost:8080", "tok", std::nullopt},
      {"http://LocalHost", "tok", std::nullopt},     {"http://nvr.localhost", "tok", std::nullopt},
      {"http://[::1]:8080", "tok", std::nullopt},    {"not a url", "tok", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baseUrl);
    const RecorderClient api{.client = nullptr, .baseUrl = c.baseUrl, .token = c.token};
    EXPECT_EQ(api.tokenInTheClear(), c.host);
  }
}

}  // namespace
}  // namespace recorder
