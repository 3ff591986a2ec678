// The client against a real mosquitto broker, with an independent
// libmosquitto subscriber watching what the broker delivers.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "mqtt/client.h"
#include "support/certs.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using support::Mosquitto;
using support::Subscriber;

// Retained, so the broker keeps it for subscribers that arrive after the drop. It uses the same
// topic as the "online" publishes, so once sent it replaces a retained "online" there.
const Will offlineWill{.topic = "cam/status", .payload = "offline", .retain = true};

// How a libmosquitto client over TLS fared.
struct TlsOutcome {
  // The order matters: operator<< uses the value as an index into its names. `refused` means a
  // CONNACK arrived with a non-zero code; `cutOff` covers every other failure, local set-up errors
  // and the timeout included.
  enum Kind { published, refused, cutOff } kind;
  std::string detail;  // what went wrong, for the failure message
};

// Lets a failed expectation show the reason beside the kind, as in "cut off: no answer within 5
// s". An empty detail leaves the colon out, so a success prints just "published".
std::ostream& operator<<(std::ostream& out, const TlsOutcome& o) {
  constexpr const char* kNames[] = {"published", "refused", "cut off"};
  return out << kNames[o.kind] << (o.detail.empty() ? "" : ": ") << o.detail;
}

// Connects to the broker's TLS port with libmosquitto, trusting `caFile` and
// showing `clientCert` if given, and publishes `payload` to "cam/tls" with QoS
// 1. Under TLS 1.3 a client finishes its handshake before the broker has
// checked its certificate, so a refused certificate may show only after the
// CONNECT went out: any failure before the CONNACK counts as cut off.
TlsOutcome publishOverTls(const Mosquitto& broker, const std::string& caFile,
                          const std::optional<support::PemFiles>& clientCert,
                          const std::optional<support::BrokerCredentials>& credentials,
                          const std::string& payload) {
  // libmosquitto has to be initialised before its first use, and this function runs several times
  // in one process, so the flag is shared by all calls.
  static std::once_flag libInit;
  std::call_once(libInit, [] { mosquitto_lib_init(); });
  // Written by the callbacks through the pointer handed to mosquitto_new, so it is declared before
  // the client and outlives it. The callbacks run inside mosquitto_loop on this thread, hence no
  // lock. The -1 keeps "no CONNACK yet" apart from 0, which is acceptance.
  struct Progress {
    int connack = -1;
    bool acknowledged = false;
  } progress;
  // The deleter frees the client on each of the early returns below.
  const std::unique_ptr<mosquitto, decltype(&mosquitto_destroy)> client(
      mosquitto_new("tls-client", true, &progress), &mosquitto_destroy);
  if (!client) return {TlsOutcome::cutOff, "mosquitto_new failed"};
  mosquitto* m = client.get();
  mosquitto_connect_callback_set(
      m, [](mosquitto*, void* p, int rc) { static_cast<Progress*>(p)->connack = rc; });
  // For a QoS 1 message this callback fires on the PUBACK, not when the bytes are written, so
  // `acknowledged` means the broker has taken the message.
  mosquitto_publish_callback_set(
      m, [](mosquitto*, void* p, int) { static_cast<Progress*>(p)->acknowledged = true; });
  // Credentials travel in the CONNECT, so they are set before connecting. Without them the broker
  // sees an anonymous client.
  if (credentials) mosquitto_username_pw_set(m, credentials->username.c_str(), credentials->password.c_str());
  // Certificate and key are passed together or both left null; a null pair connects without a
  // client certificate. This too must come before mosquitto_connect.
  int rc = mosquitto_tls_set(m, caFile.c_str(), nullptr, clientCert ? clientCert->certFile.c_str() : nullptr,
                             clientCert ? clientCert->keyFile.c_str() : nullptr, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return {TlsOutcome::cutOff, std::string("tls set: ") + mosquitto_strerror(rc)};
  // The host is checked against the broker's certificate, which therefore has to name the IP
  // address 127.0.0.1.
  rc = mosquitto_connect(m, "127.0.0.1", broker.tlsPort(), 10);
  if (rc != MOSQ_ERR_SUCCESS) return {TlsOutcome::cutOff, std::string("connect: ") + mosquitto_strerror(rc)};

  // `connack` stays 0 on every later pass of the loop, so without this flag the message would be
  // published again each time round.
  bool sent = false;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    // Waits at most 100 ms for traffic, so the deadline is looked at often even when the broker
    // stays silent.
    rc = mosquitto_loop(m, 100, 1);
    // Tested before `rc`: a broker closes the connection after refusing, and one loop call may
    // both deliver the CONNACK and return the error. The other order could report a refusal as cut
    // off.
    if (progress.connack > 0) return {TlsOutcome::refused, mosquitto_connack_string(progress.connack)};
    if (rc != MOSQ_ERR_SUCCESS) return {TlsOutcome::cutOff, mosquitto_strerror(rc)};
    if (progress.connack == 0 && !sent) {
      rc = mosquitto_publish(m, nullptr, "cam/tls", static_cast<int>(payload.size()), payload.data(), 1,
                             false);
      if (rc != MOSQ_ERR_SUCCESS)
        return {TlsOutcome::cutOff, std::string("publish: ") + mosquitto_strerror(rc)};
      sent = true;
    }
    if (progress.acknowledged) {
      mosquitto_disconnect(m);
      return {TlsOutcome::published, ""};
    }
  }
  return {TlsOutcome::cutOff, "no answer within 5 s"};
}

TEST(Broker, RetainedAndUnretainedPublishesArrive) {
  Mosquitto broker;
  // Subscribed before anything is published, so it sees both messages live, in the order they were
  // sent.
  Subscriber live(broker.port(), "cam/#");
  Client client({.version = Version::kV311, .addr = broker.addr(), .clientId = "cam-1"});
  const auto bg = base::Context::background();
  ASSERT_TRUE(client.connect(bg, offlineWill));

  ASSERT_TRUE(client.publishQos1(bg, "cam/status", "online", true));
  ASSERT_TRUE(client.publishQos1(bg, "cam/events", R"({"label":"person"})", false));
  const auto first = live.next();
  const auto second = live.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->topic, "cam/status");
  EXPECT_EQ(first->payload, "online");
  EXPECT_EQ(second->topic, "cam/events");
  EXPECT_EQ(second->payload, R"({"label":"person"})");
  // A broker delivers at the lower of the publish's and the subscription's QoS, so 1 here shows
  // that neither side lowered it.
  EXPECT_EQ(second->qos, 1);

  // A subscriber that comes later gets only what was retained.
  Subscriber later(broker.port(), "cam/#");
  const auto retained = later.next();
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->topic, "cam/status");
  EXPECT_EQ(retained->payload, "online");
  EXPECT_TRUE(retained->retain);
  // The unretained cam/events message must not turn up; absence can only be shown by waiting a
  // while.
  EXPECT_FALSE(later.next(300ms));
  EXPECT_TRUE(client.close());
}

TEST(Broker, TheWillIsPublishedWhenTheConnectionDropsButNotAfterClose) {
  Mosquitto broker;
  Subscriber watcher(broker.port(), "cam/status");
  const auto bg = base::Context::background();

  {
    // The inner scope ends the client's life without close(), which is what makes the broker
    // publish the will.
    Client dropped({.version = Version::kV311, .addr = broker.addr(), .clientId = "cam-dropped"});
    ASSERT_TRUE(dropped.connect(bg, offlineWill));
  }  // gone without DISCONNECT
  const auto will = watcher.next();
  ASSERT_TRUE(will);
  EXPECT_EQ(will->payload, "offline");

  Client closed({.version = Version::kV311, .addr = broker.addr(), .clientId = "cam-closed"});
  ASSERT_TRUE(closed.connect(bg, offlineWill));
  EXPECT_TRUE(closed.close());
  EXPECT_TRUE(closed.close());  // a second close does nothing
  // Anything the broker did for the closed connection comes before this.
  Client marker({.version = Version::kV311, .addr = broker.addr(), .clientId = "marker"});
  // An empty will, so this client adds nothing to the topic but its marker.
  ASSERT_TRUE(marker.connect(bg, {}));
  ASSERT_TRUE(marker.publishQos1(bg, "cam/status", "marker", false));
  // A will sent for the closed client would be read here in place of the marker.
  const auto next = watcher.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, "marker");
  EXPECT_FALSE(watcher.next(300ms));
  EXPECT_TRUE(marker.close());
}

TEST(Broker, CredentialsAreCheckedByTheBroker) {
  const support::BrokerCredentials user{"ha", "s3cret"};
  Mosquitto broker(user);
  const auto bg = base::Context::background();

  Client good({.version = Version::kV311, .addr = broker.addr(), .username = "ha", .password = "s3cret"});
  ASSERT_TRUE(good.connect(bg, {}));
  EXPECT_TRUE(good.publishQos1(bg, "cam/status", "online", true));
  EXPECT_TRUE(good.close());

  // A wrong password and no credentials at all must end in the same refusal.
  for (const ClientConfig& wrong :
       {ClientConfig{.version = Version::kV311, .addr = broker.addr(), .username = "ha", .password = "wrong"},
        ClientConfig{.version = Version::kV311, .addr = broker.addr()}}) {
    const auto refused = Client(wrong).connect(bg, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "mqtt connack refused with code 5: not authorized (check MQTT_USERNAME and the MQTT password)");
  }
}

TEST(Broker, ConnectOnAConnectedClientReplacesTheConnection) {
  Mosquitto broker;
  Subscriber live(broker.port(), "cam/#");
  Client client({.version = Version::kV311, .addr = broker.addr(), .clientId = "cam-1"});
  const auto bg = base::Context::background();
  ASSERT_TRUE(client.connect(bg, {}));
  ASSERT_TRUE(client.connect(bg, {}));
  // Its arrival shows that the client publishes over the second connection and still works after
  // the swap.
  ASSERT_TRUE(client.publishQos1(bg, "cam/events", "after", false));
  const auto got = live.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "after");
  EXPECT_TRUE(client.close());
}

TEST(Broker, TheTlsListenerServesTheGivenCertificateBesideThePlainOne) {
  const support::TempDir dir("ham-broker-tls");
  const support::TestCa ca(dir.path(), "broker");
  // publishOverTls connects by IP address, so the address has to be among the certificate's
  // alternative names.
  const support::PemFiles server =
      ca.issue("server", {.commonName = "127.0.0.1", .ipAddresses = {"127.0.0.1"}});
  Mosquitto broker(support::MosquittoOptions{.tls = support::MosquittoTls{.caFile = ca.certFile(),
                                                                          .certFile = server.certFile,
                                                                          .keyFile = server.keyFile}});
  ASSERT_NE(broker.tlsPort(), broker.port());
  EXPECT_EQ(broker.tlsAddr(), "127.0.0.1:" + std::to_string(broker.tlsPort()));
  // Listens on the plain port, so a message published over TLS and read here proves that one
  // broker stands behind both listeners.
  Subscriber live(broker.port(), "cam/#");

  const auto sent = publishOverTls(broker, ca.certFile(), std::nullopt, std::nullopt, "over tls");
  EXPECT_EQ(sent.kind, TlsOutcome::published) << sent;
  const auto got = live.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "cam/tls");
  EXPECT_EQ(got->payload, "over tls");

  // A client that trusts another CA does not take the broker's certificate.
  const support::TestCa stranger(dir.path(), "stranger");
  // Here it is the client that gives up, during the handshake, so no CONNACK is ever seen and the
  // outcome is cut off.
  const auto distrusted = publishOverTls(broker, stranger.certFile(), std::nullopt, std::nullopt, "x");
  EXPECT_EQ(distrusted.kind, TlsOutcome::cutOff) << distrusted;

  // Both listeners come back after a restart.
  broker.kill();
  broker.start();
  const auto again = publishOverTls(broker, ca.certFile(), std::nullopt, std::nullopt, "after restart");
  EXPECT_EQ(again.kind, TlsOutcome::published) << again;
}

TEST(Broker, ARequiredClientCertificateIsCheckedAndCredentialsStillAsked) {
  const support::TempDir dir("ham-broker-mtls");
  const support::TestCa ca(dir.path(), "broker");
  const support::PemFiles server =
      ca.issue("server", {.commonName = "127.0.0.1", .ipAddresses = {"127.0.0.1"}});
  const support::PemFiles issued = ca.issue("client", {.commonName = "cam-1", .client = true});
  // Same common name as the issued certificate, so what sets the two apart is who signed them.
  const support::PemFiles selfMade =
      support::selfSigned(dir.path(), "self", {.commonName = "cam-1", .client = true});
  const support::BrokerCredentials user{"ha", "s3cret"};
  Mosquitto broker(support::MosquittoOptions{.credentials = user,
                                             .tls = support::MosquittoTls{.caFile = ca.certFile(),
                                                                          .certFile = server.certFile,
                                                                          .keyFile = server.keyFile,
                                                                          .requireCertificate = true}});

  // Each failing row departs from the first in one thing only. A bad certificate ends the
  // connection before any CONNACK, while missing credentials get past TLS and are refused by a
  // CONNACK.
  const struct {
    const char* name;
    std::optional<support::PemFiles> cert;
    std::optional<support::BrokerCredentials> credentials;
    TlsOutcome::Kind want;
  } cases[] = {
      {"certificate from the CA and credentials", issued, user, TlsOutcome::published},
      {"no certificate", std::nullopt, user, TlsOutcome::cutOff},
      {"self-signed certificate", selfMade, user, TlsOutcome::cutOff},
      {"certificate without credentials", issued, std::nullopt, TlsOutcome::refused},
  };
  for (const auto& c : cases) {
    // Every row trusts the broker's real CA, so a cut-off comes from the broker's check of the
    // client and not from the client's check of the broker.
    const auto outcome = publishOverTls(broker, ca.certFile(), c.cert, c.credentials, "hello");
    EXPECT_EQ(outcome.kind, c.want) << c.name << ": " << outcome;
  }
}

}  // namespace
}  // namespace mqtt
