#include "app/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/certs.h"
#include "support/export_settings.h"
#include "support/temp_dir.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

// The lookup holds its own copy of the map, so it may be made from a temporary, as in
// from(required()), and still work after that map is gone. A name that is not in the map gives
// nullopt, which keeps "not set" apart from "set to an empty text".
Getenv from(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    // Env's std::less<> comparator is what lets find take a string_view without first building a
    // std::string.
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The smallest environment that configFromEnv accepts. Each value must also pass the later checks
// of its form, since most tests change one variable and expect the rest to raise no error.
Env required() {
  return {{"NVR_BASE_URL", "http://127.0.0.1:8080"},
          {"MQTT_ADDR", "127.0.0.1:1883"},
          {"CAMERA_ID", "driveway"},
          {"NVR_PLUGIN_STATE_DIR", "/var/lib/ham"}};
}

// Values in more win over those in env. As env is taken by value, the caller's map stays as it
// was. A variable can be replaced but not removed this way; a case that needs it blank sets it to
// an empty text.
Env with(Env env, const Env& more) {
  for (const auto& [k, v] : more) env[k] = v;
  return env;
}

TEST(Config, DefaultsWithOnlyTheRequiredVariables) {
  const auto cfg = configFromEnv(from(required()));
  ASSERT_TRUE(cfg) << cfg.error().message();
  const Config want{
      .exportSettings = {.topics = support::topicsFor("driveway"), .nvrBaseUrl = "http://127.0.0.1:8080"},
      .mqttAddr = "127.0.0.1:1883",
      .cursorPath = "/var/lib/ham/cursor.json",
  };
  EXPECT_EQ(*cfg, want);
  EXPECT_EQ(cfg->exportSettings.topics.topicPrefix(), "brisqomvale/nvr");
  EXPECT_EQ(cfg->exportSettings.topics.discoveryPrefix(), "homeassistant");
  EXPECT_EQ(cfg->haStatusTopic, "homeassistant/status");
  EXPECT_EQ(cfg->pollInterval, 5s);
  EXPECT_EQ(cfg->lookback, 60s);
  EXPECT_EQ(cfg->exportSettings.minimumConfidence, 0.0);
  EXPECT_TRUE(cfg->exportSettings.labels.empty());
  EXPECT_EQ(cfg->logLevel, base::Level::kWarn);
  EXPECT_EQ(cfg->mqttProtocol, mqtt::Protocol::kAuto);
}

TEST(Config, TrimsEverythingButThePassword) {
  const auto cfg = configFromEnv(from({
      {"NVR_BASE_URL", " \thttp://nvr:8080/\n"},
      {"NVR_API_TOKEN", "  secret-token  "},
      {"MQTT_ADDR", "\u00a0[::1]:1883\u3000"},
      {"MQTT_USERNAME", " ha "},
      {"MQTT_PASSWORD", "  pass word \t"},
      {"CAMERA_ID", " gate.cam-2 "},
      {"CAMERA_NAME", " Front Gate "},
      {"SOURCE", " edge "},
      {"TOPIC_PREFIX", " site/nvr "},
      {"DISCOVERY_PREFIX", " ha-discovery "},
      {"HA_STATUS_TOPIC", " /ha/status/ "},
      {"NVR_PLUGIN_STATE_DIR", " state/ "},
      {"MQTT_PROTOCOL", "\u00a05\t"},
  }));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->exportSettings.nvrBaseUrl, "http://nvr:8080/");
  EXPECT_EQ(cfg->exportSettings.nvrToken, "secret-token");
  EXPECT_EQ(cfg->mqttAddr, "[::1]:1883");
  EXPECT_EQ(cfg->mqttUsername, "ha");
  EXPECT_EQ(cfg->mqttPassword, "  pass word \t");
  EXPECT_EQ(cfg->cameraId(), "gate.cam-2");
  EXPECT_EQ(cfg->exportSettings.cameraName, "Front Gate");
  EXPECT_EQ(cfg->exportSettings.source, "edge");
  EXPECT_EQ(cfg->exportSettings.topics.topicPrefix(), "site/nvr");
  EXPECT_EQ(cfg->exportSettings.topics.discoveryPrefix(), "ha-discovery");
  EXPECT_EQ(cfg->haStatusTopic, "ha/status");  // normalised like the prefixes
  EXPECT_EQ(cfg->cursorPath, "state/cursor.json");
  EXPECT_EQ(cfg->mqttProtocol, mqtt::Protocol::kV5);
}

TEST(Config, BlankPrefixesKeepTheDefaults) {
  const auto cfg =
      configFromEnv(from(with(required(), {{"TOPIC_PREFIX", " \t "}, {"DISCOVERY_PREFIX", ""}})));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->exportSettings.topics.topicPrefix(), "brisqomvale/nvr");
  EXPECT_EQ(cfg->exportSettings.topics.discoveryPrefix(), "homeassistant");
}

TEST(Config, CursorPathIsCleaned) {
  // The third form uses every rule at once: the doubled slash becomes one, "." disappears, "x/.."
  // cancels out and the slashes at the end go, which leaves /var/lib/ham before the file name is
  // added.
  for (const char* dir : {"/var/lib/ham", "/var/lib/ham/", "/var//lib/./x/../ham//"}) {
    const auto cfg = configFromEnv(from(with(required(), {{"NVR_PLUGIN_STATE_DIR", dir}})));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->cursorPath, "/var/lib/ham/cursor.json") << dir;
  }
}

TEST(Config, Labels) {
  EXPECT_EQ(parseLabels("Person,  CAR ,,person"), (std::vector<std::string>{"person", "car"}));
  EXPECT_EQ(parseLabels(""), std::vector<std::string>{});
  EXPECT_EQ(parseLabels(" , ,\t,"), std::vector<std::string>{});
  EXPECT_EQ(parseLabels("Ärger,ärger,\u00a0Dog\u00a0"), (std::vector<std::string>{"ärger", "dog"}));
  const auto cfg = configFromEnv(from(with(required(), {{"LABELS", "Person,  CAR ,,person"}})));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->exportSettings.labels, (std::vector<std::string>{"person", "car"}));
}

constexpr const char* kCameraInvalid =
    "CAMERA_ID is invalid: only ASCII letters, digits, \"-\", \"_\" and \".\" are allowed, with at least one "
    "letter or digit";

constexpr const char* kMaxAgeFrom65 =
    "MAX_DETECTION_AGE_SECONDS must be 0 or a whole number from 65 to 9223372036: below POLL_SECONDS + 60, "
    "live detections late by a poll and one reconnect would be withheld";

TEST(Config, Numbers) {
  const struct {
    const char* name;
    const char* value;
    bool ok;
  } cases[] = {
      {"MINIMUM_CONFIDENCE", "0", true},
      {"MINIMUM_CONFIDENCE", "1", true},
      {"MINIMUM_CONFIDENCE", " 0.5 ", true},
      {"MINIMUM_CONFIDENCE", "+.75", true},
      {"MINIMUM_CONFIDENCE", "5e-1", true},
      {"MINIMUM_CONFIDENCE", "1.5", false},
      {"MINIMUM_CONFIDENCE", "-0.1", false},
      {"MINIMUM_CONFIDENCE", "high", false},
      {"MINIMUM_CONFIDENCE", "NaN", false},
      {"MINIMUM_CONFIDENCE", "0.5x", false},
      {"MINIMUM_CONFIDENCE", "+-0.5", false},
      // The ends of the range, and just beyond them.
      {"MINIMUM_CONFIDENCE", "-0", true},
      {"MINIMUM_CONFIDENCE", "1.0000000000000002", false},
      {"MINIMUM_CONFIDENCE", "-4.9e-324", false},
      {"MINIMUM_CONFIDENCE", "inf", false},
      {"MINIMUM_CONFIDENCE", "-inf", false},
      {"POLL_SECONDS", "1", true},
      {"POLL_SECONDS", "+7", true},
      {"POLL_SECONDS", "007", true},
      {"POLL_SECONDS", "9223372036", true},
      {"POLL_SECONDS", "9223372037", false},
      {"POLL_SECONDS", "99999999999999999999", false},
      {"POLL_SECONDS", "0", false},
      {"POLL_SECONDS", "-5", false},
      {"POLL_SECONDS", "2.5", false},
      {"POLL_SECONDS", "5s", false},
      {"POLL_SECONDS", "+", false},
      {"POLL_SECONDS", "1_000", false},
      {"LOOKBACK_SECONDS", "0", true},
      {"LOOKBACK_SECONDS", "-0", true},
      {"LOOKBACK_SECONDS", "3600", true},
      {"LOOKBACK_SECONDS", "9223372036", true},
      {"LOOKBACK_SECONDS", "9223372037", false},
      {"LOOKBACK_SECONDS", "-1", false},
      {"LOOKBACK_SECONDS", "1e3", false},
      // The least is POLL_SECONDS (5 here) + 60.
      {"MAX_DETECTION_AGE_SECONDS", "0", true},
      {"MAX_DETECTION_AGE_SECONDS", "65", true},
      {"MAX_DETECTION_AGE_SECONDS", "3600", true},
      {"MAX_DETECTION_AGE_SECONDS", "9223372036", true},
      {"MAX_DETECTION_AGE_SECONDS", "64", false},
      {"MAX_DETECTION_AGE_SECONDS", "1", false},
      {"MAX_DETECTION_AGE_SECONDS", "9223372037", false},
      {"MAX_DETECTION_AGE_SECONDS", "-3600", false},
      {"MAX_DETECTION_AGE_SECONDS", "1h", false},
      {"MAX_DETECTION_AGE_SECONDS", "3600.5", false},
  };
  const std::map<std::string, std::string> messages = {
      {"MINIMUM_CONFIDENCE", "MINIMUM_CONFIDENCE must be between 0 and 1"},
      {"POLL_SECONDS", "POLL_SECONDS must be a positive integer"},
      {"LOOKBACK_SECONDS", "LOOKBACK_SECONDS must be a non-negative integer"},
      {"MAX_DETECTION_AGE_SECONDS", kMaxAgeFrom65},
  };
  for (const auto& c : cases) {
    const auto cfg = configFromEnv(from(with(required(), {{c.name, c.value}})));
    EXPECT_EQ(cfg.has_value(), c.ok) << c.name << "=" << c.value;
    if (!c.ok && !cfg) {
      EXPECT_EQ(cfg.error().message(), messages.at(c.name)) << c.name << "=" << c.value;
      EXPECT_EQ(cfg.error().cause(), nullptr);
    }
  }
}

TEST(Config, ParsedValues) {
  const auto cfg = configFromEnv(from(
      with(required(), {{"MINIMUM_CONFIDENCE", "0.87"}, {"POLL_SECONDS", "+7"}, {"LOOKBACK_SECONDS", "0"}})));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->exportSettings.minimumConfidence, 0.87);
  EXPECT_EQ(cfg->pollInterval, 7s);
  EXPECT_EQ(cfg->lookback, 0s);
  const auto longest = configFromEnv(from(with(required(), {{"POLL_SECONDS", "9223372036"}})));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->pollInterval.count(), 9'223'372'036'000'000'000);
  EXPECT_EQ(longest->exportSettings.maxDetectionAge, 0s);
}

// The least maximum age follows the poll interval; at the longest interval
// only 0 is left, and the sum is not taken in nanoseconds, where it would
// overflow.
TEST(Config, TheLeastMaximumAgeFollowsThePollInterval) {
  const struct {
    const char* poll;
    const char* age;
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {"60", "120", 120s},
      {"60", "119", std::nullopt},
      {"9223372036", "0", 0s},
      {"9223372036", "9223372036", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.poll) + " " + c.age);
    const auto cfg = configFromEnv(
        from(with(required(), {{"POLL_SECONDS", c.poll}, {"MAX_DETECTION_AGE_SECONDS", c.age}})));
    ASSERT_EQ(cfg.has_value(), c.want.has_value());
    if (cfg) {
      EXPECT_EQ(cfg->exportSettings.maxDetectionAge, *c.want);
    } else {
      EXPECT_NE(
          cfg.error().message().find(c.poll == std::string("60") ? "from 120 to" : "from 9223372096 to"),
          std::string::npos)
          << cfg.error().message();
    }
  }
}

TEST(Config, FirstFailingCheckWins) {
  const char* wants[] = {
      "MINIMUM_CONFIDENCE must be between 0 and 1",
      "POLL_SECONDS must be a positive integer",
      "LOOKBACK_SECONDS must be a non-negative integer",
      kMaxAgeFrom65,
      "NVR_BASE_URL is required",
      "MQTT_ADDR is required",
      "CAMERA_ID is required",
      "NVR_PLUGIN_STATE_DIR is required",
      kCameraInvalid,
      "TOPIC_PREFIX: must not contain empty topic levels",
      "DISCOVERY_PREFIX: must not contain empty topic levels",
      "MQTT_ADDR: missing port in address",
      "NVR_BASE_URL: scheme must be http or https",
      "NVR_API_TOKEN_FILE: open /nonexistent/token: no such file or directory",
      "MQTT_PASSWORD_FILE: open /nonexistent/password: no such file or directory",
      "MQTT_TLS must be true or false",
      "MQTT_PROTOCOL must be auto, 3.1.1 or 5",
      "LOG_LEVEL must be one of error, warn, info, debug",
  };
  // Start where every check fails, and repair one check after another; the
  // present but unusable values fail only once every presence check passed.
  Env env = {{"MINIMUM_CONFIDENCE", "2"},
             {"POLL_SECONDS", "0"},
             {"LOOKBACK_SECONDS", "-1"},
             {"MAX_DETECTION_AGE_SECONDS", "60"},
             {"NVR_BASE_URL", " "},
             {"MQTT_ADDR", "\t"},
             {"CAMERA_ID", ""},
             {"TOPIC_PREFIX", "a//b"},
             {"DISCOVERY_PREFIX", "ha//x"},
             {"MQTT_TLS", "yes"},
             {"MQTT_PROTOCOL", "3"},
             {"LOG_LEVEL", "loud"},
             {"NVR_API_TOKEN_FILE", "/nonexistent/token"},
             {"MQTT_PASSWORD_FILE", "/nonexistent/password"}};
  const Env repairs[] = {
      {{"MINIMUM_CONFIDENCE", "1"}},    {{"POLL_SECONDS", "5"}},
      {{"LOOKBACK_SECONDS", "0"}},      {{"MAX_DETECTION_AGE_SECONDS", "0"}},
      {{"NVR_BASE_URL", "ftp://nvr"}},  {{"MQTT_ADDR", "broker"}},
      {{"CAMERA_ID", "front door"}},    {{"NVR_PLUGIN_STATE_DIR", "state"}},
      {{"CAMERA_ID", "cam"}},           {{"TOPIC_PREFIX", "a/b"}},
      {{"DISCOVERY_PREFIX", "ha"}},     {{"MQTT_ADDR", "broker:1883"}},
      {{"NVR_BASE_URL", "http://nvr"}}, {{"NVR_API_TOKEN_FILE", ""}},
      {{"MQTT_PASSWORD_FILE", ""}},     {{"MQTT_TLS", "false"}},
      {{"MQTT_PROTOCOL", "5"}},
  };
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const auto cfg = configFromEnv(from(env));
    ASSERT_FALSE(cfg) << i;
    EXPECT_EQ(cfg.error().message(), wants[i]);
    if (i < std::size(repairs)) env = with(env, repairs[i]);
  }
  env["LOG_LEVEL"] = "debug";
  EXPECT_TRUE(configFromEnv(from(env)));
}

// Values that no broker session could ever use stop the start like a missing
// one, naming the variable; the forms sessions do use pass.
TEST(Config, UnusableFormsAreRefused) {
  const std::pair<Env, std::string> refused[] = {
      {{{"CAMERA_ID", "front door"}}, kCameraInvalid},
      {{{"CAMERA_ID", "a/b"}}, kCameraInvalid},
      {{{"CAMERA_ID", "caf\u00e9"}}, kCameraInvalid},
      {{{"CAMERA_ID", "cam\xff"}}, kCameraInvalid},
      // Steps in the recorder's paths, or no name at all: the slug of each
      // would be separators only.
      {{{"CAMERA_ID", "."}}, kCameraInvalid},
      {{{"CAMERA_ID", ".."}}, kCameraInvalid},
      {{{"CAMERA_ID", "..."}}, kCameraInvalid},
      {{{"CAMERA_ID", "-"}}, kCameraInvalid},
      {{{"CAMERA_ID", " _-. "}}, kCameraInvalid},
      {{{"CAMERA_ID", std::string(70000, 'c')}},
       "CAMERA_ID is too long: the MQTT client id would be 70016 bytes, and MQTT carries at most 65535"},
      // What a broker drops the CONNECT for (its will topic), or takes and
      // hands to nobody.
      {{{"TOPIC_PREFIX", "site\x1b[0m/nvr"}},
       "TOPIC_PREFIX: must not contain control characters or Unicode noncharacters"},
      {{{"TOPIC_PREFIX", "site/\x7f"}},
       "TOPIC_PREFIX: must not contain control characters or Unicode noncharacters"},
      {{{"TOPIC_PREFIX", "site/nvr\xff"}}, "TOPIC_PREFIX: must be valid UTF-8"},
      {{{"TOPIC_PREFIX", "$SYS/x"}},
       "TOPIC_PREFIX: must not start with $, which marks the broker's own topics"},
      {{{"TOPIC_PREFIX", " /$x"}},
       "TOPIC_PREFIX: must not start with $, which marks the broker's own topics"},
      {{{"TOPIC_PREFIX", std::string(70000, 'p')}},
       "TOPIC_PREFIX is too long: the MQTT client id would be 70009 bytes, and MQTT carries at most 65535"},
      {{{"DISCOVERY_PREFIX", "ha\tx"}},
       "DISCOVERY_PREFIX: must not contain control characters or Unicode noncharacters"},
      {{{"DISCOVERY_PREFIX", "$ha"}},
       "DISCOVERY_PREFIX: must not start with $, which marks the broker's own topics"},
      {{{"DISCOVERY_PREFIX", std::string(70000, 'd')}},
       "DISCOVERY_PREFIX is too long: the discovery topic would be 70049 bytes, and MQTT carries at most "
       "65535"},
      {{{"HA_STATUS_TOPIC", "$SYS/broker/uptime"}},
       "HA_STATUS_TOPIC: must not start with $, which marks the broker's own topics"},
      {{{"HA_STATUS_TOPIC", "ha/\xc3"}}, "HA_STATUS_TOPIC: must be valid UTF-8"},
      {{{"HA_STATUS_TOPIC", std::string(70000, 'h')}},
       "HA_STATUS_TOPIC is too long: the subscription would be 70000 bytes, and MQTT carries at most 65535"},
      // A token that no request header can carry.
      {{{"NVR_API_TOKEN", "tok\nen"}},
       "NVR_API_TOKEN: the token must not contain a line break (CR or LF) or NUL, which no HTTP header can "
       "carry"},
      {{{"NVR_API_TOKEN", "tok\ren"}},
       "NVR_API_TOKEN: the token must not contain a line break (CR or LF) or NUL, which no HTTP header can "
       "carry"},
      {{{"TOPIC_PREFIX", "a//b"}}, "TOPIC_PREFIX: must not contain empty topic levels"},
      {{{"TOPIC_PREFIX", "a/ /b"}}, "TOPIC_PREFIX: must not contain empty topic levels"},
      {{{"TOPIC_PREFIX", "//"}}, "TOPIC_PREFIX: must be a non-empty MQTT topic without wildcards"},
      {{{"TOPIC_PREFIX", "site/+"}}, "TOPIC_PREFIX: must be a non-empty MQTT topic without wildcards"},
      {{{"TOPIC_PREFIX", std::string("a\0b", 3)}},
       "TOPIC_PREFIX: must be a non-empty MQTT topic without wildcards"},
      {{{"DISCOVERY_PREFIX", "ha//x"}}, "DISCOVERY_PREFIX: must not contain empty topic levels"},
      {{{"DISCOVERY_PREFIX", "#"}}, "DISCOVERY_PREFIX: must be a non-empty MQTT topic without wildcards"},
      {{{"HA_STATUS_TOPIC", "ha//status"}}, "HA_STATUS_TOPIC: must not contain empty topic levels"},
      {{{"HA_STATUS_TOPIC", "ha/+"}}, "HA_STATUS_TOPIC: must be a non-empty MQTT topic without wildcards"},
      // A sidecar would take its own "online", or another camera's, for
      // Home Assistant's birth.
      {{{"HA_STATUS_TOPIC", "brisqomvale/nvr/cameras/driveway/status"}},
       "HA_STATUS_TOPIC must not be a camera's status topic (brisqomvale/nvr/cameras/+/status): "
       "brisqomvale/nvr/cameras/driveway/status"},
      {{{"TOPIC_PREFIX", "/site/"}, {"HA_STATUS_TOPIC", " site/cameras/back-yard/status/ "}},
       "HA_STATUS_TOPIC must not be a camera's status topic (site/cameras/+/status): "
       "site/cameras/back-yard/status"},
      {{{"NVR_BASE_URL", "nvr.lan:8443"}}, "NVR_BASE_URL: parse \"nvr.lan:8443\": Unsupported URL scheme"},
      {{{"NVR_BASE_URL", "not a url"}}, "NVR_BASE_URL: parse \"not a url\": Bad scheme"},
      {{{"NVR_BASE_URL", "http://"}},
       "NVR_BASE_URL: parse \"http:\": Unsupported number of slashes following scheme"},
      {{{"NVR_BASE_URL", "ftp://nvr.lan"}}, "NVR_BASE_URL: scheme must be http or https"},
      {{{"NVR_BASE_URL", "file:///var/nvr"}}, "NVR_BASE_URL: scheme must be http or https"},
      // The password of a base URL that does not parse stays out of the text.
      {{{"NVR_BASE_URL", "http://u:secret@[::1/"}},
       "NVR_BASE_URL: parse \"http://u:***@[::1\": Bad IPv6 address"},
  };
  for (const auto& [change, want] : refused) {
    SCOPED_TRACE(want);
    const auto cfg = configFromEnv(from(with(required(), change)));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), want);
  }

  const Env accepted[] = {
      {{"CAMERA_ID", "front-door.cam_2"}},
      {{"TOPIC_PREFIX", "/site 2/nvr/"}, {"DISCOVERY_PREFIX", "/homeassistant/"}},
      {{"TOPIC_PREFIX", "homeassistant"}, {"HA_STATUS_TOPIC", "ha/status"}},
      // The cameras' status topics lie a branch deeper than Home Assistant's.
      {{"TOPIC_PREFIX", "homeassistant"}},
      {{"TOPIC_PREFIX", "site"}, {"HA_STATUS_TOPIC", "site/status"}},
      {{"NVR_BASE_URL", "HTTPS://u:p@nvr.lan:8443/nvr/?site=2"}},
      {{"NVR_BASE_URL", "http://[::1]:8080///"}},
  };
  for (const Env& change : accepted) {
    SCOPED_TRACE(change.begin()->second);
    const auto cfg = configFromEnv(from(with(required(), change)));
    EXPECT_TRUE(cfg) << cfg.error().message();
  }
}

// A prefix's refusal names the variable and keeps the check's own error as
// its cause.
TEST(Config, PrefixRefusalsKeepTheCheckAsTheirCause) {
  const struct {
    const char* name;
    const char* value;
    const char* cause;
  } cases[] = {
      {"TOPIC_PREFIX", "a//b", "must not contain empty topic levels"},
      {"DISCOVERY_PREFIX", "home#", "must be a non-empty MQTT topic without wildcards"},
      {"DISCOVERY_PREFIX", "a/ /b", "must not contain empty topic levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto cfg = configFromEnv(from(with(required(), {{c.name, c.value}})));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), std::string(c.name) + ": " + c.cause);
    ASSERT_NE(cfg.error().cause(), nullptr);
    EXPECT_EQ(cfg.error().cause()->message(), c.cause);
    EXPECT_EQ(cfg.error().cause()->cause(), nullptr);
  }
}

// The broker's address is host:port, with a port that is a real one: the
// resolver would count a larger number modulo 65536 and dial another port,
// and 0 is no port at all. A URL, the form other MQTT tools take, is refused
// with the host:port to give instead, and never shows what came before an
// "@".
TEST(Config, BrokerAddress) {
  const char* const refused[][2] = {
      {"broker.lan", "MQTT_ADDR: missing port in address"},
      {"broker.lan:", "MQTT_ADDR: missing port in address"},
      {"::1:1883", "MQTT_ADDR: too many colons in address"},
      {"[::1:1883", "MQTT_ADDR: missing ']' in address"},
      {"127.0.0.1:99999", "MQTT_ADDR: port must be from 1 to 65535, not 99999"},
      {"127.0.0.1:65536", "MQTT_ADDR: port must be from 1 to 65535, not 65536"},
      {"127.0.0.1:0", "MQTT_ADDR: port must be from 1 to 65535, not 0"},
      {"[::1]:0", "MQTT_ADDR: port must be from 1 to 65535, not 0"},
      {"broker.lan:000", "MQTT_ADDR: port must be from 1 to 65535, not 000"},
      {"broker.lan:18446744073709551617",
       "MQTT_ADDR: port must be from 1 to 65535, not 18446744073709551617"},
      {"127.0.0.1:-1", "MQTT_ADDR: port must be a number from 1 to 65535 or a service name, not -1"},
      {"127.0.0.1:+1883", "MQTT_ADDR: port must be a number from 1 to 65535 or a service name, not +1883"},
      {"127.0.0.1: 1883", "MQTT_ADDR: port must be a number from 1 to 65535 or a service name, not  1883"},
      {"broker.lan:1883/x", "MQTT_ADDR: port must be a number from 1 to 65535 or a service name, not 1883/x"},
      {"mqtt://broker.lan:1883", "MQTT_ADDR must be host:port, not a URL: MQTT_ADDR=broker.lan:1883"},
      {"tcp://broker.lan:1884/", "MQTT_ADDR must be host:port, not a URL: MQTT_ADDR=broker.lan:1884"},
      {"MQTT://[::1]", "MQTT_ADDR must be host:port, not a URL: MQTT_ADDR=[::1]:1883"},
      {"mqtts://broker.lan:8884",
       "MQTT_ADDR must be host:port, not a URL: MQTT_ADDR=broker.lan:8884 and MQTT_TLS=1"},
      {"ssl://broker.lan",
       "MQTT_ADDR must be host:port, not a URL: MQTT_ADDR=broker.lan:8883 and MQTT_TLS=1"},
      {"mqtts://", "MQTT_ADDR must be host:port, not a URL, and TLS is MQTT_TLS=1"},
      {"mqtt://broker.lan:99999", "MQTT_ADDR must be host:port, not a URL"},
      {"mqtt://ha:s3cret@broker.lan",
       "MQTT_ADDR must be host:port, not a URL: MQTT_ADDR=broker.lan:1883; the user name and password go in "
       "MQTT_USERNAME and MQTT_PASSWORD"},
      // A password that holds a "/" is cut at the last "@" all the same.
      {"mqtts://ha:s3/cret@broker.lan:8883/",
       "MQTT_ADDR must be host:port, not a URL: MQTT_ADDR=broker.lan:8883 and MQTT_TLS=1; the user name and "
       "password go in MQTT_USERNAME and MQTT_PASSWORD"},
      {"ws://broker.lan:9001", "MQTT_ADDR must be host:port, not a URL"},
  };
  for (const auto& [addr, want] : refused) {
    SCOPED_TRACE(addr);
    const auto cfg = configFromEnv(from(with(required(), {{"MQTT_ADDR", addr}})));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), want);
    EXPECT_EQ(cfg.error().message().find("s3"), std::string::npos);
  }

  for (const char* addr : {"127.0.0.1:1", "127.0.0.1:65535", "broker.lan:01883", "[::1]:1883", ":1883",
                           // A port by service name: the resolver's business, like the host.
                           "broker.invalid:mqtt", "broker.invalid:secure-mqtt"}) {
    SCOPED_TRACE(addr);
    const auto cfg = configFromEnv(from(with(required(), {{"MQTT_ADDR", addr}})));
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->mqttAddr, addr);
  }
}

// The recorder's token and the MQTT password from a file (X_FILE) or from the
// systemd credential the packaged unit hands over: one line end goes, the
// token is trimmed and the password keeps its blanks; a secret given two ways,
// a file that cannot be read and an empty file are refused, naming the
// setting and the path, never what the file holds.
TEST(Config, SecretsFromFilesAndCredentials) {
  support::TempDir dir("config-secrets");
  const std::string d = dir.path().string();
  const auto file = [&](const std::string& name, const std::string& content) {
    std::ofstream(d + "/" + name, std::ios::binary) << content;
    return d + "/" + name;
  };
  const std::string token = file("token", "  tok-1 \r\n");
  const std::string password = file("password", " pass word \n");
  const std::string twoLines = file("two-lines", "pw\n\n");
  const std::string crlf = file("crlf", "pw\r\n");
  const std::string blanks = file("blanks", " \t\n");
  const std::string unended = file("unended", "pw");
  const std::string empty = file("empty", "");
  const std::string lineEnd = file("line-end", "\n");
  const std::string longest = file("longest", std::string(65535, 'p') + "\n");
  const std::string tooLong = file("too-long", std::string(65536, 'p'));
  // What the unit gives: each secret as a credential, or an empty one for a
  // camera without its file.
  const std::string creds = d + "/credentials";
  const std::string noCreds = d + "/no-credentials";
  std::filesystem::create_directories(creds);
  std::filesystem::create_directories(noCreds);
  file("credentials/nvr-api-token", "cred-tok\n");
  file("credentials/mqtt-password", " cred pw \n");
  file("no-credentials/nvr-api-token", "");
  file("no-credentials/mqtt-password", "");
  // Neither a FIFO without a writer nor a device that never ends may hold
  // the start: both are refused unread.
  const std::string fifo = d + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifoCreds = d + "/fifo-credentials";
  std::filesystem::create_directories(fifoCreds);
  ASSERT_EQ(::mkfifo((fifoCreds + "/nvr-api-token").c_str(), 0600), 0);
  const std::string twoLineToken = file("two-line-token", "tok\nen\n");
  const std::string lineBreakCreds = d + "/line-break-credentials";
  std::filesystem::create_directories(lineBreakCreds);
  file("line-break-credentials/nvr-api-token", "tok\r\nen");

  const struct {
    const char* what;
    Env env;
    std::string token;     // the token read, or the error
    std::string password;  // the password read
  } accepted[] = {
      {"files",
       {{"NVR_API_TOKEN_FILE", " " + token + " "}, {"MQTT_PASSWORD_FILE", password}},
       "tok-1",
       " pass word "},
      {"one line feed goes", {{"MQTT_PASSWORD_FILE", twoLines}}, "", "pw\n"},
      {"or one CR LF", {{"MQTT_PASSWORD_FILE", crlf}}, "", "pw"},
      {"a password of blanks", {{"MQTT_PASSWORD_FILE", blanks}}, "", " \t"},
      {"no line end", {{"MQTT_PASSWORD_FILE", unended}, {"NVR_API_TOKEN_FILE", unended}}, "pw", "pw"},
      {"the longest", {{"MQTT_PASSWORD_FILE", longest}}, "", std::string(65535, 'p')},
      // Left empty as in the example env file: not set.
      {"empty variables beside files",
       {{"NVR_API_TOKEN", " "},
        {"NVR_API_TOKEN_FILE", token},
        {"MQTT_PASSWORD", ""},
        {"MQTT_PASSWORD_FILE", password}},
       "tok-1",
       " pass word "},
      {"blank file settings", {{"NVR_API_TOKEN_FILE", " "}, {"MQTT_PASSWORD_FILE", "\t"}}, "", ""},
      {"credentials", {{"CREDENTIALS_DIRECTORY", creds}}, "cred-tok", " cred pw "},
      // An upgraded camera whose env file still holds its secrets.
      {"empty credentials",
       {{"CREDENTIALS_DIRECTORY", noCreds}, {"NVR_API_TOKEN", "env-tok"}, {"MQTT_PASSWORD", "env pw "}},
       "env-tok",
       "env pw "},
      {"empty credentials beside files",
       {{"CREDENTIALS_DIRECTORY", noCreds}, {"NVR_API_TOKEN_FILE", token}, {"MQTT_PASSWORD_FILE", password}},
       "tok-1",
       " pass word "},
      {"no credential files", {{"CREDENTIALS_DIRECTORY", d + "/missing"}, {"MQTT_PASSWORD", "pw"}}, "", "pw"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.what);
    const auto cfg = configFromEnv(from(with(required(), c.env)));
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->exportSettings.nvrToken, c.token);
    EXPECT_EQ(cfg->mqttPassword, c.password);
  }

  const std::pair<Env, std::string> refused[] = {
      {{{"NVR_API_TOKEN", "tok"}, {"NVR_API_TOKEN_FILE", token}},
       "NVR_API_TOKEN and NVR_API_TOKEN_FILE (" + token + ") are both set; give one"},
      {{{"MQTT_PASSWORD", " "}, {"MQTT_PASSWORD_FILE", password}},
       "MQTT_PASSWORD and MQTT_PASSWORD_FILE (" + password + ") are both set; give one"},
      {{{"NVR_API_TOKEN_FILE", d + "/missing"}},
       "NVR_API_TOKEN_FILE: open " + d + "/missing: no such file or directory"},
      {{{"MQTT_PASSWORD_FILE", token + "/x"}}, "MQTT_PASSWORD_FILE: open " + token + "/x: not a directory"},
      {{{"MQTT_PASSWORD_FILE", d}}, "MQTT_PASSWORD_FILE: read " + d + ": is a directory"},
      {{{"NVR_API_TOKEN_FILE", empty}}, "NVR_API_TOKEN_FILE: " + empty + " is empty"},
      {{{"NVR_API_TOKEN_FILE", blanks}}, "NVR_API_TOKEN_FILE: " + blanks + " is empty"},
      {{{"MQTT_PASSWORD_FILE", lineEnd}}, "MQTT_PASSWORD_FILE: " + lineEnd + " is empty"},
      {{{"MQTT_PASSWORD_FILE", tooLong}}, "MQTT_PASSWORD_FILE: " + tooLong + " is larger than 65535 bytes"},
      {{{"NVR_API_TOKEN_FILE", fifo}},
       "NVR_API_TOKEN_FILE: read " + fifo + ": is a FIFO, not a regular file"},
      {{{"MQTT_PASSWORD_FILE", "/dev/zero"}},
       "MQTT_PASSWORD_FILE: read /dev/zero: is a character device, not a regular file"},
      {{{"CREDENTIALS_DIRECTORY", fifoCreds}},
       "NVR_API_TOKEN credential: read " + fifoCreds + "/nvr-api-token: is a FIFO, not a regular file"},
      // One line end goes; a second line stays in the token, which a
      // request header cannot carry.
      {{{"NVR_API_TOKEN_FILE", twoLineToken}},
       "NVR_API_TOKEN_FILE (" + twoLineToken +
           "): the token must not contain a line break (CR or LF) or NUL, which no HTTP header can carry"},
      {{{"CREDENTIALS_DIRECTORY", lineBreakCreds}},
       "NVR_API_TOKEN credential (" + lineBreakCreds +
           "/nvr-api-token): the token must not contain a line break (CR or LF) or NUL, which no HTTP header "
           "can carry"},
      {{{"CREDENTIALS_DIRECTORY", creds}, {"NVR_API_TOKEN", "tok"}},
       "NVR_API_TOKEN and the credential " + creds + "/nvr-api-token are both set; give one"},
      {{{"CREDENTIALS_DIRECTORY", creds}, {"MQTT_PASSWORD_FILE", password}},
       "MQTT_PASSWORD_FILE (" + password + ") and the credential " + creds +
           "/mqtt-password are both set; give one"},
      {{{"CREDENTIALS_DIRECTORY", token}},
       "NVR_API_TOKEN credential: open " + token + "/nvr-api-token: not a directory"},
      // The token's errors come first, as in the table of settings.
      {{{"NVR_API_TOKEN_FILE", empty}, {"MQTT_PASSWORD_FILE", empty}},
       "NVR_API_TOKEN_FILE: " + empty + " is empty"},
  };
  for (const auto& [env, want] : refused) {
    SCOPED_TRACE(want);
    const auto cfg = configFromEnv(from(with(required(), env)));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), want);
    for (const char* secret : {"tok-1", "pass word", "cred-tok", "cred pw"}) {
      EXPECT_EQ(cfg.error().message().find(secret), std::string::npos) << secret;
    }
  }
}

// TLS to the broker: the switch, settings given without it, and files that
// no connect could use, each refused at start naming the variable and the
// file, never its contents.
TEST(Config, TlsToTheBroker) {
  support::TempDir dir("config-tls");
  const std::string d = dir.path().string();
  const support::TestCa ca(d, "ca");
  const auto client = ca.issue("client", {.commonName = "sidecar", .client = true});
  const auto other = ca.issue("other", {.commonName = "other", .client = true});
  support::writeEncryptedKey(client.keyFile, d + "/locked.key", "pass phrase");
  std::ofstream(d + "/junk.pem") << "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n";

  const auto tls = [](Env more) { return with(with(required(), {{"MQTT_TLS", "true"}}), more); };
  const std::pair<Env, std::string> refused[] = {
      {{{"MQTT_TLS", "yes"}}, "MQTT_TLS must be true or false"},
      {{{"MQTT_TLS", "2"}}, "MQTT_TLS must be true or false"},
      {{{"MQTT_TLS_CA_FILE", ca.certFile()}}, "MQTT_TLS_CA_FILE is set but MQTT_TLS is not true"},
      {{{"MQTT_TLS", "false"}, {"MQTT_TLS_CERT_FILE", client.certFile}},
       "MQTT_TLS_CERT_FILE is set but MQTT_TLS is not true"},
      {{{"MQTT_TLS_KEY_FILE", client.keyFile}}, "MQTT_TLS_KEY_FILE is set but MQTT_TLS is not true"},
      {{{"MQTT_TLS", "0"}, {"MQTT_TLS_SERVER_NAME", "broker.lan"}},
       "MQTT_TLS_SERVER_NAME is set but MQTT_TLS is not true"},
      {tls({{"MQTT_TLS_CA_FILE", d + "/missing.pem"}}),
       "MQTT_TLS_CA_FILE: open " + d + "/missing.pem: no such file or directory"},
      {tls({{"MQTT_TLS_CA_FILE", "/dev/zero"}}),
       "MQTT_TLS_CA_FILE: read /dev/zero: is a character device, not a regular file"},
      {tls({{"MQTT_TLS_CA_FILE", d}}), "MQTT_TLS_CA_FILE: read " + d + ": is a directory"},
      {tls({{"MQTT_TLS_CA_FILE", d + "/junk.pem"}}),
       "MQTT_TLS_CA_FILE: " + d + "/junk.pem holds no PEM certificate"},
      {tls({{"MQTT_TLS_CA_FILE", client.keyFile}}),
       "MQTT_TLS_CA_FILE: " + client.keyFile + " holds no PEM certificate"},
      {tls({{"MQTT_TLS_CERT_FILE", client.certFile}}),
       "MQTT_TLS_KEY_FILE is required with MQTT_TLS_CERT_FILE"},
      {tls({{"MQTT_TLS_KEY_FILE", client.keyFile}}), "MQTT_TLS_CERT_FILE is required with MQTT_TLS_KEY_FILE"},
      {tls({{"MQTT_TLS_CERT_FILE", client.keyFile}, {"MQTT_TLS_KEY_FILE", client.keyFile}}),
       "MQTT_TLS_CERT_FILE: " + client.keyFile + " holds no PEM certificate"},
      {tls({{"MQTT_TLS_CERT_FILE", client.certFile}, {"MQTT_TLS_KEY_FILE", client.certFile}}),
       "MQTT_TLS_KEY_FILE: " + client.certFile + " holds no PEM private key"},
      {tls({{"MQTT_TLS_CERT_FILE", client.certFile}, {"MQTT_TLS_KEY_FILE", other.keyFile}}),
       "MQTT_TLS_KEY_FILE: " + other.keyFile + " does not match the certificate in " + client.certFile},
      {tls({{"MQTT_TLS_CERT_FILE", client.certFile}, {"MQTT_TLS_KEY_FILE", d + "/locked.key"}}),
       "MQTT_TLS_KEY_FILE: " + d + "/locked.key is encrypted; give the key without a pass-phrase"},
      {tls({{"MQTT_TLS_SERVER_NAME", "broker lan"}}),
       "MQTT_TLS_SERVER_NAME must be a host name or an IP address"},
      {tls({{"MQTT_TLS_SERVER_NAME", "a..b"}}), "MQTT_TLS_SERVER_NAME must be a host name or an IP address"},
      // The existing checks come first.
      {tls({{"MQTT_ADDR", "broker"}, {"MQTT_TLS_CA_FILE", d + "/missing.pem"}}),
       "MQTT_ADDR: missing port in address"},
  };
  for (const auto& [env, want] : refused) {
    SCOPED_TRACE(want);
    const auto cfg = configFromEnv(from(with(required(), env)));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), want);
  }

  const auto off =
      configFromEnv(from(with(required(), {{"MQTT_TLS", " FALSE "}, {"MQTT_TLS_CA_FILE", " "}})));
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(off->mqttTls);

  const auto on = configFromEnv(from(tls({{"MQTT_TLS", " True\t"},
                                          {"MQTT_TLS_CA_FILE", " " + ca.certFile() + " "},
                                          {"MQTT_TLS_CERT_FILE", client.certFile},
                                          {"MQTT_TLS_KEY_FILE", client.keyFile},
                                          {"MQTT_TLS_SERVER_NAME", "broker.example.net"}})));
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(on->mqttTls);
  EXPECT_EQ(on->mqttTlsCaFile, ca.certFile());
  EXPECT_EQ(on->mqttTlsCertFile, client.certFile);
  EXPECT_EQ(on->mqttTlsKeyFile, client.keyFile);
  EXPECT_EQ(on->mqttTlsServerName, "broker.example.net");
  for (const char* name : {"1", "192.168.1.5", "fd00::5", "mosquitto"}) {
    SCOPED_TRACE(name);
    const std::string key = std::string(name) == "1" ? "MQTT_TLS" : "MQTT_TLS_SERVER_NAME";
    EXPECT_TRUE(configFromEnv(from(tls({{key, name}}))));
  }
}

// The settings that name one of a few choices: each case gives the log level
// and the protocol it must end in, so a value read into the wrong field shows.
TEST(Config, LogLevelAndMqttProtocol) {
  using mqtt::Protocol;
  const struct {
    const char* name;
    const char* value;
    base::Level level;
    Protocol protocol;
  } accepted[] = {
      {"LOG_LEVEL", "error", base::Level::kError, Protocol::kAuto},
      {"LOG_LEVEL", " WARN ", base::Level::kWarn, Protocol::kAuto},
      {"LOG_LEVEL", "Info", base::Level::kInfo, Protocol::kAuto},
      {"LOG_LEVEL", "\tdebug\n", base::Level::kDebug, Protocol::kAuto},
      {"LOG_LEVEL", "", base::Level::kWarn, Protocol::kAuto},
      {"LOG_LEVEL", " ", base::Level::kWarn, Protocol::kAuto},
      {"MQTT_PROTOCOL", "auto", base::Level::kWarn, Protocol::kAuto},
      {"MQTT_PROTOCOL", " Auto ", base::Level::kWarn, Protocol::kAuto},
      {"MQTT_PROTOCOL", "5", base::Level::kWarn, Protocol::kV5},
      {"MQTT_PROTOCOL", " 5 ", base::Level::kWarn, Protocol::kV5},
      {"MQTT_PROTOCOL", "3.1.1", base::Level::kWarn, Protocol::kV311},
      {"MQTT_PROTOCOL", "\t3.1.1 ", base::Level::kWarn, Protocol::kV311},
      {"MQTT_PROTOCOL", "", base::Level::kWarn, Protocol::kAuto},
      {"MQTT_PROTOCOL", " ", base::Level::kWarn, Protocol::kAuto},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const auto cfg = configFromEnv(from(with(required(), {{c.name, c.value}})));
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->logLevel, c.level);
    EXPECT_EQ(cfg->mqttProtocol, c.protocol);
  }

  const struct {
    const char* name;
    const char* value;
  } refused[] = {
      {"LOG_LEVEL", "warning"},
      {"LOG_LEVEL", "trace"},
      {"LOG_LEVEL", "verbose"},
      {"LOG_LEVEL", "4"},
      {"LOG_LEVEL", "info,debug"},
      {"LOG_LEVEL", "de bug"},
      // Only the spellings docs/settings.md gives: not the level CONNECT
      // carries (4), no prefix, no other form of the same version.
      {"MQTT_PROTOCOL", "3"},
      {"MQTT_PROTOCOL", "4"},
      {"MQTT_PROTOCOL", "v5"},
      {"MQTT_PROTOCOL", "V5"},
      {"MQTT_PROTOCOL", "5.0"},
      {"MQTT_PROTOCOL", "3.1"},
      {"MQTT_PROTOCOL", "mqtt5"},
      {"MQTT_PROTOCOL", "5 5"},
      {"MQTT_PROTOCOL", "3.1.1,5"},
      {"MQTT_PROTOCOL", "automatic"},
  };
  const std::map<std::string, std::string> messages = {
      {"LOG_LEVEL", "LOG_LEVEL must be one of error, warn, info, debug"},
      {"MQTT_PROTOCOL", "MQTT_PROTOCOL must be auto, 3.1.1 or 5"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const auto cfg = configFromEnv(from(with(required(), {{c.name, c.value}})));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), messages.at(c.name));
    EXPECT_EQ(cfg.error().cause(), nullptr);
  }
  // Checked last: every other setting's error comes first.
  const auto both = configFromEnv(from(with(required(), {{"LOG_LEVEL", "loud"}, {"MQTT_TLS", "yes"}})));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "MQTT_TLS must be true or false");
}

}  // namespace
}  // namespace app
