// The client over TLS to a real mosquitto with a TLS listener, certificates
// made for each test: what is accepted, what is refused and with which words,
// and that a handshake nobody answers never holds the client.
#include "base/tls.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <thread>

#include "mqtt/client.h"
#include "mqtt/packet.h"
#include "support/certs.h"
#include "support/mosquitto.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using support::CertOptions;
using support::Mosquitto;
using support::MosquittoOptions;
using support::MosquittoTls;
using support::PemFiles;
using support::TestCa;

// A CA and a broker certificate for 127.0.0.1 and localhost signed by it.
struct Pki {
  // Members are built in the order they stand: the CA writes into the directory and the server
  // certificate is signed by the CA, so this order must stay. Destruction runs the other way, with
  // the directory last.
  support::TempDir dir{"tls"};
  TestCa ca{dir.path().string(), "broker"};
  PemFiles server =
      ca.issue("server", {.commonName = "broker", .dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});

  // Hands out file paths, not contents. Each test declares its Pki ahead of the broker, so the
  // broker is destroyed first, while the files' directory still stands.
  MosquittoTls listener(bool requireCertificate = false) const {
    return {.caFile = ca.certFile(),
            .certFile = server.certFile,
            .keyFile = server.keyFile,
            .requireCertificate = requireCertificate};
  }
};

// Without a session cache each client starts with nothing shared; a test that wants one connection
// to know about an earlier one passes the same cache to both.
ClientConfig tlsConfig(const std::string& addr, base::TlsConfig files,
                       std::shared_ptr<base::TlsSessionCache> sessions = nullptr) {
  return {.version = Version::kV311,
          .addr = addr,
          .clientId = "tls-test",
          .tls = Tls{.files = std::move(files), .sessions = std::move(sessions)}};
}

// One whole round: connect, a publish the broker has to acknowledge, close. The first step that
// fails supplies the returned status, so an expected error may stem from any of the three. Connect
// and publish have 10 s each, not 10 s together.
base::Status connectOnce(const ClientConfig& cfg) {
  Client client(cfg);
  HAM_RETURN_IF_ERROR(client.connect(base::Context::background().withTimeout(10s), {}));
  HAM_RETURN_IF_ERROR(
      client.publishQos1(base::Context::background().withTimeout(10s), "tls/probe", "x", false));
  return client.close();
}

TEST(Tls, PublishesRetainedMessagesAndWillWithCredentials) {
  Pki pki;
  const support::BrokerCredentials user{"ha", "s3cret"};
  Mosquitto broker(MosquittoOptions{.credentials = user, .tls = pki.listener()});
  // Subscribed before the client connects, so nothing is missed; "tls/#" matches both the state
  // topic and the will's topic.
  support::Subscriber sub(broker.port(), "tls/#", user);

  auto cfg = tlsConfig(broker.tlsAddr(), {.caFile = pki.ca.certFile()});
  cfg.username = user.username;
  cfg.password = user.password;
  {
    Client client(cfg);
    ASSERT_TRUE(client.connect(base::Context::background().withTimeout(10s),
                               Will{.topic = "tls/status", .payload = "offline", .retain = true}));
    ASSERT_TRUE(client.publishQos1(base::Context::background(), "tls/state", "online", true));
    const auto got = sub.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, "tls/state");
    EXPECT_EQ(got->payload, "online");
    // Dropped without DISCONNECT or closing alert: the broker publishes the will.
  }
  const auto will = sub.next();
  ASSERT_TRUE(will);
  EXPECT_EQ(will->topic, "tls/status");
  EXPECT_EQ(will->payload, "offline");

  // The retained message is there for a later subscriber.
  support::Subscriber late(broker.port(), "tls/state", user);
  const auto retained = late.next();
  ASSERT_TRUE(retained);
  // A broker sets the retain flag on a message it sends because of a new subscription, so the flag
  // shows this one came from the store and not from a live publish.
  EXPECT_TRUE(retained->retain);

  // Only the password changes. The CA file still matches, so the TLS handshake succeeds and the
  // refusal comes from MQTT itself, as the return code in the CONNACK.
  cfg.password = "wrong";
  const auto refused = connectOnce(cfg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "mqtt connack refused with code 5: not authorized (check MQTT_USERNAME and the MQTT password)");
}

TEST(Tls, ClientCertificateWhenTheBrokerRequiresOne) {
  Pki pki;
  Mosquitto broker(MosquittoOptions{.tls = pki.listener(true)});
  // Both client certificates carry the same common name, so the CA that signed them is what sets
  // the accepted row apart from the rejected one.
  const PemFiles mine = pki.ca.issue("client", {.commonName = "sidecar", .client = true});
  const TestCa stranger(pki.dir.path().string(), "stranger", "Stranger CA");
  const PemFiles foreign = stranger.issue("foreign", {.commonName = "sidecar", .client = true});

  struct Case {
    const char* name;
    PemFiles identity;
    std::string error;  // empty: accepted
  };
  // For "none" the identity is a default PemFiles, so certificate and key paths stay empty and the
  // client has nothing to present when the broker asks.
  const Case cases[] = {
      {"signed by the broker's CA", mine, ""},
      {"none", {}, "the broker asked for a client certificate and none is set"},
      {"signed by another CA", foreign,
       "the broker rejected the client certificate (tlsv1 alert unknown ca)"},
  };
  for (const auto& c : cases) {
    // Puts the row's name into each failure message. The ASSERT in the loop returns from the whole
    // test, so a row that is wrongly accepted also keeps the later rows from running.
    SCOPED_TRACE(c.name);
    const auto got = connectOnce(tlsConfig(
        broker.tlsAddr(),
        {.caFile = pki.ca.certFile(), .certFile = c.identity.certFile, .keyFile = c.identity.keyFile}));
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      // Only the ending is compared: in TLS 1.3 the client finishes its side of the handshake
      // before the broker has judged its certificate, so the rejection may surface in a later
      // read, with another prefix.
      EXPECT_TRUE(got.error().message().ends_with(c.error)) << got.error().message();
    }
  }
}

TEST(Tls, RefusesBrokersItCannotVerify) {
  Pki pki;
  const std::string dir = pki.dir.path().string();
  const TestCa other(dir, "other", "Other CA");
  struct Case {
    const char* name;
    PemFiles server;
    base::TlsConfig client;
    std::string error;  // after "mqtt dial: tls handshake with ADDR: "; empty: accepted
  };
  const Case cases[] = {
      {"a CA the client does not trust",
       pki.server,
       {.caFile = other.certFile()},
       "certificate verify failed: unable to get local issuer certificate"},
      {"self-signed",
       support::selfSigned(dir, "self", {.commonName = "self", .ipAddresses = {"127.0.0.1"}}),
       {.caFile = pki.ca.certFile()},
       "certificate verify failed: self-signed certificate"},
      {"expired",
       pki.ca.issue(
           "expired",
           {.commonName = "old", .ipAddresses = {"127.0.0.1"}, .validFrom = -48h, .validUntil = -24h}),
       {.caFile = pki.ca.certFile()},
       "certificate verify failed: certificate has expired"},
      {"issued for another name",
       pki.ca.issue("named", {.commonName = "named", .dnsNames = {"broker.example.net"}}),
       {.caFile = pki.ca.certFile()},
       "certificate is not valid for 127.0.0.1"},
      {"that name given as the server name",
       pki.ca.issue("named2", {.commonName = "named", .dnsNames = {"broker.example.net"}}),
       {.caFile = pki.ca.certFile(), .serverName = "broker.example.net"},
       ""},
      {"a server name the certificate lacks",
       pki.server,
       {.caFile = pki.ca.certFile(), .serverName = "mosquitto"},
       "certificate is not valid for mosquitto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own broker, because the server certificate is fixed when the broker is
    // set up.
    Mosquitto broker(
        MosquittoOptions{.tls = MosquittoTls{.certFile = c.server.certFile, .keyFile = c.server.keyFile}});
    const auto got = connectOnce(tlsConfig(broker.tlsAddr(), c.client));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      // The whole text is compared here: the client refuses the broker's certificate during the
      // handshake, so the prefix is known.
      EXPECT_EQ(got.error().message(), "mqtt dial: tls handshake with " + broker.tlsAddr() + ": " + c.error);
    }
  }
}

TEST(Tls, ReadsItsFilesAgainAtEachConnect) {
  Pki pki;
  Mosquitto broker(MosquittoOptions{.tls = pki.listener()});
  // The configuration keeps this path while the test swaps the file behind it. One Client serves
  // all three connects, so a changed outcome can only come from what the file holds at that
  // moment.
  const std::string caFile = pki.dir.path().string() + "/trusted.pem";
  const TestCa other(pki.dir.path().string(), "other", "Other CA");
  std::filesystem::copy_file(other.certFile(), caFile);
  const auto cfg = tlsConfig(broker.tlsAddr(), {.caFile = caFile});
  Client client(cfg);

  // The file holds the other CA at this point, so the broker's certificate cannot be verified.
  EXPECT_FALSE(client.connect(base::Context::background(), {}));
  // Without overwrite_existing, copy_file would throw because the target is already there.
  std::filesystem::copy_file(pki.ca.certFile(), caFile, std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(client.connect(base::Context::background(), {}));
  std::filesystem::remove(caFile);
  const auto gone = client.connect(base::Context::background(), {});
  ASSERT_FALSE(gone);
  // The missing file is reported as "tls setup", not "tls handshake": loading fails before any
  // handshake begins.
  EXPECT_EQ(gone.error().message(),
            "mqtt dial: tls setup: CA file: open " + caFile + ": no such file or directory");
  (void)client.close();
}

TEST(Tls, SaysWhenTheSettingDoesNotMatchThePort) {
  Pki pki;
  Mosquitto broker(MosquittoOptions{.tls = pki.listener()});

  const auto tlsToPlain = connectOnce(tlsConfig(broker.addr(), {.caFile = pki.ca.certFile()}));
  ASSERT_FALSE(tlsToPlain);
  EXPECT_EQ(tlsToPlain.error().message(),
            "mqtt dial: tls handshake with " + broker.addr() +
                ": connection reset by peer (the broker's port may not speak TLS: check MQTT_TLS)");
  // The hint keeps what the error is made of.
  EXPECT_TRUE(tlsToPlain.error().is(base::ErrorKind::kNotTls));

  // No .tls member is set, so this client sends plain MQTT bytes to the TLS listener.
  const auto plainToTls = connectOnce({.version = Version::kV311, .addr = broker.tlsAddr()});
  ASSERT_FALSE(plainToTls);
  EXPECT_TRUE(plainToTls.error().message().ends_with("(the broker's port may expect TLS: check MQTT_TLS)"))
      << plainToTls.error().message();
  // A peer that hangs up can show as an orderly end of stream or as a reset, depending on timing,
  // so both kinds are accepted.
  EXPECT_TRUE(plainToTls.error().is(base::ErrorKind::kEof) ||
              plainToTls.error().is(base::ErrorKind::kConnectionReset));

  // An address that has spoken TLS before and now hangs up is going away,
  // a broker that restarts say: no hint then.
  auto sessions = std::make_shared<base::TlsSessionCache>();
  ASSERT_TRUE(connectOnce(tlsConfig(broker.tlsAddr(), {.caFile = pki.ca.certFile()}, sessions)));
  // The cache key is the address, a space and the name the certificate is checked against.
  const auto spoken = sessions->get(broker.tlsAddr() + " 127.0.0.1");
  ASSERT_NE(spoken, nullptr);
  // Files the real session under the plain listener's key, so that address now counts as one that
  // has spoken TLS. The connect below then fails just as the first one in this test did, but
  // without the hint in brackets.
  sessions->put(broker.addr() + " 127.0.0.1", spoken);
  const auto goingAway = connectOnce(tlsConfig(broker.addr(), {.caFile = pki.ca.certFile()}, sessions));
  ASSERT_FALSE(goingAway);
  EXPECT_EQ(goingAway.error().message(),
            "mqtt dial: tls handshake with " + broker.addr() + ": connection reset by peer");
}

TEST(Tls, AHandshakeNobodyAnswersEndsAtTheDeadlineAndAtOnceOnCancellation) {
  Pki pki;
  support::SilentListener silent;
  const auto cfg = tlsConfig(silent.addr(), {.caFile = pki.ca.certFile()});

  auto start = std::chrono::steady_clock::now();
  auto got = Client(cfg).connect(base::Context::background().withTimeout(300ms), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "mqtt dial: tls handshake with " + silent.addr() + ": context deadline exceeded");
  // A loose upper bound: the deadline is 300 ms, and the rest is slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // This context has no deadline, so only the cancellation can end the wait.
  const auto ctx = base::Context::background().withCancel();
  // The 200 ms give the connect time to get into the handshake, which the expected message names.
  // The thread refers to ctx, declared before it; the jthread joins in its destructor, so ctx
  // outlives it even if an ASSERT returns early.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  start = std::chrono::steady_clock::now();
  got = Client(cfg).connect(ctx, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "mqtt dial: tls handshake with " + silent.addr() + ": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Once connected, the wait for an answer blocks in the socket's read, bounded
// by the exchange's deadline: a broker that stops answering ends the publish
// at its deadline, whichever piece of the record is awaited.
TEST(Tls, AnAnswerThatNeverComesEndsThePublishAtItsDeadline) {
  Pki pki;
  Mosquitto broker(MosquittoOptions{.tls = pki.listener()});
  Client client(tlsConfig(broker.tlsAddr(), {.caFile = pki.ca.certFile()}));
  ASSERT_TRUE(client.connect(base::Context::background().withTimeout(10s), {}));
  // Shows that an acknowledged publish works on this connection, so the failure below is due to
  // the freeze alone.
  ASSERT_TRUE(client.publishQos1(base::Context::background().withTimeout(10s), "tls/a", "1", false));

  broker.freeze();
  const auto start = std::chrono::steady_clock::now();
  const auto got = client.publishQos1(base::Context::background().withTimeout(300ms), "tls/a", "2", false);
  const auto took = std::chrono::steady_clock::now() - start;
  // Thawed before the checks, since a failing ASSERT returns at once and would leave the broker
  // frozen while it is being destroyed. The time was taken beforehand and does not include the
  // thaw.
  broker.thaw();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("mqtt PUBACK: read tcp ")) << got.error().message();
  EXPECT_TRUE(got.error().message().ends_with(": i/o timeout")) << got.error().message();
  EXPECT_TRUE(got.error().is(base::ErrorKind::kTimeout));
  // Ending too early would be wrong as well; 290 instead of 300 ms allows for small differences
  // between clocks and timers.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
}

// The handshake itself, to see whether a session was resumed: the session
// arrives after the handshake (TLS 1.3), so each connection reads a CONNACK
// before it closes.
TEST(Tls, ReconnectsResumeTheLastSession) {
  Pki pki;
  Mosquitto broker(MosquittoOptions{.tls = pki.listener()});
  const auto tls = base::TlsContext::load({.caFile = pki.ca.certFile()});
  ASSERT_TRUE(tls) << tls.error().message();
  auto sessions = std::make_shared<base::TlsSessionCache>();

  // Hides the function of the same name and works on the connection classes directly, since
  // resumed() is asked of the TlsConn. It uses EXPECT throughout because ASSERT returns without a
  // value, which a lambda returning bool cannot do.
  const auto connectOnce = [&](bool closeNotify) {
    auto tcp = base::TcpConn::dial(base::Context::background(), broker.tlsAddr());
    EXPECT_TRUE(tcp);
    auto conn =
        base::TlsConn::handshake(base::Context::background(), base::Clock::now() + 10s, std::move(*tcp), *tls,
                                 {.addr = broker.tlsAddr(), .name = "127.0.0.1"}, sessions);
    EXPECT_TRUE(conn) << conn.error().message();
    EXPECT_TRUE(conn->write(encodeConnect({.clientId = "resume", .keepAliveSeconds = 30}, Version::kV311)));
    // An MQTT 3.1.1 CONNACK is exactly four bytes: two of fixed header, then the flags and the
    // return code.
    std::array<std::uint8_t, 4> connack{};
    EXPECT_TRUE(conn->readFull(connack));
    const bool resumed = conn->resumed();
    // When false, the connection is simply destroyed on return, with neither DISCONNECT nor
    // closing alert.
    if (closeNotify) {
      EXPECT_TRUE(conn->write(encodeDisconnect()));
      EXPECT_TRUE(conn->close());
    }
    return resumed;
  };
  // The cache is empty at first, so this handshake is full; it leaves the session that the next
  // call resumes.
  EXPECT_FALSE(connectOnce(true));
  EXPECT_TRUE(connectOnce(true));
  // A session that ended without a closing alert is not offered again...
  EXPECT_TRUE(connectOnce(false));
  // Full again, but it closes properly and so leaves a new session, the one offered to the
  // restarted broker.
  EXPECT_FALSE(connectOnce(true));
  // ...and a broker that lost its ticket keys declines the offer: a full
  // handshake, not a failure.
  broker.restart();
  EXPECT_FALSE(connectOnce(true));
  // The declined offer was followed by a full handshake that stored a session under the new keys,
  // so resumption works again.
  EXPECT_TRUE(connectOnce(true));
}

}  // namespace
}  // namespace mqtt
