/*
 * Turns a topic prefix, a discovery prefix and a camera id into the MQTT topics and identifiers of
 * one camera, and recognises status topics when they come back. `Topics::make` checks its three
 * inputs, then joins strings that need no further checks. The status topic, the filter and the
 * matcher share the same two constants, so they change together. No state is kept between calls.
 */
#include "exporter/topics.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "base/text.h"

namespace exporter {
namespace {

constexpr std::string_view kCameras = "/cameras/";
constexpr std::string_view kStatus = "/status";

// Takes a whole code point, so a non-ASCII letter is compared by its full value and not by a
// narrowed byte.
bool isAsciiLetterOrDigit(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

base::Result<Topics> Topics::make(std::string_view topicPrefix, std::string_view discoveryPrefix,
                                  std::string_view cameraId) {
  if (!safeIdentifier(cameraId)) return base::fail("camera_id is invalid");
  HAM_ASSIGN_OR_RETURN(const std::string topics, normalizeTopicPrefix(topicPrefix), "topic_prefix");
  HAM_ASSIGN_OR_RETURN(const std::string discovery, normalizeTopicPrefix(discoveryPrefix),
                       "discovery_prefix");

  const std::string camera(cameraId);
  const std::string camerasBase = topics + std::string(kCameras) + camera;
  // With prefix "site/nvr" and camera "cam-1.a" this is "site_nvr_cam_1_a", while the client id
  // below keeps the camera as given: "site-nvr-cam-1.a".
  std::string deviceId = identifierPrefix(topics, '_') + "_" + objectSlug(camera);
  std::string uniqueId = deviceId + "_detections";
  // Initialisers run in the order written, so `discovery` reads `uniqueId` before the move empties
  // it.
  return Topics{
      .status = camerasBase + std::string(kStatus),
      .detections = camerasBase + "/detections",
      .latestDetection = camerasBase + "/latest_detection",
      .discovery = discovery + "/event/" + uniqueId + "/config",
      .uniqueId = std::move(uniqueId),
      .deviceId = std::move(deviceId),
      .clientId = identifierPrefix(topics, '-') + "-" + camera,
  };
}

std::string cameraStatusFilter(std::string_view prefix) {
  return std::string(prefix).append(kCameras).append("+").append(kStatus);
}

bool isCameraStatusTopic(std::string_view topic, std::string_view prefix) {
  if (!topic.starts_with(prefix)) return false;
  topic.remove_prefix(prefix.size());
  // The leading "/" makes the prefix end at a level: under "site", "site2/cameras/1/status" leaves
  // "2/cameras/1/status" and fails.
  if (!topic.starts_with(kCameras) || !topic.ends_with(kStatus)) return false;
  // Exactly one level between the two, whatever it holds.
  const std::size_t camera = kCameras.size();
  // The two can share a slash: "/cameras/status" has 15 characters but needs 9 + 7. Without this
  // check the subtraction below would wrap around and the topic would match.
  if (topic.size() < camera + kStatus.size()) return false;
  return topic.substr(camera, topic.size() - camera - kStatus.size()).find('/') == std::string_view::npos;
}

base::Result<std::string> normalizeTopicPrefix(std::string_view prefix) {
  std::string_view p = base::text::trim(prefix);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  if (p.empty() || p.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
    return base::fail("must be a non-empty MQTT topic without wildcards");
  }
  // Outer slashes are gone, so an empty level comes from a doubled slash inside, as in "a//b"; "a/
  // /b" fails as blank.
  for (std::size_t start = 0;;) {
    const std::size_t slash = p.find('/', start);
    const std::string_view level = p.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (base::text::trim(level).empty()) return base::fail("must not contain empty topic levels");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(p);
}

bool safeIdentifier(std::string_view value) {
  const std::string_view v = base::text::trim(value);
  // The emptiness test is needed because `all_of` holds for an empty range.
  return !v.empty() && std::ranges::all_of(v, [](char c) {
    return isAsciiLetterOrDigit(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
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
    // The cast loses nothing, as it is reached only for ASCII values.
    out += isAsciiLetterOrDigit(r.value) ? static_cast<char>(r.value) : replacement;
    at += r.size;
  }
  return out;
}

}  // namespace exporter
