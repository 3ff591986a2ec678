#include "mqtt/client.h"

#include <array>
#include <cstdio>
#include <span>

#include "mqtt/packet.h"

namespace mqtt {
namespace {

constexpr auto kExchangeLimit = std::chrono::seconds(10);
constexpr auto kDisconnectLimit = std::chrono::milliseconds(250);

// Four received bytes as eight lower-case hexadecimal digits.
std::string hex(std::span<const std::uint8_t, 4> b) {
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return text;
}

base::Status checkString(std::string_view what, std::string_view s) {
  if (s.size() <= kMaxStringLength) return {};
  return base::fail("mqtt " + std::string(what) + " is " + std::to_string(s.size()) +
                    " bytes long; an MQTT string holds at most 65535");
}

// Clears the connection's deadline when an exchange ends, however it ends.
class DeadlineReset {
 public:
  explicit DeadlineReset(base::Conn& conn) : conn_(conn) {}
  DeadlineReset(const DeadlineReset&) = delete;
  DeadlineReset& operator=(const DeadlineReset&) = delete;
  ~DeadlineReset() { (void)conn_.setDeadline(std::nullopt); }

 private:
  base::Conn& conn_;
};

// A plain connection that meets a TLS listener sees the broker hang up after
// CONNECT; a TLS one that meets a plain listener reads no TLS at all. Either
// way the setting, not the broker, is the likely fault.
base::Error withTlsHint(const base::Error& err, bool tls) {
  const bool mismatch =
      tls ? err.is(base::ErrorKind::not_tls)
          : err.is(base::ErrorKind::eof) || err.message().ends_with("connection reset by peer");
  if (!mismatch) return err;
  return base::Error(err.message() + (tls ? " (the broker's port may not speak TLS: check MQTT_TLS)"
                                          : " (the broker's port may expect TLS: check MQTT_TLS)"),
                     err.kind());
}

}  // namespace

Client::Client(Config cfg)
    : cfg_([&] {
        if (cfg.addr.empty()) cfg.addr = "127.0.0.1:1883";
        if (cfg.clientId.empty()) cfg.clientId = "nvrd";
        if (cfg.keepAlive == std::chrono::nanoseconds::zero()) cfg.keepAlive = std::chrono::seconds(30);
        return std::move(cfg);
      }()) {}

std::shared_ptr<Client> newClient(Config cfg) { return std::make_shared<Client>(std::move(cfg)); }

base::Status Client::validateConnect(const Will& will) const {
  // A keep-alive the 16-bit field cannot hold is refused rather than wrapped
  // into some other interval.
  const auto keepAlive = std::chrono::duration_cast<std::chrono::seconds>(cfg_.keepAlive).count();
  if (keepAlive < 0 || keepAlive > 65535) {
    return base::fail("mqtt keep-alive of " + std::to_string(keepAlive) +
                      " s is outside the 0 to 65535 s that CONNECT can carry");
  }
  RETURN_IF_ERROR(checkString("client identifier", cfg_.clientId));
  if (!will.topic.empty()) {
    RETURN_IF_ERROR(checkString("will topic", will.topic));
    // A broker drops a CONNECT whose will names a wildcard without a word
    // (mosquitto closes the connection), which would leave only an end of
    // stream to report: say what is wrong instead.
    if (will.topic.find_first_of("+#") != std::string::npos) {
      return base::fail("mqtt will topic \"" + will.topic + "\" must not contain the wildcards + or #");
    }
    RETURN_IF_ERROR(checkString("will message", will.payload));
  }
  RETURN_IF_ERROR(checkString("user name", cfg_.username));
  return checkString("password", cfg_.password);
}

base::Result<std::unique_ptr<base::Conn>> Client::open(const base::Context& ctx) const {
  if (!cfg_.tls) {
    ASSIGN_OR_RETURN(auto tcp, base::TcpConn::dial(ctx, cfg_.addr));
    return std::make_unique<base::TcpConn>(std::move(tcp));
  }
  // Read before dialling: a broken file fails without troubling the broker.
  ASSIGN_OR_RETURN(const auto tls, base::TlsContext::load(cfg_.tls->files), "tls setup");
  base::TlsConn::Peer peer{.addr = cfg_.addr, .name = cfg_.tls->files.serverName, .role = "broker"};
  if (peer.name.empty()) {
    ASSIGN_OR_RETURN(auto hostPort, base::splitHostPort(cfg_.addr));
    peer.name = hostPort.first.empty() ? "localhost" : std::move(hostPort.first);
  }
  ASSIGN_OR_RETURN(auto tcp, base::TcpConn::dial(ctx, cfg_.addr));
  const auto deadline = ctx.deadline().value_or(base::Clock::now() + kExchangeLimit);
  ASSIGN_OR_RETURN(auto conn,
                   base::TlsConn::handshake(ctx, deadline, std::move(tcp), tls, peer, cfg_.tls->sessions));
  return std::make_unique<base::TlsConn>(std::move(conn));
}

base::Status Client::connect(const base::Context& ctx, const Will& will) {
  RETURN_IF_ERROR(validateConnect(will));
  auto opened = open(ctx);
  if (!opened) return base::fail(base::wrap(withTlsHint(opened.error(), cfg_.tls.has_value()), "mqtt dial"));
  // Every way out below that does not install the connection closes it: its
  // destructor does.
  std::unique_ptr<base::Conn> conn = std::move(*opened);
  RETURN_IF_ERROR(setConnDeadline(ctx, *conn));
  RETURN_IF_ERROR(writeConnect(*conn, will), "mqtt connect");
  if (auto acked = readConnack(*conn); !acked)
    return base::fail(withTlsHint(acked.error(), cfg_.tls.has_value()));
  (void)conn->setDeadline(std::nullopt);

  std::unique_ptr<base::Conn> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(conn_, std::move(conn));
  }
  if (old) {
    // No DISCONNECT: the broker sees the old one drop.
    (void)old->setWriteDeadline(base::Clock::now() + kDisconnectLimit);
    (void)old->close();
  }
  return {};
}

base::Status Client::writeConnect(base::Conn& w, const Will& will) {
  ConnectFields fields{
      .clientId = cfg_.clientId,
      // In range: validateConnect refused anything else.
      .keepAliveSeconds = static_cast<std::uint16_t>(
          std::chrono::duration_cast<std::chrono::seconds>(cfg_.keepAlive).count()),
  };
  if (!will.topic.empty()) {
    fields.will = WillFields{.topic = will.topic, .payload = will.payload, .retain = will.retain};
  }
  if (!cfg_.username.empty()) fields.username = cfg_.username;
  if (!cfg_.password.empty()) fields.password = cfg_.password;
  return w.write(encodeConnect(fields));
}

base::Status readConnack(base::Conn& r) {
  std::array<std::uint8_t, 4> b{};
  RETURN_IF_ERROR(r.readFull(b), "mqtt connack");
  return checkConnack(b);
}

base::Status checkConnack(std::span<const std::uint8_t, 4> b) {
  if ((b[0] >> 4) == 2 && b[1] == 2) {
    if (b[3] == 0) return {};
    return base::fail("mqtt connack refused with code " + std::to_string(b[3]));
  }
  return base::fail("mqtt connack malformed: " + hex(b));
}

base::Status checkPuback(std::span<const std::uint8_t, 4> b, std::uint16_t id) {
  if (b[0] == 0x40 && b[1] == 2) {
    const auto got = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
    if (got == id) return {};
    return base::fail("mqtt PUBACK packet id " + std::to_string(got) + " does not match publish " +
                      std::to_string(id));
  }
  return base::fail("mqtt PUBACK malformed: " + hex(b));
}

base::Status setConnDeadline(const base::Context& ctx, base::Conn& conn) {
  const auto deadline = ctx.deadline().value_or(base::Clock::now() + kExchangeLimit);
  RETURN_IF_ERROR(conn.setDeadline(deadline), "mqtt deadline");
  return {};
}

base::Status Client::publishQos1(const base::Context& ctx, std::string_view topic, std::string_view payload,
                                 bool retain) {
  if (topic.empty()) return base::fail("mqtt topic is empty");
  // Limits of the format, checked before anything is locked, counted or sent.
  RETURN_IF_ERROR(checkString("topic", topic));
  if (2 + topic.size() + 2 + payload.size() > kMaxRemainingLength) {
    return base::fail("mqtt publish of " + std::to_string(payload.size()) +
                      " payload bytes exceeds the 268435455 bytes a packet can carry");
  }

  std::lock_guard lock(mu_);
  if (!conn_) return base::fail("mqtt client is not connected");
  RETURN_IF_ERROR(setConnDeadline(ctx, *conn_));
  const DeadlineReset reset(*conn_);

  packetId_ = packetId_ == 65535 ? 1 : static_cast<std::uint16_t>(packetId_ + 1);
  const std::uint16_t id = packetId_;

  RETURN_IF_ERROR(conn_->write(encodePublish(topic, id, payload, retain)), "mqtt publish QoS1");

  std::array<std::uint8_t, 4> ack{};
  RETURN_IF_ERROR(conn_->readFull(ack), "mqtt PUBACK");
  return checkPuback(ack, id);
}

base::Status Client::close() {
  std::lock_guard lock(mu_);
  if (!conn_) return {};
  (void)conn_->setWriteDeadline(base::Clock::now() + kDisconnectLimit);
  (void)conn_->write(encodeDisconnect());
  auto closed = conn_->close();
  conn_.reset();
  return closed;
}

}  // namespace mqtt
