#include "exporter/topics.h"

#include <utility>

#include "exporter/bridge.h"

namespace exporter {

base::Result<Topics> Topics::make(std::string_view topicPrefix, std::string_view discoveryPrefix,
                                  std::string_view cameraId) {
  if (!safeIdentifier(cameraId)) return base::fail("camera_id is invalid");
  ASSIGN_OR_RETURN(const std::string topics, normalizeTopicPrefix(topicPrefix), "topic_prefix");
  ASSIGN_OR_RETURN(const std::string discovery, normalizeTopicPrefix(discoveryPrefix), "discovery_prefix");

  const std::string camera(cameraId);
  const std::string camerasBase = topics + "/cameras/" + camera;
  std::string deviceId = identifierPrefix(topics, '_') + "_" + objectSlug(camera);
  std::string uniqueId = deviceId + "_detections";
  return Topics{
      .status = topics + "/status",
      .detections = camerasBase + "/detections",
      .latestDetection = camerasBase + "/latest_detection",
      .discovery = discovery + "/event/" + uniqueId + "/config",
      .uniqueId = std::move(uniqueId),
      .deviceId = std::move(deviceId),
      .clientId = identifierPrefix(topics, '-') + "-" + camera,
  };
}

}  // namespace exporter
