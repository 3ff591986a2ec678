// A small MQTT 3.1.1 client that only publishes: it connects, over plain TCP
// or TLS, with a clean session, an optional last will and optional
// credentials, publishes with
// QoS 1 one message at a time, each acknowledged by its PUBACK before the
// next, and disconnects. It sends nothing of its own accord (no PINGREQ) and
// reads nothing outside the CONNACK and PUBACK exchanges, so a broker that
// applies the keep-alive drops a connection left idle for 1.5 times it.
//
// Errors begin with "mqtt ". Nothing is retried: reconnecting is the caller's
// business.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/tls.h"

namespace mqtt {

struct Tls {
  // The files are read again at every connect, so renewed ones take effect
  // without a new client.
  base::TlsConfig files{};
  // Where the sessions of the broker are kept for resumption; null: every
  // handshake is a full one.
  std::shared_ptr<base::TlsSessionCache> sessions{};
};

struct Config {
  std::string addr{};      // broker "host:port"; default "127.0.0.1:1883"
  std::string clientId{};  // default "nvrd"
  std::string username{};  // empty: none
  std::string password{};  // empty: none
  // Announced in CONNECT in whole seconds (truncated); zero means the
  // default of 30 s. Whole seconds must lie in 0..65535.
  std::chrono::nanoseconds keepAlive{0};
  // TLS to the broker; nullopt: plain TCP.
  std::optional<Tls> tls{};
};

// The message the broker publishes for the client when its connection ends
// without DISCONNECT. An empty topic means no will. Always QoS 0.
struct Will {
  std::string topic{};
  std::string payload{};
  bool retain = false;
};

class Client {
 public:
  explicit Client(Config cfg);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return cfg_; }

  // Opens a new connection and installs it in place of any earlier one, which
  // is then closed without DISCONNECT. Only `ctx` bounds the dial; the TLS
  // handshake (ended at once by cancellation) and the CONNECT/CONNACK
  // exchange are each bounded by its deadline, or 10 s without one. A
  // failure leaves the client as it was.
  [[nodiscard]] base::Status connect(const base::Context& ctx, const Will& will);

  // Sends one message with QoS 1 and waits for its PUBACK. Holds the client
  // for the whole exchange. Only the deadline of `ctx` (or 10 s without one)
  // bounds it: cancellation is not consulted. A failure leaves the
  // connection in place.
  [[nodiscard]] base::Status publishQos1(const base::Context& ctx, std::string_view topic,
                                         std::string_view payload, bool retain);

  // Sends DISCONNECT and, over TLS, the closing alert (together bounded by
  // 250 ms, their failure ignored) and closes the connection. Waits for a publish in progress. Does nothing
  // when not connected.
  [[nodiscard]] base::Status close();

 private:
  // The transport, TLS handshake included.
  [[nodiscard]] base::Result<std::unique_ptr<base::Conn>> open(const base::Context& ctx) const;
  [[nodiscard]] base::Status writeConnect(base::Conn& w, const Will& will);
  [[nodiscard]] base::Status validateConnect(const Will& will) const;

  const Config cfg_;
  std::mutex mu_;  // guards conn_ and packetId_
  std::unique_ptr<base::Conn> conn_;
  std::uint16_t packetId_ = 0;  // the last identifier used; never reset
};

// A client with the defaults filled in; not connected.
std::shared_ptr<Client> newClient(Config cfg);

// Reads and checks the broker's answer to CONNECT.
[[nodiscard]] base::Status readConnack(base::Conn& r);

// The checks on the four bytes of an answer, apart from reading them, so
// that they can be tried on any bytes. A CONNACK passes when its type is 2,
// its remaining length 2 and its return code 0 (flags and session present
// are not looked at); a PUBACK only as 40 02 followed by `id`.
[[nodiscard]] base::Status checkConnack(std::span<const std::uint8_t, 4> b);
[[nodiscard]] base::Status checkPuback(std::span<const std::uint8_t, 4> b, std::uint16_t id);

// Sets the deadline of one exchange on `conn`: the context's deadline as it
// stands, even when passed, else 10 s from now.
[[nodiscard]] base::Status setConnDeadline(const base::Context& ctx, base::Conn& conn);

}  // namespace mqtt
