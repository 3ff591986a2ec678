#include <utility>

#include "base/text.h"
#include "exporter/bridge.h"

namespace exporter {
namespace {

// Home Assistant drops a whole discovery record whose origin names a support
// address that is not an absolute http or https URL.
constexpr std::string_view kSupportURL = "https://brisqomvale.com/support";

struct discoveryDevice {
  std::vector<std::string> Identifiers{};
  std::string Name{};
  std::string Manufacturer{};
  std::string Model{};

  void writeJSON(base::json::Writer& out) const {
    out.beginObject();
    out.key("identifiers").beginArray();
    for (const std::string& id : Identifiers) out.value(id);
    out.endArray();
    out.key("name").value(Name);
    out.key("manufacturer").value(Manufacturer);
    out.key("model").value(Model);
    out.endObject();
  }
};

struct discoveryOrigin {
  std::string Name{};
  std::string SWVersion{};
  std::string SupportURL{};

  void writeJSON(base::json::Writer& out) const {
    out.beginObject();
    out.key("name").value(Name);
    out.key("sw_version").value(SWVersion);
    out.key("support_url").value(SupportURL);
    out.endObject();
  }
};

// What Home Assistant reads to create the camera's event entity. Every key is
// written, also when its value is empty.
struct discoveryConfig {
  std::string Name{};
  std::string UniqueID{};
  std::string StateTopic{};
  std::vector<std::string> EventTypes{};
  std::string AvailabilityTopic{};
  std::string PayloadAvailable{};
  std::string PayloadNotAvailable{};
  discoveryDevice Device{};
  discoveryOrigin Origin{};

  void writeJSON(base::json::Writer& out) const {
    out.beginObject();
    out.key("name").value(Name);
    out.key("unique_id").value(UniqueID);
    out.key("state_topic").value(StateTopic);
    out.key("event_types").beginArray();
    for (const std::string& type : EventTypes) out.value(type);
    out.endArray();
    out.key("availability_topic").value(AvailabilityTopic);
    out.key("payload_available").value(PayloadAvailable);
    out.key("payload_not_available").value(PayloadNotAvailable);
    out.key("device");
    Device.writeJSON(out);
    out.key("origin");
    Origin.writeJSON(out);
    out.endObject();
  }
};

// The fixed part of every record; the rest is filled in per camera.
discoveryConfig discoveryTemplate() {
  return discoveryConfig{
      .Name = "Detections",
      .PayloadAvailable = "online",
      .PayloadNotAvailable = "offline",
      .Device = {.Manufacturer = "Brisq Omvale", .Model = "NVR Camera"},
      .Origin = {.Name = "Brisq Omvale NVR", .SWVersion = "0.1.0", .SupportURL = std::string(kSupportURL)},
  };
}

}  // namespace

base::Status Bridge::PublishDiscovery(const base::Context& ctx) const {
  if (auto invalid = validate()) return base::fail(std::move(*invalid));
  // Both prefixes are valid once validation has passed.
  const std::string topicPrefix = normalizeTopicPrefix(TopicPrefix).value();
  const std::string discoveryPrefix = normalizeTopicPrefix(DiscoveryPrefix).value();

  const std::string deviceID = identifierPrefix(topicPrefix, '_') + "_" + objectSlug(CameraID);
  const std::string objectID = deviceID + "_detections";
  const std::string discoveryTopic = discoveryPrefix + "/event/" + objectID + "/config";
  const std::string availabilityTopic = topicPrefix + "/status";
  std::string deviceName(base::text::trim(CameraName));
  if (deviceName.empty()) deviceName = CameraID;

  discoveryConfig record = discoveryTemplate();
  record.UniqueID = objectID;
  record.StateTopic = topicPrefix + "/cameras/" + CameraID + "/detections";
  record.EventTypes = eventTypes();
  record.AvailabilityTopic = availabilityTopic;
  record.Device.Identifiers = {deviceID};
  record.Device.Name = std::move(deviceName);

  base::json::Writer out;
  record.writeJSON(out);
  auto payload = std::move(out).finish();
  if (!payload) return base::fail(base::wrap(std::move(payload.error()), "encode discovery"));

  if (auto sent = Publisher->PublishQoS1(ctx, discoveryTopic, *payload, true); !sent) {
    return base::fail(base::wrap(std::move(sent.error()), "publish discovery"));
  }
  if (auto sent = Publisher->PublishQoS1(ctx, availabilityTopic, "online", true); !sent) {
    return base::fail(base::wrap(std::move(sent.error()), "publish availability"));
  }
  return {};
}

}  // namespace exporter
