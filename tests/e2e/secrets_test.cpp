// No secret reaches the log: with a bearer token, an MQTT password and a
// recorder URL that carries a password, every way the sidecar's requests and
// sessions can fail is driven, and what it writes is searched for them; the
// token and the password come from the environment, from the files that
// NVR_API_TOKEN_FILE and MQTT_PASSWORD_FILE name, or from a credentials
// directory as systemd gives it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/sidecar.h"
#include "support/detection_feed.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using support::Process;

constexpr const char* kToken = "tok-SECRET-1";
constexpr const char* kMqttPassword = "mqtt-SECRET-2";
constexpr const char* kUrlPassword = "url-SECRET-3";

// "http://nvr:url-SECRET-3@127.0.0.1:<port>" for a recorder base URL.
std::string withPassword(const std::string& baseUrl) {
  const auto host = baseUrl.find("://") + 3;
  return baseUrl.substr(0, host) + "nvr:" + kUrlPassword + "@" + baseUrl.substr(host);
}

// How the sidecar is given the token and the password.
enum class Via {
  kEnv,
  kFiles,        // NVR_API_TOKEN_FILE and MQTT_PASSWORD_FILE
  kCredentials,  // CREDENTIALS_DIRECTORY/nvr-api-token and mqtt-password
  kFilesAndEnv,  // both, which the start refuses
};

// `env` with NVR_API_TOKEN and MQTT_PASSWORD moved into files in `dir`, each
// ended by a line feed as an editor leaves it, as `via` says.
std::vector<std::string> secretsVia(Via via, std::vector<std::string> env, const std::string& dir) {
  if (via == Via::kEnv) return env;
  const struct {
    const char* name;
    const char* credential;
  } secrets[] = {{"NVR_API_TOKEN", "nvr-api-token"}, {"MQTT_PASSWORD", "mqtt-password"}};
  std::vector<std::string> extra;
  for (const auto& secret : secrets) {
    const std::string prefix = std::string(secret.name) + "=";
    const auto it =
        std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.starts_with(prefix); });
    if (it == env.end()) continue;
    const std::string path = dir + "/" + secret.credential;
    std::ofstream(path, std::ios::binary) << it->substr(prefix.size()) << "\n";
    if (via == Via::kCredentials) {
      extra.push_back("CREDENTIALS_DIRECTORY=" + dir);
    } else {
      extra.push_back(std::string(secret.name) + "_FILE=" + path);
    }
    if (via != Via::kFilesAndEnv) env.erase(it);
  }
  return e2e::withSettings(std::move(env), extra);
}

TEST(Secrets, NoFailureWritesATokenOrAPasswordToTheLog) {
  struct Case {
    const char* what;
    // The broker's login, when it asks for one.
    std::optional<support::BrokerCredentials> login;
    std::optional<support::FakeRecorder::Scheme> recorder;  // none: nothing listens
    std::function<std::vector<std::string>(const std::string& baseUrl)> env;
    const char* logged;    // a part of the log that shows the failure was reached
    int exitStatus;        // after SIGTERM, or of its own when the start refuses the settings
    bool healthy = false;  // the recorder accepts the token and serves a row
    Via via = Via::kEnv;
  };
  const auto plain = [](const std::string& baseUrl) {
    return std::vector<std::string>{"NVR_BASE_URL=" + withPassword(baseUrl)};
  };
  const std::vector<Case> cases = {
      {"the recorder is down", std::nullopt, std::nullopt, plain, ":***@127.0.0.1:", 0},
      {"the recorder refuses the token", std::nullopt, support::FakeRecorder::Scheme::http, plain,
       "fetch detections: HTTP 401: the recorder refused the token (check NVR_API_TOKEN)", 0},
      {"the recorder's certificate is not trusted", std::nullopt, support::FakeRecorder::Scheme::https, plain,
       "post heartbeat: POST https://nvr:***@127.0.0.1:", 0},
      {"the base URL does not parse", std::nullopt, std::nullopt,
       [](const std::string&) {
         return std::vector<std::string>{std::string("NVR_BASE_URL=http://nvr:") + kUrlPassword + "@[::1"};
       },
       "err=\"NVR_BASE_URL: parse \\\"http://nvr:***@[::1\\\"", 2},
      {"the broker refuses the password", support::BrokerCredentials{"nvr", "another"},
       support::FakeRecorder::Scheme::http, plain,
       "mqtt connack: the broker refused the connection: Not authorized (0x87) (check MQTT_USERNAME and the "
       "MQTT password)",
       0},
      // A token no request header can carry is refused at start, without
      // a word of it.
      {"the token cannot be sent", std::nullopt, std::nullopt,
       [](const std::string& baseUrl) {
         return std::vector<std::string>{"NVR_BASE_URL=" + withPassword(baseUrl),
                                         std::string("NVR_API_TOKEN=") + kToken + "\nX-Injected: 1"};
       },
       "err=\"NVR_API_TOKEN: the token must not contain a line break (CR or LF) or NUL", 2},
      {"all is well", support::BrokerCredentials{"nvr", kMqttPassword}, support::FakeRecorder::Scheme::http,
       plain, " level=DEBUG msg=poll pages=1 rows=1 published=1", 0, true},
      {"the broker refuses the password from a file", support::BrokerCredentials{"nvr", "another"},
       support::FakeRecorder::Scheme::http, plain,
       "mqtt connack: the broker refused the connection: Not authorized (0x87) (check MQTT_USERNAME and the "
       "MQTT password)",
       0, false, Via::kFiles},
      {"the recorder refuses the token from a credential", std::nullopt, support::FakeRecorder::Scheme::http,
       plain, "fetch detections: HTTP 401: the recorder refused the token (check NVR_API_TOKEN)", 0, false,
       Via::kCredentials},
      {"the token from a file cannot be sent", std::nullopt, std::nullopt,
       [](const std::string& baseUrl) {
         return std::vector<std::string>{"NVR_BASE_URL=" + withPassword(baseUrl),
                                         std::string("NVR_API_TOKEN=") + kToken + "\nX-Injected: 1"};
       },
       "): the token must not contain a line break (CR or LF) or NUL", 2, false, Via::kFiles},
      {"the secrets are given twice", std::nullopt, std::nullopt, plain,
       "NVR_API_TOKEN and NVR_API_TOKEN_FILE (", 2, false, Via::kFilesAndEnv},
      {"all is well with files", support::BrokerCredentials{"nvr", kMqttPassword},
       support::FakeRecorder::Scheme::http, plain, " level=DEBUG msg=poll pages=1 rows=1 published=1", 0,
       true, Via::kFiles},
      {"all is well with credentials", support::BrokerCredentials{"nvr", kMqttPassword},
       support::FakeRecorder::Scheme::http, plain, " level=DEBUG msg=poll pages=1 rows=1 published=1", 0,
       true, Via::kCredentials},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    support::Mosquitto broker(c.login);
    std::unique_ptr<support::FakeRecorder> recorder;
    std::unique_ptr<support::DetectionFeed> feed;
    std::string baseUrl = "http://127.0.0.1:" + std::to_string(support::freeLoopbackPort());
    if (c.recorder) {
      recorder = std::make_unique<support::FakeRecorder>(*c.recorder);
      recorder->route("POST", e2e::kHeartbeatPath, support::Answer{.status = c.healthy ? 204 : 401});
      if (c.healthy) {
        feed = std::make_unique<support::DetectionFeed>(*recorder, "driveway");
        feed->add({.id = 1, .timeMs = e2e::recentMs()});
      } else {
        recorder->route("GET", "/api/plugin/detections/driveway", support::Answer{.status = 401});
      }
      baseUrl = recorder->baseUrl();
    }
    e2e::StateDir state;
    std::vector<std::string> env = {
        "MQTT_ADDR=" + broker.addr(), "MQTT_USERNAME=nvr", std::string("MQTT_PASSWORD=") + kMqttPassword,
        std::string("NVR_API_TOKEN=") + kToken, "CAMERA_ID=driveway", "NVR_PLUGIN_STATE_DIR=" + state.path(),
        "POLL_SECONDS=1", "LOOKBACK_SECONDS=3600",
        // Every record, the debug ones included.
        "LOG_LEVEL=debug", "TZ=UTC"};
    env = e2e::withSettings(std::move(env), c.env(baseUrl));
    const support::TempDir secretFiles("ham-e2e-secret-files");
    env = secretsVia(c.via, std::move(env), secretFiles.path().string());

    Process p(e2e::sidecarBinary(), env);
    // A failed heartbeat and a failed session, or whichever of them this
    // case has, well logged.
    EXPECT_TRUE(e2e::waitUntil([&] { return p.standardError().find(c.logged) != std::string::npos; }, 15s))
        << p.standardError();
    if (c.exitStatus == 0) p.signal(SIGTERM);
    const auto status = p.wait(5s);
    ASSERT_TRUE(status.has_value()) << "still running 5 s after SIGTERM";
    EXPECT_TRUE(status->exitedWith(c.exitStatus)) << "code=" << status->code;

    const std::string log = p.standardError() + p.standardOutput();
    for (const char* secret : {kToken, kMqttPassword, kUrlPassword, "SECRET"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
    }
  }
}

}  // namespace
