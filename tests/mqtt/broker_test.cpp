// The client against a real mosquitto broker, with an independent
// libmosquitto subscriber watching what the broker delivers.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "mqtt/client.h"
#include "support/mosquitto.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using support::Mosquitto;
using support::Subscriber;

const Will offlineWill{.Topic = "cam/status", .Payload = "offline", .Retain = true};

TEST(Broker, RetainedAndUnretainedPublishesArrive) {
  Mosquitto broker;
  Subscriber live(broker.port(), "cam/#");
  auto client = NewClient({.Addr = broker.addr(), .ClientID = "cam-1"});
  const auto bg = base::Context::background();
  ASSERT_TRUE(client->Connect(bg, offlineWill));

  ASSERT_TRUE(client->PublishQoS1(bg, "cam/status", "online", true));
  ASSERT_TRUE(client->PublishQoS1(bg, "cam/events", R"({"label":"person"})", false));
  const auto first = live.next();
  const auto second = live.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->topic, "cam/status");
  EXPECT_EQ(first->payload, "online");
  EXPECT_EQ(second->topic, "cam/events");
  EXPECT_EQ(second->payload, R"({"label":"person"})");
  EXPECT_EQ(second->qos, 1);

  // A subscriber that comes later gets only what was retained.
  Subscriber later(broker.port(), "cam/#");
  const auto retained = later.next();
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->topic, "cam/status");
  EXPECT_EQ(retained->payload, "online");
  EXPECT_TRUE(retained->retain);
  EXPECT_FALSE(later.next(300ms));
  EXPECT_TRUE(client->Close());
}

TEST(Broker, TheWillIsPublishedWhenTheConnectionDropsButNotAfterClose) {
  Mosquitto broker;
  Subscriber watcher(broker.port(), "cam/status");
  const auto bg = base::Context::background();

  {
    auto dropped = NewClient({.Addr = broker.addr(), .ClientID = "cam-dropped"});
    ASSERT_TRUE(dropped->Connect(bg, offlineWill));
  }  // gone without DISCONNECT
  const auto will = watcher.next();
  ASSERT_TRUE(will);
  EXPECT_EQ(will->payload, "offline");

  auto closed = NewClient({.Addr = broker.addr(), .ClientID = "cam-closed"});
  ASSERT_TRUE(closed->Connect(bg, offlineWill));
  EXPECT_TRUE(closed->Close());
  EXPECT_TRUE(closed->Close());  // a second Close does nothing
  // Anything the broker did for the closed connection comes before this.
  auto marker = NewClient({.Addr = broker.addr(), .ClientID = "marker"});
  ASSERT_TRUE(marker->Connect(bg, {}));
  ASSERT_TRUE(marker->PublishQoS1(bg, "cam/status", "marker", false));
  const auto next = watcher.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, "marker");
  EXPECT_FALSE(watcher.next(300ms));
  EXPECT_TRUE(marker->Close());
}

TEST(Broker, CredentialsAreCheckedByTheBroker) {
  const support::BrokerCredentials user{"ha", "s3cret"};
  Mosquitto broker(user);
  const auto bg = base::Context::background();

  auto good = NewClient({.Addr = broker.addr(), .Username = "ha", .Password = "s3cret"});
  ASSERT_TRUE(good->Connect(bg, {}));
  EXPECT_TRUE(good->PublishQoS1(bg, "cam/status", "online", true));
  EXPECT_TRUE(good->Close());

  for (const Config& wrong : {Config{.Addr = broker.addr(), .Username = "ha", .Password = "wrong"},
                              Config{.Addr = broker.addr()}}) {
    const auto refused = NewClient(wrong)->Connect(bg, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "mqtt connack refused with code 5");
  }
}

TEST(Broker, ConnectOnAConnectedClientReplacesTheConnection) {
  Mosquitto broker;
  Subscriber live(broker.port(), "cam/#");
  auto client = NewClient({.Addr = broker.addr(), .ClientID = "cam-1"});
  const auto bg = base::Context::background();
  ASSERT_TRUE(client->Connect(bg, {}));
  ASSERT_TRUE(client->Connect(bg, {}));
  ASSERT_TRUE(client->PublishQoS1(bg, "cam/events", "after", false));
  const auto got = live.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "after");
  EXPECT_TRUE(client->Close());
}

}  // namespace
}  // namespace mqtt
