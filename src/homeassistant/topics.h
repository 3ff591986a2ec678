// Every MQTT topic and identifier of one camera's export, built once from the
// settings. With P the normalised topic prefix, D the normalised discovery
// prefix, C the camera id, S its slug (see `objectSlug`) and I the prefix's
// identifier form (see `identifierPrefix`; "brisqomvale_nvr" by default):
//
//   D/event/I_S_detections/config   discovery record, QoS 1, retained
//   P/cameras/C/status              "online" (QoS 1) / "offline" (will, QoS 0), retained
//   P/cameras/C/detections          one event per detection, QoS 1
//   P/cameras/C/latest_detection    the same event, QoS 1, retained
//
// Each camera's availability is its own: the sidecars of one recorder share
// P, and a stop, a crash or a birth answer of one camera must not mark
// another available or not.
//
// The entity's unique_id is I_S_detections, its device identifier I_S and the
// MQTT client id I-C with "-" for I's replacements: two sidecars on one broker
// whose recorders both have a camera "1" keep apart as long as their topic
// prefixes differ in a letter or digit.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "recorder/camera_id.h"

namespace homeassistant {

// The most bytes an MQTT topic, or the client id, can be.
inline constexpr std::size_t kMaxTopicBytes = 65535;

// A topic, or the start of one, normalised (see `normalizeTopicPrefix`) and
// in a form a broker takes (see `checkBrokerTopic`). Made only by `make`.
class TopicPrefix {
 public:
  // Fails with the error of the first check that refuses `value`, as it is:
  // the caller names the setting.
  static base::Result<TopicPrefix> make(std::string_view value);

  const std::string& text() const { return text_; }

  bool operator==(const TopicPrefix&) const = default;
  friend bool operator==(const TopicPrefix& prefix, std::string_view text) { return prefix.text_ == text; }

 private:
  explicit TopicPrefix(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// The setting a part of a camera's topics comes from.
enum class TopicSetting { kTopicPrefix, kDiscoveryPrefix, kCameraId };

// A client id or topic longer than MQTT carries, laid to the longest of the
// settings it is made of, which is the one to shorten.
struct Oversize {
  TopicSetting blamed;
  std::string_view what;  // "the MQTT client id", "the discovery topic", ...
  std::size_t bytes;

  // "<settingName> is too long: the MQTT client id would be 70009 bytes, and
  // MQTT carries at most 65535".
  [[nodiscard]] std::string describe(std::string_view settingName) const;
};

// Made only by `make`, from checked values: a Topics is the proof that every
// name fits what MQTT carries.
class Topics {
 public:
  // The one thing left to fail for checked values is a client id or topic
  // longer than MQTT carries (see `findOversize`).
  static std::expected<Topics, Oversize> make(const TopicPrefix& topicPrefix,
                                              const TopicPrefix& discoveryPrefix,
                                              const recorder::CameraId& cameraId);

  const recorder::CameraId& cameraId() const { return cameraId_; }
  const TopicPrefix& topicPrefix() const { return topicPrefix_; }
  const TopicPrefix& discoveryPrefix() const { return discoveryPrefix_; }

  const std::string& status() const { return status_; }
  const std::string& detections() const { return detections_; }
  const std::string& latestDetection() const { return latestDetection_; }
  const std::string& discovery() const { return discovery_; }
  const std::string& uniqueId() const { return uniqueId_; }
  const std::string& deviceId() const { return deviceId_; }
  const std::string& clientId() const { return clientId_; }

  bool operator==(const Topics&) const = default;

 private:
  Topics(TopicPrefix topicPrefix, TopicPrefix discoveryPrefix, recorder::CameraId cameraId);

  TopicPrefix topicPrefix_;
  TopicPrefix discoveryPrefix_;
  recorder::CameraId cameraId_;
  std::string status_;
  std::string detections_;
  std::string latestDetection_;
  std::string discovery_;
  std::string uniqueId_;
  std::string deviceId_;
  std::string clientId_;
};

// The first of the client id and the topics made from these normalised
// prefixes and this camera id that is longer than kMaxTopicBytes.
[[nodiscard]] std::optional<Oversize> findOversize(std::string_view topicPrefix,
                                                   std::string_view discoveryPrefix,
                                                   std::string_view cameraId);

// `prefix` without surrounding white space and without leading and trailing
// "/"; fails when that is empty, holds "+", "#" or NUL, or has an empty or
// blank level.
base::Result<std::string> normalizeTopicPrefix(std::string_view prefix);
// Whether a broker takes the normalised `topic` as a topic, or the start of
// one, that its clients exchange messages on: fails when it is not valid
// UTF-8 ("must be valid UTF-8"), holds a control character (U+0001 to
// U+001F, U+007F to U+009F) or a Unicode noncharacter ("must not contain
// control characters or Unicode noncharacters"), starts with "$" ("must not
// start with $, which marks the broker's own topics"). Its length is
// checked with what it becomes part of (see `findOversize`). No session
// could use such a prefix, so a TopicPrefix is never made of one.
base::Status checkBrokerTopic(std::string_view topic);
// `value` with every "." and "-" replaced by "_". Camera ids that differ only
// in these three characters ("front-door", "front.door", "front_door") have
// one slug, and so one Home Assistant entity.
[[nodiscard]] std::string objectSlug(std::string_view value);
// The topic prefix as it leads identifiers (discovery object id, unique_id,
// device identifier, MQTT client id): ASCII letters and digits kept as they
// are, every other character, and every byte that is not valid UTF-8, turned
// into one `replacement`. "brisqomvale/nvr" becomes "brisqomvale_nvr" with
// '_'. Prefixes that differ only in replaced characters ("site2/nvr",
// "site2_nvr") give the same result.
[[nodiscard]] std::string identifierPrefix(std::string_view normalizedTopicPrefix, char replacement);

// The filter of every camera's availability topic under the normalised topic
// prefix `prefix`: `prefix`/cameras/+/status.
[[nodiscard]] std::string cameraStatusFilter(std::string_view prefix);

// Whether `topic` is the availability topic of any camera under `prefix`,
// that is, whether it matches cameraStatusFilter(prefix).
[[nodiscard]] bool isCameraStatusTopic(std::string_view topic, std::string_view prefix);

}  // namespace homeassistant
