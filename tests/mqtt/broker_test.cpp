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

const Will offlineWill{.topic = "cam/status", .payload = "offline", .retain = true};

TEST(Broker, RetainedAndUnretainedPublishesArrive) {
  Mosquitto broker;
  Subscriber live(broker.port(), "cam/#");
  auto client = newClient({.addr = broker.addr(), .clientId = "cam-1"});
  const auto bg = base::Context::background();
  ASSERT_TRUE(client->connect(bg, offlineWill));

  ASSERT_TRUE(client->publishQos1(bg, "cam/status", "online", true));
  ASSERT_TRUE(client->publishQos1(bg, "cam/events", R"({"label":"person"})", false));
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
  EXPECT_TRUE(client->close());
}

TEST(Broker, TheWillIsPublishedWhenTheConnectionDropsButNotAfterClose) {
  Mosquitto broker;
  Subscriber watcher(broker.port(), "cam/status");
  const auto bg = base::Context::background();

  {
    auto dropped = newClient({.addr = broker.addr(), .clientId = "cam-dropped"});
    ASSERT_TRUE(dropped->connect(bg, offlineWill));
  }  // gone without DISCONNECT
  const auto will = watcher.next();
  ASSERT_TRUE(will);
  EXPECT_EQ(will->payload, "offline");

  auto closed = newClient({.addr = broker.addr(), .clientId = "cam-closed"});
  ASSERT_TRUE(closed->connect(bg, offlineWill));
  EXPECT_TRUE(closed->close());
  EXPECT_TRUE(closed->close());  // a second close does nothing
  // Anything the broker did for the closed connection comes before this.
  auto marker = newClient({.addr = broker.addr(), .clientId = "marker"});
  ASSERT_TRUE(marker->connect(bg, {}));
  ASSERT_TRUE(marker->publishQos1(bg, "cam/status", "marker", false));
  const auto next = watcher.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, "marker");
  EXPECT_FALSE(watcher.next(300ms));
  EXPECT_TRUE(marker->close());
}

TEST(Broker, CredentialsAreCheckedByTheBroker) {
  const support::BrokerCredentials user{"ha", "s3cret"};
  Mosquitto broker(user);
  const auto bg = base::Context::background();

  auto good = newClient({.addr = broker.addr(), .username = "ha", .password = "s3cret"});
  ASSERT_TRUE(good->connect(bg, {}));
  EXPECT_TRUE(good->publishQos1(bg, "cam/status", "online", true));
  EXPECT_TRUE(good->close());

  for (const Config& wrong : {Config{.addr = broker.addr(), .username = "ha", .password = "wrong"},
                              Config{.addr = broker.addr()}}) {
    const auto refused = newClient(wrong)->connect(bg, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "mqtt connack refused with code 5");
  }
}

TEST(Broker, ConnectOnAConnectedClientReplacesTheConnection) {
  Mosquitto broker;
  Subscriber live(broker.port(), "cam/#");
  auto client = newClient({.addr = broker.addr(), .clientId = "cam-1"});
  const auto bg = base::Context::background();
  ASSERT_TRUE(client->connect(bg, {}));
  ASSERT_TRUE(client->connect(bg, {}));
  ASSERT_TRUE(client->publishQos1(bg, "cam/events", "after", false));
  const auto got = live.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "after");
  EXPECT_TRUE(client->close());
}

}  // namespace
}  // namespace mqtt
