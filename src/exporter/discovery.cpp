/*
 * Builds and sends the two retained messages that present the camera to Home Assistant: the
 * discovery record and "online". The record starts from a fixed template, takes its topics, event
 * types and device name from the exporter's members, and is serialised before anything is sent.
 * "online" goes to the same status topic the record names for availability. The two steps can be
 * called separately, which lets a caller pause between them.
 */
#include <utility>

#include "base/text.h"
#include "exporter/exporter.h"

namespace exporter {
namespace {

// Home Assistant drops a whole discovery record whose origin names a support
// address that is not an absolute http or https URL.
constexpr std::string_view kSupportUrl = "https://brisqomvale.com/support";

// `"key":[...]` for a list of texts.
void writeTexts(base::json::Writer& out, std::string_view key, const std::vector<std::string>& values) {
  // An empty list still writes its key, with an empty array.
  out.key(key).beginArray();
  for (const std::string& value : values) out.value(value);
  out.endArray();
}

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
  // These two must stay equal to the texts sent on the availability topic: "online" from
  // publishAvailability and the session's "offline". Otherwise Home Assistant cannot tell whether
  // the camera is available.
  std::string payloadAvailable{};
  std::string payloadNotAvailable{};
  DiscoveryDevice device{};
  DiscoveryOrigin origin{};

  // The key strings are Home Assistant's vocabulary, so a field may be renamed here but its key
  // may not. "name" occurs at three levels, for the entity, the device and the origin, and only
  // the nesting tells them apart.
  void writeJson(base::json::Writer& out) const {
    out.beginObject();
    out.key("name").value(name);
    out.key("unique_id").value(uniqueId);
    out.key("state_topic").value(stateTopic);
    writeTexts(out, "event_types", eventTypes);
    out.key("availability_topic").value(availabilityTopic);
    out.key("payload_available").value(payloadAvailable);
    out.key("payload_not_available").value(payloadNotAvailable);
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

// The record goes first because it tells Home Assistant which topic carries availability; if it
// fails, "online" is not sent.
base::Status Exporter::publishDiscovery(const base::Context& ctx, Publisher& publisher) const {
  RETURN_IF_ERROR(publishDiscoveryRecord(ctx, publisher));
  return publishAvailability(ctx, publisher);
}

// Retained, so it replaces a retained "offline" on the topic and also reaches subscribers that
// arrive later.
base::Status Exporter::publishAvailability(const base::Context& ctx, Publisher& publisher) const {
  RETURN_IF_ERROR(publisher.publishQos1(ctx, topics_.status, "online", true), "publish availability");
  return {};
}

base::Status Exporter::publishDiscoveryRecord(const base::Context& ctx, Publisher& publisher) const {
  DiscoveryConfig record = discoveryTemplate();
  record.uniqueId = topics_.uniqueId;
  // The detections topic is published without retain. The latest-detection topic keeps a retained
  // message, which would replay an old detection to every new subscriber.
  record.stateTopic = topics_.detections;
  // Taken from the same filter that names each message's event type, since Home Assistant accepts
  // only types announced here.
  record.eventTypes = filter_.eventTypes();
  record.availabilityTopic = topics_.status;
  record.device.identifiers = {topics_.deviceId};
  record.device.name = deviceName_;

  base::json::Writer out;
  record.writeJson(out);
  // A record that cannot be encoded returns here, leaving the one retained at the broker
  // untouched.
  ASSIGN_OR_RETURN(const std::string payload, std::move(out).finish(), "encode discovery");
  RETURN_IF_ERROR(publisher.publishQos1(ctx, topics_.discovery, payload, true), "publish discovery");
  return {};
}

}  // namespace exporter
