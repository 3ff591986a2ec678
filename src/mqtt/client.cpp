#include "mqtt/client.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <span>

#include "mqtt/packet.h"

namespace mqtt {
namespace {

constexpr auto kExchangeLimit = std::chrono::seconds(10);
constexpr auto kDisconnectLimit = std::chrono::milliseconds(250);
// How long keepAlive() leaves the socket to the exchanges after one ended:
// more may follow at once, each reading its own answer, and a listener
// woken by every one of those answers would only wait for the client.
constexpr auto kQuietBeforeListening = std::chrono::milliseconds(100);
// Bodies beyond this are read and dropped after their first bytes: nothing
// this client subscribes to is anywhere near it.
constexpr std::size_t kMaxKeptBody = 2 + kMaxStringLength + 2 + 4096;
// A packet buffer is reused up to this size; one a rare large packet grew is
// let go, rather than held for the rest of the connection.
constexpr std::size_t kReusedCapacity = 16 * 1024;

void release(Bytes& buffer) {
  if (buffer.capacity() > kReusedCapacity) Bytes().swap(buffer);
}

constexpr std::uint8_t kPublishType = 3;
constexpr std::uint8_t kPubackType = 4;
constexpr std::uint8_t kSubackType = 9;
constexpr std::uint8_t kPingrespType = 13;

// Received bytes as lower-case hexadecimal digits, two for each.
std::string hex(std::span<const std::uint8_t> b) {
  std::string text;
  for (const std::uint8_t byte : b) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    text += two;
  }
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
  const bool mismatch = tls ? err.is(base::ErrorKind::not_tls)
                            : err.is(base::ErrorKind::eof) || err.is(base::ErrorKind::connection_reset);
  if (!mismatch) return err;
  return base::Error(err.message() + (tls ? " (the broker's port may not speak TLS: check MQTT_TLS)"
                                          : " (the broker's port may expect TLS: check MQTT_TLS)"),
                     err.kind());
}

}  // namespace

Client::Client(Config cfg, MessageHandler onMessage)
    : cfg_([&] {
        if (cfg.addr.empty()) cfg.addr = "127.0.0.1:1883";
        if (cfg.clientId.empty()) cfg.clientId = "nvrd";
        if (cfg.keepAlive == std::chrono::nanoseconds::zero()) cfg.keepAlive = std::chrono::seconds(30);
        return std::move(cfg);
      }()),
      onMessage_(std::move(onMessage)) {}

std::shared_ptr<Client> newClient(Config cfg, Client::MessageHandler onMessage) {
  return std::make_shared<Client>(std::move(cfg), std::move(onMessage));
}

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
    lastSent_ = lastExchange_ = base::Clock::now();
    pingDeadline_.reset();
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

  packetId_ = nextPacketId();
  const std::uint16_t id = packetId_;

  encodePublishTo(tx_, topic, id, payload, retain);
  auto sent = send(tx_);
  release(tx_);
  RETURN_IF_ERROR(sent, "mqtt publish QoS1");
  auto acked = readUntil({.type = kPubackType, .id = id});
  lastExchange_ = base::Clock::now();
  RETURN_IF_ERROR(acked);
  return {};
}

base::Result<std::uint8_t> Client::subscribe(const base::Context& ctx, std::string_view filter) {
  if (filter.empty()) return base::fail("mqtt topic filter is empty");
  RETURN_IF_ERROR(checkString("topic filter", filter));

  std::lock_guard lock(mu_);
  if (!conn_) return base::fail("mqtt client is not connected");
  RETURN_IF_ERROR(setConnDeadline(ctx, *conn_));
  const DeadlineReset reset(*conn_);

  // Borrowed from the next publish: nothing else is in flight meanwhile.
  const std::uint16_t id = nextPacketId();
  RETURN_IF_ERROR(send(encodeSubscribe(id, filter)), "mqtt subscribe");
  auto acked = readUntil({.type = kSubackType, .id = id});
  lastExchange_ = base::Clock::now();
  RETURN_IF_ERROR(acked);
  const std::uint8_t code = acked->body[2];
  if (code > 2 && code != 0x80)
    return base::fail("mqtt SUBACK malformed: return code " + std::to_string(code));
  return code;
}

base::Status Client::keepAlive(const base::Context& ctx) {
  ASSIGN_OR_RETURN(const auto wake, base::CancelWake::watch(ctx), "mqtt keep-alive");
  const auto interval = cfg_.keepAlive / 2;
  for (;;) {
    if (ctx.done()) return {};
    int fd = -1;
    base::Clock::time_point until;
    bool listen = false;
    // A connection held by an exchange is not idle, and the exchange reads
    // whatever the broker sends meanwhile: look again later rather than queue
    // for the lock, which would make each of a run of publishes wake this
    // thread on its way out.
    if (std::unique_lock lock(mu_, std::try_to_lock); !lock.owns_lock()) {
      until = base::Clock::now() + kQuietBeforeListening;
    } else {
      if (!conn_) return base::fail("mqtt client is not connected");
      // What the broker sent since the last look.
      for (;;) {
        std::array<std::uint8_t, 1> first{};
        ASSIGN_OR_RETURN(const std::size_t n, conn_->readAvailable(first), "mqtt read");
        if (n == 0) break;
        (void)conn_->setDeadline(base::Clock::now() + kExchangeLimit);
        const DeadlineReset reset(*conn_);
        ASSIGN_OR_RETURN(const Packet packet, readRest(first[0], std::nullopt, "mqtt read"));
        RETURN_IF_ERROR(handle(packet, {}));
      }
      const auto now = base::Clock::now();
      if (pingDeadline_ && now >= *pingDeadline_) {
        return base::fail(
            base::Error("mqtt PINGRESP: none within 10 s of PINGREQ", base::ErrorKind::timeout));
      }
      if (!pingDeadline_ && now >= lastSent_ + interval) {
        (void)conn_->setDeadline(now + kExchangeLimit);
        const DeadlineReset reset(*conn_);
        RETURN_IF_ERROR(send(encodePingreq()), "mqtt PINGREQ");
        pingDeadline_ = now + kExchangeLimit;
      }
      until = pingDeadline_ ? *pingDeadline_ : lastSent_ + interval;
      listen = now >= lastExchange_ + kQuietBeforeListening;
      if (!listen) until = std::min(until, lastExchange_ + kQuietBeforeListening);
      fd = conn_->pollFd();
    }
    pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, listen ? 2 : 1, base::pollTimeout(until)) < 0 && errno != EINTR) {
      return base::fail("mqtt keep-alive: poll: " + base::errnoText(errno));
    }
  }
}

std::uint16_t Client::nextPacketId() const {
  return packetId_ == 65535 ? 1 : static_cast<std::uint16_t>(packetId_ + 1);
}

base::Status Client::send(std::span<const std::uint8_t> packet) {
  RETURN_IF_ERROR(conn_->write(packet));
  lastSent_ = base::Clock::now();
  return {};
}

base::Result<Client::Packet> Client::readUntil(Awaited awaited) {
  const std::string_view what = awaited.type == kPubackType ? "mqtt PUBACK" : "mqtt SUBACK";
  for (;;) {
    // Every packet has a first byte and at least one byte of length: both
    // come in one read.
    std::array<std::uint8_t, 2> head{};
    RETURN_IF_ERROR(conn_->readFull(head), what);
    ASSIGN_OR_RETURN(Packet packet, readRest(head[0], head[1], what));
    // The acknowledgement awaited: its exact first byte, size and identifier.
    const std::size_t size = awaited.type == kPubackType ? 2 : 3;
    if (packet.header == awaited.type << 4 && packet.body.size() == size &&
        static_cast<std::uint16_t>(packet.body[0] << 8 | packet.body[1]) == awaited.id) {
      return packet;
    }
    RETURN_IF_ERROR(handle(packet, awaited));
  }
}

base::Result<Client::Packet> Client::readRest(std::uint8_t header, std::optional<std::uint8_t> lengthByte,
                                              std::string_view what) {
  // The packet has begun: an end of stream anywhere in it cuts it short.
  const auto part = [&](std::span<std::uint8_t> out) -> base::Status {
    auto got = conn_->readFull(out);
    if (got) return {};
    if (got.error().kind() == base::ErrorKind::eof) {
      return base::fail(base::wrap(base::Error("unexpected EOF", base::ErrorKind::unexpected_eof), what));
    }
    return base::fail(base::wrap(std::move(got.error()), what));
  };
  std::size_t remaining = 0;
  for (int i = 0;; ++i) {
    std::array<std::uint8_t, 1> b{};
    if (i == 0 && lengthByte) {
      b[0] = *lengthByte;
    } else {
      RETURN_IF_ERROR(part(b));
    }
    remaining |= static_cast<std::size_t>(b[0] & 0x7F) << (7 * i);
    if ((b[0] & 0x80) == 0) break;
    if (i == 3) {
      return base::fail("mqtt " + std::string(packetTypeName(header >> 4)) +
                        " malformed: a remaining length longer than four bytes");
    }
  }
  release(rx_);
  rx_.resize(std::min(remaining, kMaxKeptBody));
  const Packet packet{.header = header, .body = rx_, .truncated = remaining > kMaxKeptBody};
  RETURN_IF_ERROR(part(rx_));
  for (std::size_t left = remaining - rx_.size(); left > 0;) {
    std::array<std::uint8_t, 4096> sink{};
    const std::size_t n = std::min(left, sink.size());
    RETURN_IF_ERROR(part(std::span(sink).first(n)));
    left -= n;
  }
  return packet;
}

base::Status Client::receive(const Packet& packet) {
  const std::uint8_t qos = (packet.header >> 1) & 0x03;
  const auto malformed = [&](std::string_view why) {
    return base::fail("mqtt PUBLISH malformed: " + std::string(why));
  };
  if (qos == 3) return malformed("QoS 3");
  const auto& b = packet.body;
  if (b.size() < 2) return malformed("no topic");
  const std::size_t topicLen = static_cast<std::size_t>(b[0] << 8 | b[1]);
  const std::size_t idLen = qos > 0 ? 2 : 0;
  if (b.size() < 2 + topicLen + idLen) return malformed("shorter than its topic");
  std::string topic(b.begin() + 2, b.begin() + 2 + static_cast<std::ptrdiff_t>(topicLen));
  if (qos == 2) {
    // Subscriptions here ask for QoS 0; the exchange QoS 2 needs is not spoken.
    return base::fail("mqtt PUBLISH with QoS 2 on \"" + topic + "\": this client subscribes with QoS 0");
  }
  if (qos == 1) {
    const auto id = static_cast<std::uint16_t>(b[2 + topicLen] << 8 | b[3 + topicLen]);
    RETURN_IF_ERROR(send(encodePuback(id)), "mqtt PUBACK");
  }
  // A message too large to keep is acknowledged and dropped.
  if (packet.truncated || !onMessage_) return {};
  onMessage_(
      Message{.topic = std::move(topic),
              .payload = std::string(b.begin() + static_cast<std::ptrdiff_t>(2 + topicLen + idLen), b.end()),
              .retain = (packet.header & 0x01) != 0});
  return {};
}

base::Status Client::handle(const Packet& packet, Awaited awaited) {
  const std::uint8_t type = packet.header >> 4;
  const std::string name(packetTypeName(type));
  const auto malformed = [&] {
    const auto length = encodeRemainingLength(packet.body.size());
    const std::span<const std::uint8_t> body(packet.body);
    return base::fail("mqtt " + name + " malformed: " + hex(std::span(&packet.header, 1)) +
                      hex(length.view()) + hex(body.first(std::min<std::size_t>(body.size(), 8))) +
                      (body.size() > 8 ? "..." : ""));
  };
  switch (type) {
    case kPublishType:
      return receive(packet);
    case kPingrespType:
      if (packet.header != 0xD0 || !packet.body.empty()) return malformed();
      pingDeadline_.reset();
      return {};
    case kPubackType:
    case kSubackType: {
      const std::size_t size = type == kPubackType ? 2 : 3;
      if ((packet.header & 0x0F) != 0 || packet.body.size() != size) return malformed();
      const auto id = static_cast<std::uint16_t>(packet.body[0] << 8 | packet.body[1]);
      const std::string request = type == kPubackType ? "publish" : "subscribe";
      const std::string unexpected = "mqtt unexpected " + name + " for packet id " + std::to_string(id);
      if (awaited.type == type) {
        return base::fail(unexpected + " while " + request + " " + std::to_string(awaited.id) + " waits");
      }
      return base::fail(unexpected + " with no " + request + " waiting");
    }
    default:
      return base::fail("mqtt unexpected " + name + " packet from the broker");
  }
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
