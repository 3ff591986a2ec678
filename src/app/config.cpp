#include "app/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/fd.h"
#include "base/net.h"
#include "base/path.h"
#include "base/text.h"
#include "base/tls.h"
#include "base/url.h"
#include "homeassistant/topics.h"

namespace app {

namespace {

// The longest span of time in whole seconds: the largest signed 64-bit count
// of nanoseconds, divided by 10^9.
constexpr std::int64_t kMaxSeconds = 9'223'372'036;

// Decimal notation with an optional sign, fraction and exponent.
std::optional<double> parseFloat64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The base URL as the requests to the recorder read it: an absolute URL of
// a scheme the HTTP client speaks.
base::Status checkBaseUrl(std::string_view text) {
  HAM_ASSIGN_OR_RETURN(auto url, recorder::parseBaseUrl(text));
  if (const auto scheme = url.scheme(); scheme != "http" && scheme != "https") {
    return base::fail("scheme must be http or https");
  }
  return {};
}

std::string readTrimmed(const Getenv& getenv, std::string_view name) {
  return std::string(base::text::trim(getenv(name).value_or("")));
}

// The longest secret a file may hold: the most an MQTT password can be, and
// far more than any token. A file that is longer is the wrong file (or a
// device that never ends), so it is refused rather than read to its end.
constexpr std::size_t kMaxSecretBytes = 65535;

// The bytes of a file that holds one secret, without the line end that an
// editor or `echo` leaves after them: one "\n", or one "\r\n" (a carriage
// return is typed into no password, but an editor may end its lines so).
// Empty for a file that does not exist, when `mayBeMissing`. The texts name
// the file, never what it holds.
base::Result<std::string> readSecretFile(const std::string& path, bool mayBeMissing) {
  // Room for the longest secret, its line end and one byte more, which
  // tells a file that is too long.
  auto read = base::readRegularFile(path, kMaxSecretBytes + 3);
  if (!read) {
    if (mayBeMissing && read.error().kind() == base::ErrorKind::kNotFound) return std::string();
    return base::fail(std::move(read.error()));
  }
  std::string data = std::move(*read);
  if (data.ends_with('\n')) {
    data.pop_back();
    if (data.ends_with('\r')) data.pop_back();
  }
  if (data.size() > kMaxSecretBytes) return base::fail(path + " is larger than 65535 bytes");
  return data;
}

// One secret and how it was given, for the messages about it: "NVR_API_TOKEN",
// "NVR_API_TOKEN_FILE (/etc/ham/token)", "NVR_API_TOKEN credential
// (/run/credentials/.../nvr-api-token)"; empty when it was not given.
struct Secret {
  std::string value;
  std::string givenAs;
};

// One secret, given one way at most: as the variable `name`, as the file that
// `name`_FILE names, or as the systemd credential `credential`, a file in
// $CREDENTIALS_DIRECTORY (which the packaged unit fills from a file beside
// the camera's env file). The variable is read as it always was: trimmed
// when `trimmed`, and empty counts as not given. The file must not be empty;
// an empty credential is none, since that is what the unit gives a camera
// without the file. Empty when the secret is given no way.
base::Result<Secret> readSecret(const Getenv& getenv, const std::string& name, std::string_view credential,
                                bool trimmed) {
  const auto clean = [trimmed](std::string v) { return trimmed ? std::string(base::text::trim(v)) : v; };
  std::string value = clean(getenv(name).value_or(""));
  std::string givenAs = value.empty() ? std::string() : name;
  const std::string fileSetting = name + "_FILE";
  if (const std::string file = readTrimmed(getenv, fileSetting); !file.empty()) {
    if (!value.empty())
      return base::fail(name + " and " + fileSetting + " (" + file + ") are both set; give one");
    HAM_ASSIGN_OR_RETURN(value, readSecretFile(file, false), fileSetting);
    value = clean(std::move(value));
    if (value.empty()) return base::fail(fileSetting + ": " + file + " is empty");
    givenAs = fileSetting + " (" + file + ")";
  }
  const std::string dir = readTrimmed(getenv, "CREDENTIALS_DIRECTORY");
  if (dir.empty()) return Secret{std::move(value), std::move(givenAs)};
  const std::string path = base::path::join(dir, credential);
  HAM_ASSIGN_OR_RETURN(std::string fromCredential, readSecretFile(path, true), name + " credential");
  fromCredential = clean(std::move(fromCredential));
  if (fromCredential.empty()) return Secret{std::move(value), std::move(givenAs)};
  if (!value.empty()) return base::fail(givenAs + " and the credential " + path + " are both set; give one");
  return Secret{std::move(fromCredential), name + " credential (" + path + ")"};
}

// The token goes into a request header, which ends at a line break: one
// inside the token (a file of two lines, say) would fail every request, and
// libcurl would cut it at a NUL.
base::Status checkToken(const Secret& token) {
  if (token.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) return {};
  return base::fail(token.givenAs +
                    ": the token must not contain a line break (CR or LF) or NUL, "
                    "which no HTTP header can carry");
}

// A name a certificate can carry: an IP literal, or a DNS name of letters,
// digits, hyphens and underscores in dot-separated labels.
bool validServerName(std::string_view name) {
  if (base::isIpLiteral(name)) return true;
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// Whether `scheme` is a URL's scheme: a letter, then letters, digits, "+",
// "-" and ".".
bool isScheme(std::string_view scheme) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (scheme.empty() || !letter(scheme.front())) return false;
  return std::ranges::all_of(scheme, [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// The refusal of an MQTT_ADDR written as a URL ("mqtts://broker.lan"), the
// form other MQTT tools take; nullopt for one that is not. It shows the
// host:port to give instead, and for a TLS scheme the switch that goes with
// it. What comes before an "@" may be a password: it is never shown, only
// where the user name and password go instead.
std::optional<std::string> urlRefusal(std::string_view addr) {
  const auto sep = addr.find("://");
  if (sep == std::string_view::npos || !isScheme(addr.substr(0, sep))) return std::nullopt;
  const std::string scheme = base::text::toLower(addr.substr(0, sep));
  std::string_view authority = addr.substr(sep + 3);
  const auto at = authority.rfind('@');
  const bool login = at != std::string_view::npos;
  if (login) authority.remove_prefix(at + 1);
  authority = authority.substr(0, authority.find_first_of("/?#"));

  std::string text = "MQTT_ADDR must be host:port, not a URL";
  const bool tls = scheme == "mqtts" || scheme == "ssl";
  if (tls || scheme == "mqtt" || scheme == "tcp") {
    // The URL's own host and port, or its host with the scheme's usual port.
    std::optional<std::string> wanted;
    for (std::string form : {std::string(authority), std::string(authority) + (tls ? ":8883" : ":1883")}) {
      if (!authority.empty() && base::splitHostPort(form)) {
        wanted = std::move(form);
        break;
      }
    }
    if (wanted) {
      text += ": MQTT_ADDR=" + *wanted + (tls ? " and MQTT_TLS=1" : "");
    } else if (tls) {
      text += ", and TLS is MQTT_TLS=1";
    }
  }
  if (login) text += "; the user name and password go in MQTT_USERNAME and MQTT_PASSWORD";
  return text;
}

// The camera's topics and its client id, each of which must fit what MQTT
// carries: a longer one fails every session (the client id at the CONNECT,
// a topic at each publish). The refusal names the longest of the settings
// it is made of.
base::Result<homeassistant::Topics> makeTopics(const homeassistant::TopicPrefix& prefix,
                                               const homeassistant::TopicPrefix& discovery,
                                               const recorder::CameraId& cameraId) {
  auto topics = homeassistant::Topics::make(prefix, discovery, cameraId);
  if (topics) return std::move(*topics);
  switch (topics.error().blamed) {
    case homeassistant::TopicSetting::kTopicPrefix:
      return base::fail(topics.error().describe("TOPIC_PREFIX"));
    case homeassistant::TopicSetting::kDiscoveryPrefix:
      return base::fail(topics.error().describe("DISCOVERY_PREFIX"));
    case homeassistant::TopicSetting::kCameraId:
      break;
  }
  return base::fail(topics.error().describe("CAMERA_ID"));
}

// The TLS settings, read and checked in the order of the table in docs/settings.md.
base::Status readTls(const Getenv& getenv, Config& cfg) {
  const std::string flag = base::text::toLower(readTrimmed(getenv, "MQTT_TLS"));
  if (flag == "true" || flag == "1") {
    cfg.mqttTls = true;
  } else if (!flag.empty() && flag != "false" && flag != "0") {
    return base::fail("MQTT_TLS must be true or false");
  }
  cfg.mqttTlsCaFile = readTrimmed(getenv, "MQTT_TLS_CA_FILE");
  cfg.mqttTlsCertFile = readTrimmed(getenv, "MQTT_TLS_CERT_FILE");
  cfg.mqttTlsKeyFile = readTrimmed(getenv, "MQTT_TLS_KEY_FILE");
  cfg.mqttTlsServerName = readTrimmed(getenv, "MQTT_TLS_SERVER_NAME");
  // Whoever set one of these believes the link is encrypted: say it is not.
  const auto needsTls = [&](const std::string& value, std::string_view name) -> base::Status {
    if (value.empty() || cfg.mqttTls) return {};
    return base::fail(std::string(name) + " is set but MQTT_TLS is not true");
  };
  HAM_RETURN_IF_ERROR(needsTls(cfg.mqttTlsCaFile, "MQTT_TLS_CA_FILE"));
  if (!cfg.mqttTlsCaFile.empty())
    HAM_RETURN_IF_ERROR(base::checkCaFile(cfg.mqttTlsCaFile), "MQTT_TLS_CA_FILE");
  HAM_RETURN_IF_ERROR(needsTls(cfg.mqttTlsCertFile, "MQTT_TLS_CERT_FILE"));
  HAM_RETURN_IF_ERROR(needsTls(cfg.mqttTlsKeyFile, "MQTT_TLS_KEY_FILE"));
  if (cfg.mqttTlsKeyFile.empty() != cfg.mqttTlsCertFile.empty()) {
    return base::fail(cfg.mqttTlsKeyFile.empty() ? "MQTT_TLS_KEY_FILE is required with MQTT_TLS_CERT_FILE"
                                                 : "MQTT_TLS_CERT_FILE is required with MQTT_TLS_KEY_FILE");
  }
  if (!cfg.mqttTlsCertFile.empty()) {
    HAM_RETURN_IF_ERROR(base::checkCertFile(cfg.mqttTlsCertFile), "MQTT_TLS_CERT_FILE");
    HAM_RETURN_IF_ERROR(base::checkKeyFile(cfg.mqttTlsKeyFile, cfg.mqttTlsCertFile), "MQTT_TLS_KEY_FILE");
  }
  HAM_RETURN_IF_ERROR(needsTls(cfg.mqttTlsServerName, "MQTT_TLS_SERVER_NAME"));
  if (!cfg.mqttTlsServerName.empty() && !validServerName(cfg.mqttTlsServerName)) {
    return base::fail("MQTT_TLS_SERVER_NAME must be a host name or an IP address");
  }
  return {};
}

}  // namespace

std::optional<std::string> processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> parseLabels(std::string_view raw) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = raw.find(',', start);
    const std::string_view piece =
        raw.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string label = base::text::toLower(base::text::trim(piece));
    if (!label.empty() && std::find(labels.begin(), labels.end(), label) == labels.end()) {
      labels.push_back(std::move(label));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return labels;
}

base::Result<Config> configFromEnv(const Getenv& getenv) {
  std::string nvrBaseUrl = readTrimmed(getenv, "NVR_BASE_URL");
  std::string mqttAddr = readTrimmed(getenv, "MQTT_ADDR");
  std::string mqttUsername = readTrimmed(getenv, "MQTT_USERNAME");
  const std::string cameraIdText = readTrimmed(getenv, "CAMERA_ID");
  std::string cameraName = readTrimmed(getenv, "CAMERA_NAME");
  std::string source = readTrimmed(getenv, "SOURCE");
  std::vector<std::string> labels = parseLabels(getenv("LABELS").value_or(""));

  std::string topicPrefix(kDefaultTopicPrefix);
  std::string discoveryPrefix(kDefaultDiscoveryPrefix);
  std::string haStatusTopic(kDefaultHaStatusTopic);
  if (auto v = readTrimmed(getenv, "TOPIC_PREFIX"); !v.empty()) topicPrefix = std::move(v);
  if (auto v = readTrimmed(getenv, "DISCOVERY_PREFIX"); !v.empty()) discoveryPrefix = std::move(v);
  if (auto v = readTrimmed(getenv, "HA_STATUS_TOPIC"); !v.empty()) haStatusTopic = std::move(v);

  std::string cursorPath;
  if (const auto dir = readTrimmed(getenv, "NVR_PLUGIN_STATE_DIR"); !dir.empty()) {
    cursorPath = base::path::join(dir, "cursor.json");
  }

  double minimumConfidence = 0;
  if (const auto raw = readTrimmed(getenv, "MINIMUM_CONFIDENCE"); !raw.empty()) {
    const auto v = parseFloat64(raw);
    // NaN fails both comparisons, so it is rejected with the rest.
    if (!v || !(*v >= 0 && *v <= 1)) return base::fail("MINIMUM_CONFIDENCE must be between 0 and 1");
    minimumConfidence = *v;
  }

  // Seconds beyond the longest span of time are refused rather than clamped:
  // such a setting is a mistake, and saying so beats guessing its intent.
  std::chrono::seconds pollInterval = kDefaultPollInterval;
  if (const auto raw = readTrimmed(getenv, "POLL_SECONDS"); !raw.empty()) {
    const auto v = base::text::parseInt64(raw);
    if (!v || *v <= 0 || *v > kMaxSeconds) return base::fail("POLL_SECONDS must be a positive integer");
    pollInterval = std::chrono::seconds(*v);
  }
  std::chrono::seconds lookback = kDefaultLookback;
  if (const auto raw = readTrimmed(getenv, "LOOKBACK_SECONDS"); !raw.empty()) {
    const auto v = base::text::parseInt64(raw);
    if (!v || *v < 0 || *v > kMaxSeconds) {
      return base::fail("LOOKBACK_SECONDS must be a non-negative integer");
    }
    lookback = std::chrono::seconds(*v);
  }
  // After POLL_SECONDS, which its lower bound follows (see
  // kDetectionAgeMargin).
  std::chrono::seconds maxDetectionAge{0};
  if (const auto raw = readTrimmed(getenv, "MAX_DETECTION_AGE_SECONDS"); !raw.empty()) {
    // In seconds: the longest poll interval plus the margin is beyond what
    // nanoseconds hold.
    const std::int64_t least = pollInterval.count() + kDetectionAgeMargin.count();
    const auto v = base::text::parseInt64(raw);
    if (!v || (*v != 0 && (*v < least || *v > kMaxSeconds))) {
      return base::fail("MAX_DETECTION_AGE_SECONDS must be 0 or a whole number from " +
                        std::to_string(least) + " to " + std::to_string(kMaxSeconds) +
                        ": below POLL_SECONDS + 60, live detections late by a poll and one reconnect "
                        "would be withheld");
    }
    maxDetectionAge = std::chrono::seconds(*v);
  }

  if (nvrBaseUrl.empty()) return base::fail("NVR_BASE_URL is required");
  if (mqttAddr.empty()) return base::fail("MQTT_ADDR is required");
  if (cameraIdText.empty()) return base::fail("CAMERA_ID is required");
  if (cursorPath.empty()) return base::fail("NVR_PLUGIN_STATE_DIR is required");

  // Forms that no session could ever use: refused here, with status 2, rather
  // than retried every 5 s for as long as the process runs. Whether a host
  // name resolves is left to the sessions, since names may come up later.
  // A topic prefix is checked in a form a broker takes: a broker closes the
  // connection whose CONNECT carries a will topic it refuses, before any
  // CONNACK, and drops what is published under "$" unseen.
  auto cameraId = recorder::CameraId::make(cameraIdText);
  if (!cameraId) return base::fail("CAMERA_ID is invalid: " + cameraId.error().message());
  HAM_ASSIGN_OR_RETURN(const auto prefix, homeassistant::TopicPrefix::make(topicPrefix), "TOPIC_PREFIX");
  HAM_ASSIGN_OR_RETURN(const auto discovery, homeassistant::TopicPrefix::make(discoveryPrefix),
                       "DISCOVERY_PREFIX");
  HAM_ASSIGN_OR_RETURN(homeassistant::Topics topics, makeTopics(prefix, discovery, *cameraId));
  // Home Assistant's status topic is subscribed to, and takes the same form.
  HAM_ASSIGN_OR_RETURN(const auto haStatus, homeassistant::TopicPrefix::make(haStatusTopic),
                       "HA_STATUS_TOPIC");
  haStatusTopic = haStatus.text();
  if (const std::size_t bytes = haStatusTopic.size(); bytes > homeassistant::kMaxTopicBytes) {
    const homeassistant::Oversize oversize{.blamed = {}, .what = "the subscription", .bytes = bytes};
    return base::fail(oversize.describe("HA_STATUS_TOPIC"));
  }
  // A sidecar that took a camera's "online" (its own or another's of the
  // same recorder) for Home Assistant's birth would answer it without end.
  if (homeassistant::isCameraStatusTopic(haStatusTopic, prefix.text())) {
    return base::fail("HA_STATUS_TOPIC must not be a camera's status topic (" +
                      homeassistant::cameraStatusFilter(prefix.text()) + "): " + haStatusTopic);
  }
  if (auto refusal = urlRefusal(mqttAddr)) return base::fail(std::move(*refusal));
  if (auto hostPort = base::splitHostPort(mqttAddr); !hostPort) {
    // The reason alone: the variable's name already says which address.
    const base::Error* reason = hostPort.error().cause();
    return base::fail(base::wrap(reason != nullptr ? *reason : hostPort.error(), "MQTT_ADDR"));
  }
  HAM_RETURN_IF_ERROR(checkBaseUrl(nvrBaseUrl), "NVR_BASE_URL");
  HAM_ASSIGN_OR_RETURN(Secret token, readSecret(getenv, "NVR_API_TOKEN", "nvr-api-token", true));
  HAM_RETURN_IF_ERROR(checkToken(token));

  Config cfg{
      .exportSettings =
          {
              .topics = std::move(topics),
              .nvrBaseUrl = std::move(nvrBaseUrl),
              .nvrToken = std::move(token.value),
              .cameraName = std::move(cameraName),
              .source = std::move(source),
              .labels = std::move(labels),
              .minimumConfidence = minimumConfidence,
              .maxDetectionAge = maxDetectionAge,
          },
      .mqttAddr = std::move(mqttAddr),
      .mqttUsername = std::move(mqttUsername),
      .haStatusTopic = std::move(haStatusTopic),
      .pollInterval = pollInterval,
      .lookback = lookback,
      .cursorPath = std::move(cursorPath),
  };
  // A password is taken as it stands: blanks at its ends may belong to it.
  HAM_ASSIGN_OR_RETURN(Secret password, readSecret(getenv, "MQTT_PASSWORD", "mqtt-password", false));
  cfg.mqttPassword = std::move(password.value);
  HAM_RETURN_IF_ERROR(readTls(getenv, cfg));
  if (const auto raw = base::text::toLower(readTrimmed(getenv, "MQTT_PROTOCOL")); raw == "5") {
    cfg.mqttProtocol = mqtt::Protocol::kV5;
  } else if (raw == "3.1.1") {
    cfg.mqttProtocol = mqtt::Protocol::kV311;
  } else if (!raw.empty() && raw != "auto") {
    return base::fail("MQTT_PROTOCOL must be auto, 3.1.1 or 5");
  }
  if (const auto raw = base::text::toLower(readTrimmed(getenv, "LOG_LEVEL")); !raw.empty()) {
    const auto level = base::levelFromName(raw);
    if (!level) return base::fail("LOG_LEVEL must be one of error, warn, info, debug");
    cfg.logLevel = *level;
  }
  return cfg;
}

recorder::RecorderClient Config::recorder() const {
  recorder::RecorderClient api = exportSettings.recorder();
  api.client = recorderClient();
  return api;
}

std::shared_ptr<base::HttpClient> Config::recorderClient() const {
  return std::make_shared<base::HttpClient>(kRecorderRequestTimeout);
}

}  // namespace app
