// Home Assistant's MQTT discovery record of a camera: what Home Assistant
// reads, retained on the camera's discovery topic, to create the camera's
// event entity, its device and the availability it follows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "homeassistant/topics.h"

namespace homeassistant {

struct DiscoveryDevice {
  std::vector<std::string> identifiers{};
  std::string name{};
  std::string manufacturer{};
  std::string model{};
};

struct DiscoveryOrigin {
  std::string name{};
  std::string swVersion{};
  std::string supportUrl{};
};

// What Home Assistant reads to create the camera's event entity. Every key is
// written, also when its value is empty.
struct DiscoveryConfig {
  std::string name{};
  std::string uniqueId{};
  std::string stateTopic{};
  std::vector<std::string> eventTypes{};
  std::string availabilityTopic{};
  std::string payloadAvailable{};
  std::string payloadNotAvailable{};
  DiscoveryDevice device{};
  DiscoveryOrigin origin{};

  void writeJson(base::json::Writer& out) const;
  // The compact JSON text; fails only as the writer does.
  [[nodiscard]] base::Result<std::string> encode() const;
};

// The record of the camera of `topics`: its device named `deviceName`, its
// entity firing `eventTypes`, on the camera's own topics and identifiers.
[[nodiscard]] DiscoveryConfig discoveryRecord(const Topics& topics, std::string_view deviceName,
                                              std::vector<std::string> eventTypes);

}  // namespace homeassistant
