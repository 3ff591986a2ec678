#include "exporter/topics.h"

#include <utility>

#include "exporter/bridge.h"

namespace exporter {
namespace {

constexpr std::string_view kCameras = "/cameras/";
constexpr std::string_view kStatus = "/status";

}  // namespace

base::Result<Topics> Topics::make(std::string_view topicPrefix, std::string_view discoveryPrefix,
                                  std::string_view cameraId) {
  if (!safeIdentifier(cameraId)) return base::fail("camera_id is invalid");
  ASSIGN_OR_RETURN(const std::string topics, normalizeTopicPrefix(topicPrefix), "topic_prefix");
  ASSIGN_OR_RETURN(const std::string discovery, normalizeTopicPrefix(discoveryPrefix), "discovery_prefix");

  const std::string camera(cameraId);
  const std::string camerasBase = topics + std::string(kCameras) + camera;
  std::string deviceId = identifierPrefix(topics, '_') + "_" + objectSlug(camera);
  std::string uniqueId = deviceId + "_detections";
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
  if (!topic.starts_with(kCameras) || !topic.ends_with(kStatus)) return false;
  // Exactly one level between the two, whatever it holds.
  const std::size_t camera = kCameras.size();
  if (topic.size() < camera + kStatus.size()) return false;
  return topic.substr(camera, topic.size() - camera - kStatus.size()).find('/') == std::string_view::npos;
}

}  // namespace exporter
