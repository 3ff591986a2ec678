// The process settings, read once from the environment at start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "exporter/settings.h"
#include "mqtt/packet.h"
#include "recorder/client.h"

namespace app {

// Each request to the recorder, from connecting to the end of its answer.
inline constexpr std::chrono::seconds kRecorderRequestTimeout{20};

// The defaults of the settings that have one.
inline constexpr std::string_view kDefaultTopicPrefix = "brisqomvale/nvr";
inline constexpr std::string_view kDefaultDiscoveryPrefix = "homeassistant";
inline constexpr std::string_view kDefaultHaStatusTopic = "homeassistant/status";
inline constexpr std::chrono::seconds kDefaultPollInterval{5};
inline constexpr std::chrono::seconds kDefaultLookback{60};

struct Config {
  // The camera's export: the recorder's base URL and token, the camera and
  // its topics, the filters and the maximum detection age, all checked.
  // Its HTTP client is null: each part that sends takes a client of its own
  // (recorderClient).
  exporter::ExportSettings exportSettings;
  std::string mqttAddr{};
  std::string mqttUsername{};
  std::string mqttPassword{};
  // TLS to the broker; the files and name are only set with it.
  bool mqttTls = false;
  std::string mqttTlsCaFile{};    // empty: the system trust store
  std::string mqttTlsCertFile{};  // with mqttTlsKeyFile, or neither
  std::string mqttTlsKeyFile{};
  std::string mqttTlsServerName{};  // empty: the host of mqttAddr
  // The MQTT version spoken to the broker: with 5 the broker can say why it
  // refuses, which 3.1.1 cannot; auto speaks 5 and falls back to 3.1.1 for
  // a broker that does not speak it.
  mqtt::Protocol mqttProtocol = mqtt::Protocol::kAuto;
  // Where Home Assistant announces its start ("online"), normalised.
  std::string haStatusTopic{kDefaultHaStatusTopic};
  std::chrono::nanoseconds pollInterval = kDefaultPollInterval;
  std::chrono::nanoseconds lookback = kDefaultLookback;
  std::string cursorPath{};
  // The lowest level the log writes.
  base::Level logLevel = base::Level::kWarn;

  [[nodiscard]] const recorder::CameraId& cameraId() const { return exportSettings.cameraId(); }
  // The recorder's plug-in API as the heartbeat uses it, with a client of its
  // own, each request limited to 20 s.
  [[nodiscard]] recorder::RecorderClient recorder() const;
  // A new client for requests to the recorder, each limited to 20 s.
  [[nodiscard]] std::shared_ptr<base::HttpClient> recorderClient() const;

  bool operator==(const Config&) const = default;
};

// Reads a variable by name; nullopt when it is not set.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> processEnv(std::string_view name);

// The smallest MAX_DETECTION_AGE_SECONDS beyond POLL_SECONDS. A live
// detection waits up to one poll interval for the poll that reads it; one
// fault of the broker or the recorder on the way adds up to 20 s for the
// request that fails, the 5 s pause and up to 10 s for the next connect; and
// the recorder takes its own moment to list a row, on a clock that may drift
// from ours. That is 35 s that are known, rounded up to a minute: a smaller
// limit would withhold detections that happen now and reach the broker late
// only by that one blip.
inline constexpr std::chrono::seconds kDetectionAgeMargin{60};

// Reads, defaults and checks the settings, once, into values that the parts
// below take without a check of their own: numbers and their ranges, the
// required ones, the forms that no session could use (camera id, the two
// topic prefixes, which a broker must take as topics, and the client id and
// topics made from them and the camera id, which must fit MQTT's 65535
// bytes, Home Assistant's status topic, the broker address, which must be
// host:port with a port from 1 to 65535 or a service name and not a URL,
// the base URL), then the recorder's token and the MQTT password (each from
// its variable, the file its _FILE variable names, or its systemd
// credential, one way at most; a file must be a readable regular file and
// not empty; the token must fit a request header), then
// TLS to the broker (the switch, TLS settings given without it, the files,
// which must be readable PEM with a key that matches its certificate and
// needs no pass-phrase, and the server name), then the MQTT protocol version
// (auto, 3.1.1 or 5), and last the log level. On failure the error names the
// first offending variable.
base::Result<Config> configFromEnv(const Getenv& getenv = processEnv);

// The comma-separated labels, trimmed and lower-cased, without empty pieces
// or repeats, in the order they first appear.
std::vector<std::string> parseLabels(std::string_view raw);

}  // namespace app
