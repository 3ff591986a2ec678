#include "homeassistant/topics.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "base/text.h"

namespace homeassistant {
namespace {

constexpr std::string_view kCameras = "/cameras/";
constexpr std::string_view kStatus = "/status";

bool isAsciiLetterOrDigit(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The characters an MQTT topic should not hold, which a broker may answer by
// closing the connection (mosquitto does, for the CONNECT whose will topic
// holds one): the C0 and C1 controls, DEL, and the Unicode noncharacters.
bool forbiddenInTopic(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// The names of a camera, from settings that are already checked and
// normalised; findOversize measures them before a Topics holds them.
struct Names {
  std::string status;
  std::string detections;
  std::string latestDetection;
  std::string discovery;
  std::string uniqueId;
  std::string deviceId;
  std::string clientId;
};

Names build(std::string_view topics, std::string_view discovery, std::string_view cameraId) {
  const std::string camera(cameraId);
  const std::string camerasBase = std::string(topics) + std::string(kCameras) + camera;
  std::string deviceId = identifierPrefix(topics, '_') + "_" + objectSlug(camera);
  std::string uniqueId = deviceId + "_detections";
  return Names{
      .status = camerasBase + std::string(kStatus),
      .detections = camerasBase + "/detections",
      .latestDetection = camerasBase + "/latest_detection",
      .discovery = std::string(discovery) + "/event/" + uniqueId + "/config",
      .uniqueId = std::move(uniqueId),
      .deviceId = std::move(deviceId),
      .clientId = identifierPrefix(topics, '-') + "-" + camera,
  };
}

// The setting to shorten for a string made of parts of these lengths: the
// longest part, the prefix before the camera id on a tie.
TopicSetting longest(std::size_t topicPrefix, std::size_t discoveryPrefix, std::size_t cameraId) {
  if (discoveryPrefix > topicPrefix && discoveryPrefix >= cameraId) return TopicSetting::kDiscoveryPrefix;
  if (cameraId > topicPrefix) return TopicSetting::kCameraId;
  return TopicSetting::kTopicPrefix;
}

}  // namespace

std::optional<Oversize> findOversize(std::string_view topicPrefix, std::string_view discoveryPrefix,
                                     std::string_view cameraId) {
  const Names topics = build(topicPrefix, discoveryPrefix, cameraId);
  const std::size_t p = topicPrefix.size();
  const std::size_t d = discoveryPrefix.size();
  const std::size_t c = cameraId.size();
  // The client id first: a session that cannot send it never connects.
  const struct {
    std::string_view what;
    const std::string& value;
    TopicSetting blamed;
  } fields[] = {
      {"the MQTT client id", topics.clientId, longest(p, 0, c)},
      {"the status topic", topics.status, longest(p, 0, c)},
      {"the detections topic", topics.detections, longest(p, 0, c)},
      {"the latest_detection topic", topics.latestDetection, longest(p, 0, c)},
      {"the discovery topic", topics.discovery, longest(p, d, c)},
  };
  for (const auto& field : fields) {
    if (field.value.size() > kMaxTopicBytes) {
      return Oversize{.blamed = field.blamed, .what = field.what, .bytes = field.value.size()};
    }
  }
  return std::nullopt;
}

std::string Oversize::describe(std::string_view settingName) const {
  return std::string(settingName) + " is too long: " + std::string(what) + " would be " +
         std::to_string(bytes) + " bytes, and MQTT carries at most " + std::to_string(kMaxTopicBytes);
}

std::expected<Topics, Oversize> Topics::make(const TopicPrefix& topicPrefix,
                                             const TopicPrefix& discoveryPrefix,
                                             const recorder::CameraId& cameraId) {
  if (auto oversize = findOversize(topicPrefix.text(), discoveryPrefix.text(), cameraId.text())) {
    return std::unexpected(*oversize);
  }
  return Topics(topicPrefix, discoveryPrefix, cameraId);
}

Topics::Topics(TopicPrefix topicPrefix, TopicPrefix discoveryPrefix, recorder::CameraId cameraId)
    : topicPrefix_(std::move(topicPrefix)),
      discoveryPrefix_(std::move(discoveryPrefix)),
      cameraId_(std::move(cameraId)) {
  Names names = build(topicPrefix_.text(), discoveryPrefix_.text(), cameraId_.text());
  status_ = std::move(names.status);
  detections_ = std::move(names.detections);
  latestDetection_ = std::move(names.latestDetection);
  discovery_ = std::move(names.discovery);
  uniqueId_ = std::move(names.uniqueId);
  deviceId_ = std::move(names.deviceId);
  clientId_ = std::move(names.clientId);
}

base::Result<TopicPrefix> TopicPrefix::make(std::string_view value) {
  HAM_ASSIGN_OR_RETURN(std::string topic, normalizeTopicPrefix(value));
  HAM_RETURN_IF_ERROR(checkBrokerTopic(topic));
  return TopicPrefix(std::move(topic));
}

std::string cameraStatusFilter(std::string_view prefix) {
  return std::string(prefix).append(kCameras).append("+").append(kStatus);
}

bool isCameraStatusTopic(std::string_view topic, std::string_view prefix) {
  if (!topic.starts_with(prefix)) return false;
  topic.remove_prefix(prefix.size());
  if (!topic.starts_with(kCameras) || !topic.ends_with(kStatus)) return false;
  // Exactly one level between the two, whatever it holds.
  const std::size_t camera = kCameras.size();
  if (topic.size() < camera + kStatus.size()) return false;
  return topic.substr(camera, topic.size() - camera - kStatus.size()).find('/') == std::string_view::npos;
}

base::Result<std::string> normalizeTopicPrefix(std::string_view prefix) {
  std::string_view p = base::text::trim(prefix);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
    return base::fail("must be a non-empty MQTT topic without wildcards");
  }
  for (std::size_t start = 0;;) {
    const std::size_t slash = p.find('/', start);
    const std::string_view level = p.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (base::text::trim(level).empty()) return base::fail("must not contain empty topic levels");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(p);
}

base::Status checkBrokerTopic(std::string_view topic) {
  // A broker closes the connection of a client that sends a topic that is
  // not valid UTF-8 or holds a control character, before any CONNACK: every
  // session would end the same way.
  if (!base::text::isValidUtf8(topic)) return base::fail("must be valid UTF-8");
  for (std::size_t at = 0; at < topic.size();) {
    const base::text::Rune r = base::text::decodeRune(topic, at);
    if (forbiddenInTopic(r.value)) {
      return base::fail("must not contain control characters or Unicode noncharacters");
    }
    at += r.size;
  }
  // Topics that start with "$" are the broker's own ($SYS): mosquitto takes
  // a client's messages there and hands them to nobody.
  if (!topic.empty() && topic.front() == '$')
    return base::fail("must not start with $, which marks the broker's own topics");
  return {};
}

std::string objectSlug(std::string_view value) {
  std::string slug(value);
  std::ranges::replace_if(slug, [](char c) { return c == '.' || c == '-'; }, '_');
  return slug;
}

std::string identifierPrefix(std::string_view normalizedTopicPrefix, char replacement) {
  std::string out;
  out.reserve(normalizedTopicPrefix.size());
  // Character by character, so a multi-byte character gives one replacement
  // rather than one per byte.
  for (std::size_t at = 0; at < normalizedTopicPrefix.size();) {
    const base::text::Rune r = base::text::decodeRune(normalizedTopicPrefix, at);
    out += isAsciiLetterOrDigit(r.value) ? static_cast<char>(r.value) : replacement;
    at += r.size;
  }
  return out;
}

}  // namespace homeassistant
