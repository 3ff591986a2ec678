#include <utility>

#include "base/text.h"
#include "exporter/bridge.h"

namespace exporter {
namespace {

// Home Assistant drops a whole discovery record whose origin names a support
// address that is not an absolute http or https URL.
constexpr std::string_view kSupportUrl = "https://brisqomvale.com/support";

struct DiscoveryDevice {
  std::vector<std::string> identifiers{};
  std::string name{};
  std::string manufacturer{};
  std::string model{};

  void writeJson(base::json::Writer& out) const {
    out.beginObject();
    out.key("identifiers").beginArray();
    for (const std::string& id : identifiers) out.value(id);
    out.endArray();
    out.key("name").value(name);
    out.key("manufacturer").value(manufacturer);
    out.key("model").value(model);
    out.endObject();
  }
};

struct DiscoveryOrigin {
  std::string name{};
  std::string swVersion{};
  std::string supportUrl{};

  void writeJson(base::json::Writer& out) const {
    out.beginObject();
    out.key("name").value(name);
    out.key("sw_version").value(swVersion);
    out.key("support_url").value(supportUrl);
    out.endObject();
  }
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

  void writeJson(base::json::Writer& out) const {
    out.beginObject();
    out.key("name").value(name);
    out.key("unique_id").value(uniqueId);
    out.key("state_topic").value(stateTopic);
    out.key("event_types").beginArray();
    for (const std::string& type : eventTypes) out.value(type);
    out.endArray();
    out.key("availability_topic").value(availabilityTopic);
    out.key("payload_available").value(payloadAvailable);
    out.key("payload_not_available").value(payloadNotAvailable);
    out.key("device");
    device.writeJson(out);
    out.key("origin");
    origin.writeJson(out);
    out.endObject();
  }
};

// The fixed part of every record; the rest is filled in per camera.
DiscoveryConfig discoveryTemplate() {
  return DiscoveryConfig{
      .name = "Detections",
      .payloadAvailable = "online",
      .payloadNotAvailable = "offline",
      .device = {.manufacturer = "Brisq Omvale", .model = "NVR Camera"},
      .origin = {.name = "Brisq Omvale NVR", .swVersion = "0.1.0", .supportUrl = std::string(kSupportUrl)},
  };
}

}  // namespace

base::Status Bridge::publishDiscovery(const base::Context& ctx) const {
  if (auto invalid = validate()) return base::fail(std::move(*invalid));
  // Both prefixes are valid once validation has passed.
  const std::string topics = normalizeTopicPrefix(topicPrefix).value();
  const std::string discovery = normalizeTopicPrefix(discoveryPrefix).value();

  const std::string deviceId = identifierPrefix(topics, '_') + "_" + objectSlug(cameraId);
  const std::string objectId = deviceId + "_detections";
  const std::string discoveryTopic = discovery + "/event/" + objectId + "/config";
  const std::string availabilityTopic = topics + "/status";
  std::string deviceName(base::text::trim(cameraName));
  if (deviceName.empty()) deviceName = cameraId;

  DiscoveryConfig record = discoveryTemplate();
  record.uniqueId = objectId;
  record.stateTopic = topics + "/cameras/" + cameraId + "/detections";
  record.eventTypes = eventTypes();
  record.availabilityTopic = availabilityTopic;
  record.device.identifiers = {deviceId};
  record.device.name = std::move(deviceName);

  base::json::Writer out;
  record.writeJson(out);
  ASSIGN_OR_RETURN(auto payload, std::move(out).finish(), "encode discovery");

  RETURN_IF_ERROR(publisher->publishQos1(ctx, discoveryTopic, payload, true), "publish discovery");
  RETURN_IF_ERROR(publisher->publishQos1(ctx, availabilityTopic, "online", true), "publish availability");
  return {};
}

}  // namespace exporter
