// The discovery record of a camera: the names Home Assistant files the
// entity and its device under, made from the topic prefix and the camera id.
#include "homeassistant/discovery.h"

#include <gtest/gtest.h>

#include <string>

#include "support/topics.h"

namespace homeassistant {
namespace {

// The record of the camera of `topics` as it is published, with a device
// name and the default event types.
std::string recordText(const Topics& topics) {
  return discoveryRecord(topics, "Front Porch", {"person", "vehicle", "animal", "motion", "other"})
      .encode()
      .value();
}

TEST(DiscoveryTest, SlugNamesTheEntityWhileTheStateTopicKeepsTheCameraID) {
  const Topics topics = support::topicsFor("gate.cam-2", " /brisqomvale/nvr/ ", "/ha/");
  const std::string record = recordText(topics);
  EXPECT_EQ(topics.discovery(), "ha/event/brisqomvale_nvr_gate_cam_2_detections/config");
  EXPECT_NE(record.find(R"("unique_id":"brisqomvale_nvr_gate_cam_2_detections")"), std::string::npos);
  EXPECT_NE(record.find(R"("identifiers":["brisqomvale_nvr_gate_cam_2"])"), std::string::npos);
  EXPECT_NE(record.find(R"("state_topic":"brisqomvale/nvr/cameras/gate.cam-2/detections")"),
            std::string::npos);
  EXPECT_NE(record.find(R"("availability_topic":"brisqomvale/nvr/cameras/gate.cam-2/status")"),
            std::string::npos);
  EXPECT_EQ(topics.status(), "brisqomvale/nvr/cameras/gate.cam-2/status");
}

TEST(DiscoveryTest, TopicPrefixLeadsTheEntityNames) {
  // Sidecars of two recorders on one broker, each with a camera "1", must not
  // share a discovery topic, unique_id or device.
  struct Case {
    std::string topicPrefix;
    const char* stateTopicJson;
    const char* deviceId;
  };
  const Case cases[] = {
      {"brisqomvale/nvr", "brisqomvale/nvr/cameras/1/detections", "brisqomvale_nvr_1"},
      {"site2/nvr", "site2/nvr/cameras/1/detections", "site2_nvr_1"},
      // One "_" per character: space, "/", then "é" (two bytes).
      {"my nvr/\u00E9", "my nvr/\u00E9/cameras/1/detections", "my_nvr___1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topicPrefix);
    const Topics topics = support::topicsFor("1", c.topicPrefix);
    const std::string record = recordText(topics);
    const std::string deviceId = c.deviceId;
    EXPECT_EQ(topics.discovery(), "homeassistant/event/" + deviceId + "_detections/config");
    EXPECT_NE(record.find(R"("unique_id":")" + deviceId + R"(_detections")"), std::string::npos) << record;
    EXPECT_NE(record.find(R"("identifiers":[")" + deviceId + R"("])"), std::string::npos) << record;
    EXPECT_NE(record.find(R"("state_topic":")" + std::string(c.stateTopicJson) + '"'), std::string::npos)
        << record;
    EXPECT_EQ(topics.status(), c.topicPrefix + "/cameras/1/status");
  }
}

}  // namespace
}  // namespace homeassistant
