/*
 * Builds a camera's discovery record and turns it into JSON. discoveryRecord starts from the fixed
 * texts of discoveryTemplate and fills in names taken from an already built Topics; encode then
 * runs writeJson on a fresh writer and returns the finished text.
 */
#include "homeassistant/discovery.h"

#include <utility>

namespace homeassistant {
namespace {

// Home Assistant drops a whole discovery record whose origin names a support
// address that is not an absolute http or https URL.
constexpr std::string_view kSupportUrl = "https://brisqomvale.com/support";

// `"key":[...]` for a list of texts.
void writeTexts(base::json::Writer& out, std::string_view key, const std::vector<std::string>& values) {
  out.key(key).beginArray();
  for (const std::string& value : values) out.value(value);
  out.endArray();
}

// The fixed part of every record; the rest is filled in per camera.
DiscoveryConfig discoveryTemplate() {
  // The two payloads must equal what is published on the status topic, or Home Assistant could not
  // follow the camera's availability.
  return DiscoveryConfig{
      .name = "Detections",
      .payloadAvailable = "online",
      .payloadNotAvailable = "offline",
      .device = {.manufacturer = "Brisq Omvale", .model = "NVR Camera"},
      .origin = {.name = "Brisq Omvale NVR", .swVersion = "0.1.0", .supportUrl = std::string(kSupportUrl)},
  };
}

}  // namespace

void DiscoveryConfig::writeJson(base::json::Writer& out) const {
  out.beginObject();
  out.key("name").value(name);
  out.key("unique_id").value(uniqueId);
  out.key("state_topic").value(stateTopic);
  writeTexts(out, "event_types", eventTypes);
  out.key("availability_topic").value(availabilityTopic);
  out.key("payload_available").value(payloadAvailable);
  out.key("payload_not_available").value(payloadNotAvailable);
  // The nested objects keep three "name" keys apart: the entity's above, the device's here and the
  // origin's below.
  out.key("device").beginObject();
  writeTexts(out, "identifiers", device.identifiers);
  out.key("name").value(device.name);
  out.key("manufacturer").value(device.manufacturer);
  out.key("model").value(device.model);
  out.endObject();
  out.key("origin").beginObject();
  out.key("name").value(origin.name);
  out.key("sw_version").value(origin.swVersion);
  out.key("support_url").value(origin.supportUrl);
  out.endObject();
  out.endObject();
}

base::Result<std::string> DiscoveryConfig::encode() const {
  base::json::Writer out;
  writeJson(out);
  // writeJson returns nothing, so a writer error can surface only here.
  return std::move(out).finish();
}

DiscoveryConfig discoveryRecord(const Topics& topics, std::string_view deviceName,
                                std::vector<std::string> eventTypes) {
  DiscoveryConfig record = discoveryTemplate();
  // For prefix "brisqomvale/nvr" and camera "front-door" this is
  // "brisqomvale_nvr_front_door_detections"; the device identifier below is the same without
  // "_detections".
  record.uniqueId = topics.uniqueId();
  record.stateTopic = topics.detections();
  record.eventTypes = std::move(eventTypes);
  record.availabilityTopic = topics.status();
  record.device.identifiers = {topics.deviceId()};
  record.device.name = std::string(deviceName);
  return record;
}

}  // namespace homeassistant
