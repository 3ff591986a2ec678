// The exporter publishing through the real MQTT client to a real mosquitto
// broker, reading from the fake recorder, watched by an independent
// subscriber.
#include "app/client_publisher.h"

#include <gtest/gtest.h>

#include <map>

#include "app/config.h"
#include "exporter/exporter.h"
#include "recorder/cursor.h"
#include "support/detection_feed.h"
#include "support/export_settings.h"
#include "support/fake_recorder.h"
#include "support/mosquitto.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using support::DetectionFeed;
using support::FakeRecorder;
using support::Mosquitto;
using support::Subscriber;

// Before main, so before any thread.
const base::HttpGlobal curlGlobal;

Config settings(const std::string& baseUrl) {
  Config cfg{.exportSettings = support::exportSettings("porch-1")};
  cfg.exportSettings.nvrBaseUrl = baseUrl;
  cfg.exportSettings.nvrToken = "secret-token";
  cfg.exportSettings.cameraName = "Front Porch";
  cfg.exportSettings.source = "main";
  cfg.exportSettings.labels = {"person"};
  cfg.exportSettings.minimumConfidence = 0.5;
  return cfg;
}

TEST(ConfigRecorder, TheHeartbeatTalksToTheExportsRecorderWithAClientOfItsOwn) {
  const Config cfg = settings("http://127.0.0.1:9");
  const recorder::RecorderClient a = cfg.recorder();
  const recorder::RecorderClient b = cfg.recorder();
  ASSERT_NE(a.client, nullptr);
  EXPECT_NE(a.client, b.client);
  EXPECT_EQ(a.baseUrl, cfg.exportSettings.nvrBaseUrl);
  EXPECT_EQ(a.token, cfg.exportSettings.nvrToken);
}

TEST(ExportThroughBroker, DiscoveryAndDetectionsReachASubscriber) {
  Mosquitto broker;
  FakeRecorder recorder;
  DetectionFeed feed(recorder, "porch-1");
  feed.addRange(1, 3);
  feed.add(support::FeedRow{.id = 4, .timeMs = 1'700'000'000'100, .label = "cat"});  // filtered out

  Subscriber live(broker.port(), "brisqomvale/nvr/#");
  // The client the sidecar's session makes on its default MQTT_PROTOCOL,
  // which speaks 5 to a broker that does, as mosquitto does.
  mqtt::Client client({.version = mqtt::Version::kV5,
                       .addr = broker.addr(),
                       .clientId = "brisqomvale-nvr-porch-1",
                       .keepAlive = 30s});
  const auto ctx = base::Context::background().withTimeout(20s);
  ASSERT_TRUE(client.connect(
      ctx, {.topic = "brisqomvale/nvr/cameras/porch-1/status", .payload = "offline", .retain = true}));

  const exporter::Exporter exporter(settings(recorder.baseUrl()).exportSettings);
  ClientPublisher publisher(client);
  ASSERT_TRUE(exporter.publishDiscovery(ctx, publisher));
  const auto got =
      exporter.pollOnce(ctx, publisher, recorder::freshCursor("porch-1", "main", 1'699'999'999'999), {});
  ASSERT_FALSE(got.err) << got.err->message();
  EXPECT_EQ(got.cursor.afterId, "4");

  // Live: "online", then each detection on both topics, in order, QoS 1.
  auto online = live.next();
  ASSERT_TRUE(online);
  EXPECT_EQ(online->topic, "brisqomvale/nvr/cameras/porch-1/status");
  EXPECT_EQ(online->payload, "online");
  for (int id = 1; id <= 3; ++id) {
    for (const char* leaf : {"detections", "latest_detection"}) {
      SCOPED_TRACE(std::to_string(id) + " " + leaf);
      auto msg = live.next();
      ASSERT_TRUE(msg);
      EXPECT_EQ(msg->topic, std::string("brisqomvale/nvr/cameras/porch-1/") + leaf);
      EXPECT_NE(msg->payload.find(R"("delivery_id":"porch-1:detection:)" + std::to_string(id) + '"'),
                std::string::npos);
      EXPECT_EQ(msg->qos, 1);
    }
  }
  EXPECT_FALSE(live.next(300ms));

  // A subscriber that comes later sees what Home Assistant finds on start:
  // the retained record, "online" and the latest detection, but no event of
  // the detections topic.
  Subscriber later(broker.port(), "#");
  std::map<std::string, support::Message> retained;
  while (auto msg = later.next(500ms)) retained[msg->topic] = *msg;
  ASSERT_EQ(retained.size(), 3u);
  const auto& record = retained.at("homeassistant/event/brisqomvale_nvr_porch_1_detections/config");
  EXPECT_TRUE(record.retain);
  EXPECT_NE(record.payload.find(R"("event_types":["person","other"])"), std::string::npos);
  EXPECT_TRUE(retained.at("brisqomvale/nvr/cameras/porch-1/status").retain);
  const auto& latest = retained.at("brisqomvale/nvr/cameras/porch-1/latest_detection");
  EXPECT_TRUE(latest.retain);
  EXPECT_NE(latest.payload.find(R"("detection_id":"3")"), std::string::npos);

  // The recorder saw the token, the source filter and the cursor.
  const auto requests = recorder.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(requests[0].query, "cursor=ingest&from=1699999999999&limit=100&order=asc&source=main");
  EXPECT_TRUE(client.close());
}

}  // namespace
}  // namespace app
