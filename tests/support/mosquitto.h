// A real mosquitto broker for tests, on a free loopback port with a config of
// its own in a temporary directory, stopped at teardown; and an independent
// subscriber on libmosquitto that records what the broker delivers. The broker
// can be killed and started again on the same port, to play a broker that goes
// away and comes back, and frozen, to hold a client's connect unanswered. With
// persistence it can also be stopped and restarted gracefully, keeping what it
// acknowledged (sessions, subscriptions, queued and retained messages). With
// TLS it listens on a second port too, speaking MQTT over TLS. An access
// control list and a payload limit make it refuse messages; both can be
// changed and read again while it runs, as an operator mends a broker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/process.h"

struct mosquitto;
struct mosquitto_message;

namespace support {

// A loopback port that was free a moment ago; nothing listens on it until
// someone binds it.
int freeLoopbackPort();

struct BrokerCredentials {
  std::string username;
  std::string password;
};

// A TLS listener beside the plain one; the files must be readable by all, as
// those of support::TestCa are.
struct MosquittoTls {
  std::string caFile{};    // cafile: the CAs that sign client certificates
  std::string certFile{};  // the broker's certificate, followed by its chain if any
  std::string keyFile{};
  // Refuses clients without a certificate signed by a CA in `caFile`. The
  // certificate does not stand in for a username: a broker with credentials
  // still asks for them.
  bool requireCertificate = false;
};

struct MosquittoOptions {
  // With credentials, only that user may connect.
  std::optional<BrokerCredentials> credentials{};
  // Keeps sessions, subscriptions and messages in a file inside the broker's
  // directory, written when the broker stops gracefully and read when it
  // starts again.
  bool persistence = false;
  // No limit on the messages queued for a persistent session while its client
  // is away (the default limit drops messages beyond it).
  bool unlimitedQueues = false;
  // Logs every packet it receives and sends ("Received PINGREQ from ..."),
  // for tests that look at what a client sent of its own accord.
  bool logPackets = false;
  // Also listens for MQTT over TLS on tlsPort(). Both listeners admit the
  // same clients: the credentials above hold for each.
  std::optional<MosquittoTls> tls{};
  // The text of an access control list (acl_file). Its lines before any
  // "user" line hold for anonymous clients, which every client is unless
  // credentials are set. nullopt: every topic, both ways, for everyone.
  std::optional<std::string> acl{};
  // The largest payload it takes (message_size_limit). A larger message is
  // not passed on; its PUBACK says so (0x95) to a version 5 client only.
  // nullopt: no limit.
  std::optional<std::size_t> messageSizeLimit{};
};

class Mosquitto {
 public:
  // Starts the broker; with `credentials`, only that user may connect.
  // Throws when it does not accept connections within a few seconds.
  explicit Mosquitto(std::optional<BrokerCredentials> credentials = std::nullopt);
  explicit Mosquitto(MosquittoOptions options);
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;
  ~Mosquitto();

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The TLS listener's port, 0 without TLS.
  int tlsPort() const { return tlsPort_; }
  std::string tlsAddr() const { return "127.0.0.1:" + std::to_string(tlsPort_); }

  // Ends the broker with SIGKILL: its clients get no goodbye, and the wills
  // of the connections it held are lost with it, as are retained messages.
  // Nothing listens on the ports afterwards.
  void kill();
  // Ends the broker with SIGTERM and waits for it to exit, so that with
  // persistence it has saved its state. Throws when it is still running after
  // a few seconds (it is then killed). Nothing listens on the ports afterwards.
  void stop();
  // Starts a killed or stopped broker again on the same ports: without
  // persistence with no retained messages and no sessions, with persistence
  // with what it saved when it stopped. Throws when it does not accept
  // connections within a few seconds.
  void start();
  // stop() followed by start().
  void restart();
  // Freezes and thaws the running broker (SIGSTOP, SIGCONT): while frozen, the
  // kernel still accepts connections on the ports but nothing answers them.
  void freeze();
  void thaw();

  // Replace the access control list (or set one) and the payload limit; they
  // take effect at the next reload() or start().
  void setAcl(const std::string& text);
  void setMessageSizeLimit(std::optional<std::size_t> limit);
  // Has the running broker read its configuration and access control list
  // again (SIGHUP), as a service reload does, and returns once it says so in
  // its log; the connections it holds stay open. Throws when that does not
  // happen within a few seconds.
  void reload();

  // What the running (or last) broker process wrote to its log so far.
  std::string log() const;

 private:
  bool launch();
  // Writes the configuration file from the settings as they stand.
  void writeConfig() const;

  std::string dir_;
  std::string passwordLine_;
  std::string sessionLines_;
  std::string tlsLines_;  // the TLS listener's settings, after its "listener" line
  std::string aclFile_;   // empty: no access control list
  std::optional<std::size_t> messageSizeLimit_;
  bool anonymous_ = true;
  int port_ = 0;
  int tlsPort_ = 0;
  std::string startError_;  // what the broker said when it ended at start-up
  std::unique_ptr<Process> process_;
};

struct Message {
  std::string topic;
  std::string payload;
  bool retain = false;
  int qos = 0;
};

// Publishes one message with QoS 1 as a client of its own (libmosquitto, on
// the plain port) would, and returns once the broker acknowledged it. Throws
// when that does not happen within a few seconds.
void publishOnce(int port, const std::string& topic, const std::string& payload, bool retain = false);

class Subscriber {
 public:
  // Connects to the broker on `port`, subscribes to `filter` with QoS 1 and
  // returns once the broker has confirmed the subscription.
  Subscriber(int port, const std::string& filter,
             const std::optional<BrokerCredentials>& credentials = std::nullopt);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  ~Subscriber();

  // The next message delivered, or nullopt after `timeout`.
  std::optional<Message> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  static void onMessage(mosquitto*, void* self, const mosquitto_message* msg);
  static void onSubscribe(mosquitto*, void* self, int, int, const int*);

  mosquitto* handle_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> messages_;
  bool subscribed_ = false;
};

}  // namespace support
