/*
 * Checks how an exporter announces its camera for Home Assistant's MQTT discovery: first a
 * retained JSON record that describes the event entity, then a retained "online" on the camera's
 * status topic. Each test adjusts a set of export settings, announces through a recording
 * publisher and reads back the messages in the order they were sent. The record and the status
 * must agree, since the record names the status topic as its availability topic. A failure of
 * either publish ends the announcement and comes back wrapped with the step that failed.
 */
#include <gtest/gtest.h>

#include <memory>

#include "exporter/exporter.h"
#include "recording_publisher.h"
#include "support/export_settings.h"

namespace exporter {
namespace {

using fakes::Published;
using fakes::RecordingPublisher;

// The last member of the record, without the object's closing brace, which the test appends.
constexpr const char* kOrigin =
    R"("origin":{"name":"Brisq Omvale NVR","sw_version":"0.1.0","support_url":"https://brisqomvale.com/support"})";

// GoogleTest builds a new fixture for each test, so messages and planned failures do not leak
// between tests. Within one test they pile up, and loops must clear them.
class DiscoveryTest : public ::testing::Test {
 protected:
  ExportSettings settings(std::string_view cameraId = "porch-1",
                          std::string cameraName = "Front Porch") const {
    ExportSettings s = support::exportSettings(cameraId);
    s.nvrBaseUrl = "http://127.0.0.1:1";
    s.cameraName = std::move(cameraName);
    return s;
  }
  static base::Context ctx() { return base::Context::background(); }
  // Makes the exporter of `s` and announces its camera.
  base::Status announce(const ExportSettings& s) const {
    // A new Exporter each time, so nothing carries over from an earlier announcement but what the
    // publisher has recorded.
    return Exporter(s).publishDiscovery(ctx(), *publisher);
  }

  // A pointer, so that a test can swap in a new publisher halfway. The const announce() can still
  // publish through it, as its constness does not reach the object pointed to.
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
};

TEST_F(DiscoveryTest, PublishesTheRecordAndThenOnlineBothRetained) {
  ASSERT_TRUE(announce(settings()));
  const std::vector<Published> want = {
      {"homeassistant/event/brisqomvale_nvr_porch_1_detections/config",
       std::string(
           R"({"name":"Detections","unique_id":"brisqomvale_nvr_porch_1_detections",)"
           R"("state_topic":"brisqomvale/nvr/cameras/porch-1/detections",)"
           R"("event_types":["person","vehicle","animal","motion","other"],)"
           R"("availability_topic":"brisqomvale/nvr/cameras/porch-1/status","payload_available":"online",)"
           R"("payload_not_available":"offline","device":{"identifiers":["brisqomvale_nvr_porch_1"],)"
           R"("name":"Front Porch","manufacturer":"Brisq Omvale","model":"NVR Camera"},)") +
           kOrigin + "}",
       true},
      {"brisqomvale/nvr/cameras/porch-1/status", "online", true},
  };
  // Compares the whole list: an extra message, a swapped order, a lost retain flag or a reordered
  // JSON key fails.
  EXPECT_EQ(publisher->published, want);
}

TEST_F(DiscoveryTest, SlugNamesTheEntityWhileTheStateTopicKeepsTheCameraID) {
  ExportSettings b = settings("gate.cam-2");
  // Spaces and slashes around the prefixes are trimmed: "/ha/" becomes "ha". Only the slug turns
  // "gate.cam-2" into "gate_cam_2"; the topics keep the dot and the dash.
  b.topics = support::topicsFor("gate.cam-2", " /brisqomvale/nvr/ ", "/ha/");
  ASSERT_TRUE(announce(b));
  ASSERT_EQ(publisher->published.size(), 2u);
  const Published& record = publisher->published[0];
  EXPECT_EQ(record.topic, "ha/event/brisqomvale_nvr_gate_cam_2_detections/config");
  EXPECT_NE(record.payload.find(R"("unique_id":"brisqomvale_nvr_gate_cam_2_detections")"), std::string::npos);
  EXPECT_NE(record.payload.find(R"("identifiers":["brisqomvale_nvr_gate_cam_2"])"), std::string::npos);
  EXPECT_NE(record.payload.find(R"("state_topic":"brisqomvale/nvr/cameras/gate.cam-2/detections")"),
            std::string::npos);
  EXPECT_NE(record.payload.find(R"("availability_topic":"brisqomvale/nvr/cameras/gate.cam-2/status")"),
            std::string::npos);
  EXPECT_EQ(publisher->published[1].topic, "brisqomvale/nvr/cameras/gate.cam-2/status");
}

TEST_F(DiscoveryTest, TopicPrefixLeadsTheEntityNames) {
  // Sidecars of two recorders on one broker, each with a camera "1", must not
  // share a discovery topic, unique_id or device.
  struct Case {
    std::string topicPrefix;
    const char* stateTopicJson;
    const char* deviceId;
  };
  // In the last case the three underscores before the 1 stand for "/", for "é" and for the joint
  // between prefix and camera id. Replacing byte by byte would give four.
  const Case cases[] = {
      {"brisqomvale/nvr", "brisqomvale/nvr/cameras/1/detections", "brisqomvale_nvr_1"},
      {"site2/nvr", "site2/nvr/cameras/1/detections", "site2_nvr_1"},
      // One "_" per character: space, "/", then "é" (two bytes).
      {"my nvr/\u00E9", "my nvr/\u00E9/cameras/1/detections", "my_nvr___1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topicPrefix);
    // Without this, index 0 would still be the first case's record.
    publisher->published.clear();
    ExportSettings b = settings("1");
    b.topics = support::topicsFor("1", c.topicPrefix);
    ASSERT_TRUE(announce(b));
    ASSERT_EQ(publisher->published.size(), 2u);
    const std::string deviceId = c.deviceId;
    const Published& record = publisher->published[0];
    EXPECT_EQ(record.topic, "homeassistant/event/" + deviceId + "_detections/config");
    EXPECT_NE(record.payload.find(R"("unique_id":")" + deviceId + R"(_detections")"), std::string::npos)
        << record.payload;
    EXPECT_NE(record.payload.find(R"("identifiers":[")" + deviceId + R"("])"), std::string::npos)
        << record.payload;
    // The closing quote pins the end of the topic, so a longer one does not match.
    EXPECT_NE(record.payload.find(R"("state_topic":")" + std::string(c.stateTopicJson) + '"'),
              std::string::npos)
        << record.payload;
    EXPECT_EQ(publisher->published[1].topic, c.topicPrefix + "/cameras/1/status");
  }
}

TEST_F(DiscoveryTest, DeviceName) {
  struct Case {
    const char* cameraName;
    const char* inJson;
  };
  const Case cases[] = {
      {"", R"("name":"porch-1","manufacturer")"},
      {" \t\u3000", R"("name":"porch-1","manufacturer")"},
      {"  Front Porch  ", R"("name":"Front Porch","manufacturer")"},
      {"Tom & Jerry <cam>", R"("name":"Tom \u0026 Jerry \u003ccam\u003e","manufacturer")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cameraName);
    publisher->published.clear();
    ASSERT_TRUE(announce(settings("porch-1", c.cameraName)));
    ASSERT_FALSE(publisher->published.empty());
    EXPECT_NE(publisher->published[0].payload.find(c.inJson), std::string::npos)
        << publisher->published[0].payload;
  }
}

TEST_F(DiscoveryTest, EventTypesFollowTheConfiguredLabels) {
  ExportSettings b = settings();
  // "Car" and "car" merge into one type, "!!" normalises to nothing and is dropped, and "other"
  // moves to the end although it is listed before the truck.
  b.labels = {"Car", "car", "other", "Delivery Truck", "!!"};
  ASSERT_TRUE(announce(b));
  EXPECT_NE(publisher->published.at(0).payload.find(R"("event_types":["car","delivery_truck","other"])"),
            std::string::npos);
}

TEST_F(DiscoveryTest, FailedPublishes) {
  {
    SCOPED_TRACE("the record");
    publisher->failCall(1, "mqtt publish: broken pipe");
    auto got = announce(settings());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "publish discovery: mqtt publish: broken pipe");
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_EQ(got.error().cause()->message(), "mqtt publish: broken pipe");
    EXPECT_EQ(publisher->calls(), 1u);  // "online" is not attempted
    EXPECT_TRUE(publisher->published.empty());
  }
  {
    SCOPED_TRACE("online");
    // A new publisher counts its calls from one again, so call 2 is this announcement's "online".
    publisher = std::make_shared<RecordingPublisher>();
    publisher->failCall(2, "mqtt puback: EOF");
    auto got = announce(settings());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "publish availability: mqtt puback: EOF");
    // The record sent before the failure stays published; nothing takes it back.
    ASSERT_EQ(publisher->published.size(), 1u);
    EXPECT_EQ(publisher->published[0].topic, "homeassistant/event/brisqomvale_nvr_porch_1_detections/config");
  }
}

}  // namespace
}  // namespace exporter
