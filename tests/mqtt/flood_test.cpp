// The client against a broker that sends without pause: PINGRESPs nobody
// asked for, or QoS 0 messages on a topic nobody subscribed to, as fast as
// the socket takes them. The connection ends, or exchanges go on within
// their deadlines; either way the keep-alive stops when told.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/client.h"
#include "support/emulation.h"
#include "support/script_broker.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using support::BrokerPeer;
using support::Bytes;
using support::ScriptBroker;

// Runs `f` at the end of its scope: declared after a thread, it stops that
// thread's work before the thread is joined, whichever way the test ends.
struct AtExit {
  std::function<void()> f;
  ~AtExit() { f(); }
};

const Bytes kUnaskedPingresp = support::pingresp();
// QoS 0 on a topic this client never subscribes to.
const Bytes kStrayMessage = support::cat({{0x30, 0x0B}, support::str("noise/x"), {'z', 'z'}});

TEST(Flood, UnaskedPingrespsEndTheConnectionAndNothingWaitsOnThem) {
  ScriptBroker broker(support::flooding(kUnaskedPingresp));
  const auto bg = base::Context::background();

  // Whoever reads first meets them: the keep-alive between exchanges,
  Client listening({.version = Version::kV311, .addr = broker.addr()});
  ASSERT_TRUE(listening.connect(bg, {}));
  const auto started = base::Clock::now();
  const auto kept = listening.keepAlive(bg.withTimeout(20s));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "mqtt unexpected PINGRESP with no PINGREQ waiting");
  EXPECT_LT(base::Clock::now() - started, 5s);
  ASSERT_TRUE(listening.close());

  // or a publish on its way to its PUBACK.
  Client publishing({.version = Version::kV311, .addr = broker.addr()});
  ASSERT_TRUE(publishing.connect(bg, {}));
  const auto sent = publishing.publishQos1(bg.withTimeout(20s), "cam/status", "offline", true);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "mqtt unexpected PINGRESP with no PINGREQ waiting");
  ASSERT_TRUE(publishing.close());
}

TEST(Flood, ExchangesGoOnAndTheKeepAliveStopsWhenToldUnderAStreamOfMessages) {
  ScriptBroker broker(support::flooding(kStrayMessage));
  std::atomic<std::uint64_t> handed{0};
  Client client({.version = Version::kV311, .addr = broker.addr(), .keepAlive = 2s}, [&](Message m) {
    if (m.topic == "noise/x") ++handed;
  });
  const auto bg = base::Context::background();
  ASSERT_TRUE(client.connect(bg, {}));
  const auto listening = bg.withCancel();
  std::optional<base::Status> kept;
  std::jthread keeper([&] { kept = client.keepAlive(listening); });
  const AtExit stop{[&] { listening.cancel(); }};

  // Each exchange reads through the messages before its answer, and gets the
  // connection from the keep-alive within its deadline; a second of it also
  // brings a PINGREQ and its answer amid the flood.
  for (int i = 0; i < 20; ++i) {
    const auto sent = client.publishQos1(bg.withTimeout(5s), "cam/events", "{}", false);
    ASSERT_TRUE(sent) << i << ": " << sent.error().message();
    std::this_thread::sleep_for(i == 10 ? 1500ms : 20ms);
  }
  const auto granted = client.subscribe(bg.withTimeout(5s), "homeassistant/status");
  ASSERT_TRUE(granted) << granted.error().message();
  EXPECT_GT(handed.load(), 0u);

  const auto cancelledAt = base::Clock::now();
  listening.cancel();
  keeper.join();
  EXPECT_LT(base::Clock::now() - cancelledAt, 2s);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(*kept) << kept->error().message();
  // The closing message, as the session sends it at the end.
  const auto offline = client.publishQos1(bg.withTimeout(2s), "cam/status", "offline", true);
  EXPECT_TRUE(offline) << offline.error().message();
  EXPECT_TRUE(client.close());
  bool pinged = false;
  for (const auto& p : broker.received()) pinged = pinged || p == Bytes{0xC0, 0x00};
  EXPECT_TRUE(pinged);
}

// Whatever holds the client (here the keep-alive, whose message handler
// stalls), a publish waits for it no longer than its own deadline.
TEST(Flood, APublishWaitsForTheClientNoLongerThanItsDeadline) {
  ScriptBroker broker([](BrokerPeer& peer) {
    if (!peer.readPacket()) return;
    peer.write(support::connackAccepted());
    peer.write(kStrayMessage);
    support::answerUntilClosed(peer, support::MqttVersion::k311);
  });
  std::mutex mu;
  std::condition_variable cv;
  bool inHandler = false;
  bool release = false;
  Client client({.version = Version::kV311, .addr = broker.addr()}, [&](Message) {
    std::unique_lock lock(mu);
    inHandler = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release; });
  });
  const auto bg = base::Context::background();
  ASSERT_TRUE(client.connect(bg, {}));
  const auto listening = bg.withCancel();
  std::jthread keeper([&] { EXPECT_TRUE(client.keepAlive(listening)); });
  const AtExit stop{[&] {
    listening.cancel();
    const std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }};
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inHandler; }));
  }

  const auto started = base::Clock::now();
  const auto sent = client.publishQos1(bg.withTimeout(200ms), "cam/events", "{}", false);
  const auto waited = base::Clock::now() - started;
  {
    const std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "mqtt publish: the connection stayed busy until the deadline");
  EXPECT_TRUE(sent.error().is(base::ErrorKind::kTimeout));
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
  // Nothing of it went out, and the connection serves the next one.
  ASSERT_TRUE(broker.waitReceived(1));
  EXPECT_EQ(broker.received().size(), 1u);  // the CONNECT
  EXPECT_TRUE(client.publishQos1(bg.withTimeout(5s), "cam/events", "{}", false));
  listening.cancel();
  keeper.join();
  EXPECT_TRUE(client.close());
}

}  // namespace
}  // namespace mqtt
