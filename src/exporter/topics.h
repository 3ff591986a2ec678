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

#include <string>
#include <string_view>

#include "base/error.h"

namespace exporter {

struct Topics {
  std::string status{};
  std::string detections{};
  std::string latestDetection{};
  std::string discovery{};
  std::string uniqueId{};
  std::string deviceId{};
  std::string clientId{};

  // Fails like the settings' validation for an unsafe camera id ("camera_id
  // is invalid") and a bad prefix ("topic_prefix: ...", "discovery_prefix:
  // ...").
  static base::Result<Topics> make(std::string_view topicPrefix, std::string_view discoveryPrefix,
                                   std::string_view cameraId);

  bool operator==(const Topics&) const = default;
};

// `prefix` without surrounding white space and without leading and trailing
// "/"; fails when that is empty, holds "+", "#" or NUL, or has an empty or
// blank level.
base::Result<std::string> normalizeTopicPrefix(std::string_view prefix);
// Whether `value`, trimmed, is non-empty and made of ASCII letters, digits,
// "-", "_" and "." only, so it can neither add nor break topic levels.
[[nodiscard]] bool safeIdentifier(std::string_view value);
// `value` with every "." and "-" replaced by "_".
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

}  // namespace exporter
