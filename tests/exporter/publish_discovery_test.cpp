/*
 * Checks what a camera's discovery announcement sends to the broker, using a recording publisher
 * in place of a real one. Each test builds settings, runs them through a fresh exporter, then
 * inspects the recorded topics, payloads and retain flags. The record has to go out before the
 * "online" status, and a failure at either step ends the announcement with an error naming that
 * step.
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

// A JSON fragment without outer braces: the expected record appends it after the device object and
// closes with "}".
constexpr const char* kOrigin =
    R"("origin":{"name":"Brisq Omvale NVR","sw_version":"0.1.0","support_url":"https://brisqomvale.com/support"})";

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
    return Exporter(s).publishDiscovery(ctx(), *publisher);
  }

  // announce() dereferences this at call time, so a test may swap in a new publisher between
  // announcements.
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
  // Comparing the whole vector pins the order, the count and the retain flags, so an extra publish
  // fails too.
  EXPECT_EQ(publisher->published, want);
}

TEST_F(DiscoveryTest, DeviceName) {
  struct Case {
    const char* cameraName;
    // Running on into "manufacturer" ties the match to the device's name, since the record and its
    // origin have a "name" as well.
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
    // Drops the previous case's messages, so that index 0 is this case's record.
    publisher->published.clear();
    ASSERT_TRUE(announce(settings("porch-1", c.cameraName)));
    ASSERT_FALSE(publisher->published.empty());
    EXPECT_NE(publisher->published[0].payload.find(c.inJson), std::string::npos)
        << publisher->published[0].payload;
  }
}

TEST_F(DiscoveryTest, EventTypesFollowTheConfiguredLabels) {
  ExportSettings b = settings();
  // "Car" and "car" merge into one "car", "Delivery Truck" becomes "delivery_truck", "!!" adds no
  // entry of its own, and "other" moves to the end.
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
    // The call count never resets: the old publisher stands at 1, so its call 2 would be the
    // record, not "online".
    publisher = std::make_shared<RecordingPublisher>();
    publisher->failCall(2, "mqtt puback: EOF");
    auto got = announce(settings());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "publish availability: mqtt puback: EOF");
    // The record sent before the failure stays published.
    ASSERT_EQ(publisher->published.size(), 1u);
    EXPECT_EQ(publisher->published[0].topic, "homeassistant/event/brisqomvale_nvr_porch_1_detections/config");
  }
}

}  // namespace
}  // namespace exporter
