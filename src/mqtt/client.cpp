#include "mqtt/client.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <utility>

#include "base/check.h"
#include "mqtt/packet.h"

namespace mqtt {
namespace {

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

// Counts an exchange that waits for the client's lock or holds it, for its
// lifetime.
class Exchanging {
 public:
  explicit Exchanging(std::atomic<int>& count) : count_(count) {
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  Exchanging(const Exchanging&) = delete;
  Exchanging& operator=(const Exchanging&) = delete;
  ~Exchanging() { count_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::atomic<int>& count_;
};

// A plain connection that meets a TLS listener sees the broker hang up after
// CONNECT; a TLS one that meets a plain listener reads no TLS at all. Either
// way the setting, not the broker, is the likely fault.
base::Error withTlsHint(const base::Error& err, bool tls) {
  const bool mismatch = tls ? err.is(base::ErrorKind::kNotTls)
                            : err.is(base::ErrorKind::kEof) || err.is(base::ErrorKind::kConnectionReset);
  if (!mismatch) return err;
  return base::withNote(err, tls ? " (the broker's port may not speak TLS: check MQTT_TLS)"
                                 : " (the broker's port may expect TLS: check MQTT_TLS)");
}

// Whether a connect that failed on the way to the CONNACK leaves the
// broker's address for the next: the connection failed, nothing came in
// time, or the broker said it cannot serve now. Any other answer (a refusal,
// a certificate that does not verify, a TLS alert) is the broker's word on
// the setting, which the next node would only repeat.
bool tryNextAfter(const base::Error& err) {
  using base::ErrorKind;
  return err.is(ErrorKind::kTimeout) || err.is(ErrorKind::kEof) || err.is(ErrorKind::kUnexpectedEof) ||
         err.is(ErrorKind::kConnectionReset) || err.is(ErrorKind::kNotTls) || err.is(ErrorKind::kUnavailable);
}

// Reads `out` whole, from a packet that has begun: an end of stream anywhere
// in it cuts the packet short. A failed read is wrapped in `what`.
base::Status readPart(base::Conn& conn, std::span<std::uint8_t> out, std::string_view what) {
  auto got = conn.readFull(out);
  if (got) return {};
  if (got.error().kind() == base::ErrorKind::kEof) {
    return base::fail(base::wrap(base::Error("unexpected EOF", base::ErrorKind::kUnexpectedEof), what));
  }
  return base::fail(base::wrap(std::move(got.error()), what));
}

// The remaining length of a packet whose first byte is `header`, from its
// first byte (`lengthByte`, when already read) and as many more as it takes.
base::Result<std::size_t> readRemainingLength(base::Conn& conn, std::uint8_t header,
                                              std::optional<std::uint8_t> lengthByte, std::string_view what) {
  std::array<std::uint8_t, 4> length{};
  std::size_t have = 0;
  if (lengthByte) length[have++] = *lengthByte;
  for (;;) {
    // Complete, or a byte more is due (at most four in all: the decoder
    // fails on a fourth that still continues).
    HAM_ASSIGN_OR_RETURN(const auto decoded, decodeRemainingLength(header, std::span(length).first(have)));
    if (decoded) return *decoded;
    HAM_RETURN_IF_ERROR(readPart(conn, std::span(length).subspan(have, 1), what));
    ++have;
  }
}

// A version 5 connect that the broker ends before any CONNACK: a broker that
// speaks only 3.1.1 may close the connection rather than answer.
base::Error withVersionHint(const base::Error& err, Version version) {
  if (version != Version::kV5 ||
      !(err.is(base::ErrorKind::kEof) || err.is(base::ErrorKind::kConnectionReset))) {
    return err;
  }
  return base::withNote(err,
                        " (a broker that does not speak MQTT 5 may close the connection so: "
                        "set MQTT_PROTOCOL=3.1.1 for one that speaks only 3.1.1)");
}

// The client whose message handler this thread is running, if any.
thread_local const Client* handlerOf = nullptr;

// "10 s", or "250 ms" for a limit of no whole seconds.
std::string limitText(std::chrono::nanoseconds limit) {
  using std::chrono::duration_cast;
  if (limit % std::chrono::seconds(1) == std::chrono::nanoseconds::zero()) {
    return std::to_string(duration_cast<std::chrono::seconds>(limit).count()) + " s";
  }
  return std::to_string(duration_cast<std::chrono::milliseconds>(limit).count()) + " ms";
}

}  // namespace

bool LegacyBrokers::has(std::string_view addr) const {
  const base::MutexLock lock(mu_);
  return std::ranges::find(addrs_, addr) != addrs_.end();
}

bool LegacyBrokers::add(std::string_view addr) {
  const base::MutexLock lock(mu_);
  if (std::ranges::find(addrs_, addr) != addrs_.end()) return false;
  addrs_.emplace_back(addr);
  return true;
}

Client::Client(ClientConfig cfg, MessageHandler onMessage)
    : cfg_([&] {
        // A ClientConfig that leaves its version out holds zero, which is no
        // version: its CONNECT would announce protocol level 0.
        HAM_CHECK(cfg.version == Version::kV311 || cfg.version == Version::kV5,
                  "mqtt::ClientConfig::version names no version: set it to Version::kV311 or Version::kV5");
        if (cfg.addr.empty()) cfg.addr = "127.0.0.1:1883";
        if (cfg.clientId.empty()) cfg.clientId = "nvrd";
        if (cfg.keepAlive == std::chrono::nanoseconds::zero()) cfg.keepAlive = std::chrono::seconds(30);
        if (cfg.answerLimit == std::chrono::nanoseconds::zero()) cfg.answerLimit = std::chrono::seconds(10);
        if (!cfg.legacy) cfg.legacy = std::make_shared<LegacyBrokers>();
        return std::move(cfg);
      }()),
      onMessage_(std::move(onMessage)) {}

Version Client::version() const {
  const base::MutexLock lock(mu_);
  return version_;
}

void Client::checkNotInHandler() const {
  HAM_DCHECK(handlerOf != this,
             "mqtt client called from its own message handler, which runs under the client's lock");
}

base::Status Client::validateConnect(const Will& will) const {
  // A keep-alive the 16-bit field cannot hold is refused rather than wrapped
  // into some other interval.
  const auto keepAlive = std::chrono::duration_cast<std::chrono::seconds>(cfg_.keepAlive).count();
  if (keepAlive < 0 || keepAlive > 65535) {
    return base::fail("mqtt keep-alive of " + std::to_string(keepAlive) +
                      " s is outside the 0 to 65535 s that CONNECT can carry");
  }
  HAM_RETURN_IF_ERROR(checkString("client identifier", cfg_.clientId));
  if (!will.topic.empty()) {
    HAM_RETURN_IF_ERROR(checkString("will topic", will.topic));
    // A broker drops a CONNECT whose will names a wildcard without a word
    // (mosquitto closes the connection), which would leave only an end of
    // stream to report: say what is wrong instead.
    if (will.topic.find_first_of("+#") != std::string::npos) {
      return base::fail("mqtt will topic \"" + will.topic + "\" must not contain the wildcards + or #");
    }
    HAM_RETURN_IF_ERROR(checkString("will message", will.payload));
  }
  HAM_RETURN_IF_ERROR(checkString("user name", cfg_.username));
  return checkString("password", cfg_.password);
}

base::Status Client::connect(const base::Context& ctx, const Will& will) {
  checkNotInHandler();
  HAM_RETURN_IF_ERROR(validateConnect(will));
  const auto dialFailed = [&](const base::Error& err) {
    return base::fail(base::wrap(withTlsHint(err, cfg_.tls.has_value()), "mqtt dial"));
  };
  std::optional<base::TlsContext> tls;
  base::TlsConn::Peer peer{.addr = cfg_.addr, .name = {}, .role = "broker"};
  if (cfg_.tls) {
    // Read before dialling: a broken file fails without troubling the broker.
    auto loaded = base::TlsContext::load(cfg_.tls->files);
    if (!loaded) return dialFailed(base::wrap(loaded.error(), "tls setup"));
    tls = std::move(*loaded);
    peer.name = cfg_.tls->files.serverName;
    if (peer.name.empty()) {
      auto hostPort = base::splitHostPort(cfg_.addr);
      if (!hostPort) return dialFailed(hostPort.error());
      peer.name = hostPort->first.empty() ? "localhost" : std::move(hostPort->first);
    }
  }
  const auto endpoints =
      base::resolveEndpoints(ctx, cfg_.nodes.empty() ? std::span(&cfg_.addr, 1) : std::span(cfg_.nodes));
  if (!endpoints) return dialFailed(endpoints.error());

  std::optional<base::Error> first;
  for (const base::Endpoint& to : *endpoints) {
    auto accepted = attemptWithFallback(ctx, will, to, tls ? &*tls : nullptr, peer);
    if (accepted) {
      adoptConnection(std::move(*accepted));
      return {};
    }
    // The context ends the whole connect, with what it cut short; an answer
    // from the broker ends it with that answer.
    if (ctx.done() || !accepted.error().tryNext) return base::fail(std::move(accepted.error().err));
    if (!first) first = std::move(accepted.error().err);
  }
  if (!first) return dialFailed(base::Error("dial tcp " + cfg_.addr + ": no addresses"));
  return base::fail(std::move(*first));
}

base::Status Client::connect(const base::Context& ctx, const Will& will, std::unique_ptr<base::Conn> conn) {
  checkNotInHandler();
  HAM_RETURN_IF_ERROR(validateConnect(will));
  // Every way out below that does not adopt the connection closes it: its
  // destructor does. One connection is one attempt: no fall back here.
  HAM_RETURN_IF_ERROR(setConnDeadline(ctx, *conn, answerLimit()));
  auto terms = exchangeConnect(*conn, will, cfg_.version);
  if (!terms) return base::fail(explained(terms.error(), cfg_.version, true));
  adoptConnection({.conn = std::move(conn), .granted = *terms, .version = cfg_.version});
  return {};
}

base::Error Client::explained(const AttemptFailure& failed, Version version, bool final) const {
  base::Error err = failed.err;
  if (!failed.inConnectExchange) return err;
  if (!failed.answered && failed.notV5 && final && !cfg_.fallback) {
    // No CONNACK at all, once a TCP connect or a TLS handshake went through:
    // a broker that does not speak the version asked is the likelier cause,
    // so its hint comes first.
    err = withVersionHint(err, version);
  }
  if (!failed.answered) err = withTlsHint(err, cfg_.tls.has_value());
  // A broker that showed it does not speak the pinned version.
  if (failed.notV5 && !cfg_.fallback)
    err = base::withKind(std::move(err), base::ErrorKind::kUnsupportedVersion);
  return err;
}

std::expected<Client::AcceptedConnection, Client::AttemptFailure> Client::attemptWithFallback(
    const base::Context& ctx, const Will& will, const base::Endpoint& to, const base::TlsContext* tls,
    const base::TlsConn::Peer& peer) {
  const bool fallback = cfg_.fallback && cfg_.version == Version::kV5;
  const std::string addr = to.text();
  const Version version = fallback && cfg_.legacy->has(addr) ? Version::kV311 : cfg_.version;
  auto accepted = attempt(ctx, will, to, tls, peer, version);
  if (accepted) return accepted;
  AttemptFailure first = std::move(accepted.error());
  if (!fallback || version != Version::kV5 || !first.notV5 || ctx.done()) {
    first.err = explained(first, version, true);
    return std::unexpected(std::move(first));
  }

  // At once, to the same address: a broker that answers 3.1.1 is spoken to
  // in 3.1.1 from now on.
  auto again = attempt(ctx, will, to, tls, peer, Version::kV311);
  if ((again || again.error().answered) && cfg_.legacy->add(addr) && cfg_.logger != nullptr) {
    cfg_.logger->info("mqtt falls back to 3.1.1",
                      {{"addr", addr},
                       {"answer", *first.notV5},
                       {"note",
                        "over MQTT 3.1.1 the broker cannot say that it refuses a message: such a message "
                        "is lost in silence"}});
  }
  if (again) return again;
  AttemptFailure second = std::move(again.error());
  const std::string firstText = first.err.message();
  second.err = base::wrap(explained(second, Version::kV311, true), firstText + "; asked again in MQTT 3.1.1");
  second.notV5.reset();
  return std::unexpected(std::move(second));
}

std::expected<Client::AcceptedConnection, Client::AttemptFailure> Client::attempt(
    const base::Context& ctx, const Will& will, const base::Endpoint& to, const base::TlsContext* tls,
    const base::TlsConn::Peer& peer, Version version) {
  const auto giveUp = base::addSaturating(base::Clock::now(), base::kDialAttemptLimit);
  // The handshake and the exchange are each bounded as a single one is: by
  // the context's deadline, or the answer limit without one.
  const auto stepDeadline = [&] {
    return std::min(giveUp, ctx.deadline().value_or(base::Clock::now() + answerLimit()));
  };
  const auto failed = [&](base::Error err, bool tryNext) {
    return std::unexpected(AttemptFailure{.err = std::move(err), .tryNext = tryNext});
  };
  const auto dialFailed = [&](const base::Error& err, bool tryNext) {
    return failed(base::wrap(withTlsHint(err, tls != nullptr), "mqtt dial"), tryNext);
  };

  auto tcp = base::TcpConn::dial(ctx, to, giveUp);
  if (!tcp) return dialFailed(tcp.error(), true);
  std::unique_ptr<base::Conn> conn;
  if (tls == nullptr) {
    conn = std::make_unique<base::TcpConn>(std::move(*tcp));
  } else {
    auto handshaken =
        base::TlsConn::handshake(ctx, stepDeadline(), std::move(*tcp), *tls, peer, cfg_.tls->sessions);
    if (!handshaken) return dialFailed(handshaken.error(), tryNextAfter(handshaken.error()));
    conn = std::make_unique<base::TlsConn>(std::move(*handshaken));
  }
  if (auto set = conn->setDeadline(stepDeadline()); !set) {
    return failed(base::wrap(set.error(), "mqtt deadline"), false);
  }
  auto terms = exchangeConnect(*conn, will, version);
  if (!terms) return std::unexpected(std::move(terms.error()));
  return AcceptedConnection{.conn = std::move(conn), .granted = *terms, .version = version};
}

std::expected<Client::ConnackTerms, Client::AttemptFailure> Client::exchangeConnect(base::Conn& conn,
                                                                                    const Will& will,
                                                                                    Version version) {
  const auto failed = [](base::Error err) {
    const bool tryNext = tryNextAfter(err);
    return std::unexpected(
        AttemptFailure{.err = std::move(err), .tryNext = tryNext, .inConnectExchange = true});
  };
  if (auto sent = writeConnect(conn, will, version); !sent) {
    return failed(base::wrap(std::move(sent.error()), "mqtt connect"));
  }
  Bytes body;
  auto connack = readConnack(conn, body, version);
  if (!connack) {
    auto out = failed(std::move(connack.error()));
    // Closed after CONNECT with nothing said: how some brokers that do not
    // speak 5 meet a version 5 CONNECT.
    const base::Error& err = out.error().err;
    if (version == Version::kV5 &&
        (err.is(base::ErrorKind::kEof) || err.is(base::ErrorKind::kConnectionReset))) {
      out.error().notV5 = "the connection closed after CONNECT with no CONNACK";
    }
    return out;
  }
  if (const auto& ref = connack->properties.serverReference; ref && cfg_.logger != nullptr) {
    // Where the broker sends us instead; the next address is tried whatever
    // it says, but the operator may want to follow it.
    cfg_.logger->info("mqtt server reference", {{"addr", cfg_.addr}, {"server_reference", *ref}});
  }
  if (auto accepted = checkConnack(*connack, version); !accepted) {
    auto out = failed(std::move(accepted.error()));
    out.error().answered = true;
    if (version == Version::kV5 && connack->legacy && connack->code == kConnackBadProtocolVersion) {
      out.error().notV5 = "a 3.1.1 CONNACK with code 1 (unacceptable protocol version)";
    } else if (version == Version::kV5 && !connack->legacy &&
               connack->code == reason::kUnsupportedProtocolVersion) {
      out.error().notV5 = "a CONNACK with 0x84 (Unsupported Protocol Version)";
    } else if (version == Version::kV311 && connack->code == kConnackBadProtocolVersion) {
      // A pinned 3.1.1 to a broker that speaks only 5.
      out.error().err = base::withKind(std::move(out.error().err), base::ErrorKind::kUnsupportedVersion);
    }
    return out;
  }
  ConnackTerms granted{.keepAlive = cfg_.keepAlive};
  if (const auto serverKeepAlive = connack->properties.serverKeepAlive) {
    granted.keepAlive = std::chrono::seconds(*serverKeepAlive);
  }
  granted.maximumPacketSize = connack->properties.maximumPacketSize;
  (void)conn.setDeadline(std::nullopt);
  return granted;
}

void Client::adoptConnection(AcceptedConnection accepted) {
  std::unique_ptr<base::Conn> old;
  {
    const base::MutexLock lock(mu_);
    old = std::exchange(conn_, std::move(accepted.conn));
    granted_ = accepted.granted;
    version_ = accepted.version;
    ++generation_;
    lastSent_ = lastExchange_ = base::Clock::now();
    pingDeadline_.reset();
  }
  if (old) {
    // No DISCONNECT: the broker sees the old one drop.
    (void)old->setWriteDeadline(base::Clock::now() + kDisconnectLimit);
    (void)old->close();
  }
}

base::Status Client::writeConnect(base::Conn& w, const Will& will, Version version) {
  ConnectFields fields{
      .clientId = cfg_.clientId,
      // In range: validateConnect refused anything else.
      .keepAliveSeconds = static_cast<std::uint16_t>(
          std::chrono::duration_cast<std::chrono::seconds>(cfg_.keepAlive).count()),
  };
  if (!will.topic.empty()) fields.will = &will;
  if (!cfg_.username.empty()) fields.username = cfg_.username;
  if (!cfg_.password.empty()) fields.password = cfg_.password;
  if (version == Version::kV5) fields.maximumPacketSize = maximumPacketSizeRead();
  return w.write(encodeConnect(fields, version));
}

std::uint32_t maximumPacketSizeRead() { return static_cast<std::uint32_t>(packetSize(kMaxKeptBody)); }

base::Result<Connack> readConnack(base::Conn& r, Bytes& body, Version version) {
  if (version == Version::kV311) {
    body.assign(4, 0);
    HAM_RETURN_IF_ERROR(r.readFull(body), "mqtt connack");
    return decodeConnack(body[0], std::span(body).subspan(1), version);
  }
  // Version 5: the first byte and the remaining length, then the body. A
  // CONNACK is small; one that claims more than the client's largest packet
  // is not read on.
  std::array<std::uint8_t, 2> head{};
  HAM_RETURN_IF_ERROR(r.readFull(head), "mqtt connack");
  HAM_ASSIGN_OR_RETURN(const std::size_t remaining, readRemainingLength(r, head[0], head[1], "mqtt connack"));
  if (packetType(head[0]) != PacketType::kConnack || remaining > kMaxKeptBody) {
    return base::fail(malformedText(head[0], {}) + " (a remaining length of " + std::to_string(remaining) +
                      " where a CONNACK is due)");
  }
  body.assign(remaining, 0);
  HAM_RETURN_IF_ERROR(readPart(r, body, "mqtt connack"));
  return decodeConnack(head[0], body, version);
}

base::Status setConnDeadline(const base::Context& ctx, base::Conn& conn, base::Clock::duration limit) {
  const auto deadline = ctx.deadline().value_or(base::Clock::now() + limit);
  HAM_RETURN_IF_ERROR(conn.setDeadline(deadline), "mqtt deadline");
  return {};
}

base::Status Client::publishQos1(const base::Context& ctx, std::string_view topic, std::string_view payload,
                                 bool retain) {
  checkNotInHandler();
  if (topic.empty()) return base::fail("mqtt topic is empty");
  HAM_RETURN_IF_ERROR(checkString("topic", topic));

  // One deadline for the whole exchange, the wait for the lock included: a
  // keep-alive reading a broker that never pauses lets go within a pass,
  // but nothing else may hold a caller with a deadline past it.
  const auto deadline = ctx.deadline().value_or(base::Clock::now() + answerLimit());
  const Exchanging exchanging(exchanges_);
  if (!mu_.tryLockUntil(deadline)) {
    return base::fail(base::Error("mqtt publish: the connection stayed busy until the deadline",
                                  base::ErrorKind::kTimeout));
  }
  const base::MutexLock lock(mu_, std::adopt_lock);
  if (!conn_) return base::fail("mqtt client is not connected");
  // The limit of the format, in the version this connection speaks (5 adds a
  // byte), checked before anything is counted or sent: the encoder stops the
  // program on a body it cannot frame.
  HAM_RETURN_IF_ERROR(checkPublishSize(topic.size(), payload.size(), version_));
  // A broker drops a packet over its Maximum Packet Size, and may end the
  // connection for it: the message is refused here instead, unsent.
  if (granted_.maximumPacketSize) {
    const std::size_t size = publishPacketSize(topic.size(), payload.size(), version_);
    if (size > *granted_.maximumPacketSize) {
      return base::fail(base::Error("mqtt publish: the message is " + std::to_string(size) +
                                        " bytes as a packet, over the broker's Maximum Packet Size of " +
                                        std::to_string(*granted_.maximumPacketSize) + " bytes",
                                    base::ErrorKind::kRefused));
    }
  }
  HAM_RETURN_IF_ERROR(conn_->setDeadline(deadline), "mqtt deadline");
  const DeadlineReset reset(*conn_);

  packetId_ = nextPacketId();
  const std::uint16_t id = packetId_;

  encodePublishTo(tx_, topic, id, payload, retain, version_);
  auto sent = send(tx_);
  release(tx_);
  HAM_RETURN_IF_ERROR(sent, "mqtt publish QoS1");
  auto acked = readUntil({.type = PacketType::kPuback, .id = id});
  lastExchange_ = base::Clock::now();
  HAM_RETURN_IF_ERROR(acked);
  // Always accepted in 3.1.1, whose PUBACK has no reason code.
  if (const Ack& ack = acked->ack; !pubackAccepted(ack.code)) {
    return base::fail(
        base::Error("mqtt puback: the broker refused the message: " + reasonText(ack.code, ack.reasonString),
                    base::ErrorKind::kRefused));
  }
  if (base::Logger* log = debugLog()) {
    log->debug("mqtt publish",
               {{"topic", topic}, {"packet_id", id}, {"bytes", payload.size()}, {"retain", retain}});
  }
  return {};
}

base::Result<std::uint8_t> Client::subscribe(const base::Context& ctx, std::string_view filter) {
  checkNotInHandler();
  if (filter.empty()) return base::fail("mqtt topic filter is empty");
  HAM_RETURN_IF_ERROR(checkString("topic filter", filter));

  const auto deadline = ctx.deadline().value_or(base::Clock::now() + answerLimit());
  const Exchanging exchanging(exchanges_);
  if (!mu_.tryLockUntil(deadline)) {
    return base::fail(base::Error("mqtt subscribe: the connection stayed busy until the deadline",
                                  base::ErrorKind::kTimeout));
  }
  const base::MutexLock lock(mu_, std::adopt_lock);
  if (!conn_) return base::fail("mqtt client is not connected");
  HAM_RETURN_IF_ERROR(conn_->setDeadline(deadline), "mqtt deadline");
  const DeadlineReset reset(*conn_);

  // Borrowed from the next publish: nothing else is in flight meanwhile.
  const std::uint16_t id = nextPacketId();
  HAM_RETURN_IF_ERROR(send(encodeSubscribe(id, filter, version_)), "mqtt subscribe");
  auto acked = readUntil({.type = PacketType::kSuback, .id = id});
  lastExchange_ = base::Clock::now();
  HAM_RETURN_IF_ERROR(acked);
  HAM_ASSIGN_OR_RETURN(const Suback suback, decodeSuback(acked->packet.header, acked->packet.body, version_));
  return suback.returnCode;
}

base::Status Client::keepAlive(const base::Context& ctx) {
  checkNotInHandler();
  HAM_ASSIGN_OR_RETURN(const auto wake, base::CancelWake::watch(ctx), "mqtt keep-alive");
  std::optional<std::uint64_t> watching;  // the connection this keep-alive looks after
  for (;;) {
    if (ctx.done()) return {};
    int fd = -1;
    KeepAliveWait next{.until = base::Clock::now() + kQuietBeforeListening};
    // A connection held by an exchange is not idle, and the exchange reads
    // whatever the broker sends meanwhile: try again later rather than queue
    // for the lock, which would make each of a run of publishes wake this
    // thread on its way out. An exchange that waits for the lock has it next:
    // taken again at once after a batch, it would go to this thread, not to
    // the exchange the lock's release woke.
    if (exchanges_.load(std::memory_order_relaxed) == 0 && mu_.try_lock()) {
      const base::MutexLock lock(mu_, std::adopt_lock);
      if (!conn_) return base::fail("mqtt client is not connected");
      // The socket is watched below without the lock. A connect meanwhile
      // would close it, and its number could come back as another file that
      // this thread then watches or misses: the caller must stop the
      // keep-alive first, and one that does not is stopped here, loudly.
      HAM_CHECK(watching.value_or(generation_) == generation_,
                "mqtt keep-alive: the connection was replaced while the keep-alive watched it; "
                "stop keepAlive() before connect()");
      watching = generation_;
      HAM_ASSIGN_OR_RETURN(next, readBatchAndPing(ctx));
      fd = conn_->pollFd();
    }
    pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, next.listen ? 2 : 1, base::pollTimeout(next.until)) < 0 && errno != EINTR) {
      return base::fail("mqtt keep-alive: poll: " + base::errnoText(errno));
    }
  }
}

base::Status Client::keepAlivePass() {
  checkNotInHandler();
  const base::MutexLock lock(mu_);
  if (!conn_) return base::fail("mqtt client is not connected");
  HAM_RETURN_IF_ERROR(readBatchAndPing(base::Context::background()));
  return {};
}

base::Result<Client::KeepAliveWait> Client::readBatchAndPing(const base::Context& ctx) {
  // What the broker sent since the last pass, one batch of it: a broker that
  // never pauses would otherwise keep this pass, and the lock, for ever.
  // What is left is read at the next pass, which then comes at once.
  bool more = false;
  const auto stopAt = base::Clock::now() + kBatchTimeLimit;
  for (int packets = 0;; ++packets) {
    if (packets == kPacketsPerBatch || ctx.done() || base::Clock::now() >= stopAt) {
      more = true;
      break;
    }
    std::array<std::uint8_t, 1> first{};
    HAM_ASSIGN_OR_RETURN(const std::size_t n, conn_->readAvailable(first), "mqtt read");
    if (n == 0) break;
    (void)conn_->setDeadline(base::Clock::now() + answerLimit());
    const DeadlineReset reset(*conn_);
    HAM_ASSIGN_OR_RETURN(const Packet packet, readRest(first[0], std::nullopt, "mqtt read"));
    HAM_RETURN_IF_ERROR(handle(packet, {}));
  }
  const auto now = base::Clock::now();
  if (pingDeadline_ && now >= *pingDeadline_) {
    return base::fail(base::Error("mqtt PINGRESP: none within " + limitText(answerLimit()) + " of PINGREQ",
                                  base::ErrorKind::kTimeout));
  }
  // A keep-alive of zero (a version 5 broker may grant it) asks for no
  // PINGREQ at all: the pass only listens, and comes back within the hour.
  const bool pinging = granted_.keepAlive > std::chrono::nanoseconds::zero();
  const auto interval = pinging ? std::chrono::duration_cast<base::Clock::duration>(granted_.keepAlive / 2)
                                : base::Clock::duration(std::chrono::hours(1));
  if (pinging && !pingDeadline_ && now >= lastSent_ + interval) {
    (void)conn_->setDeadline(now + answerLimit());
    const DeadlineReset reset(*conn_);
    HAM_RETURN_IF_ERROR(send(encodePingreq()), "mqtt PINGREQ");
    pingSent_ = now;
    pingDeadline_ = now + answerLimit();
    if (base::Logger* log = debugLog()) log->debug("mqtt pingreq");
  }
  KeepAliveWait next{.until = pingDeadline_ ? *pingDeadline_ : lastSent_ + interval,
                     .listen = now >= lastExchange_ + kQuietBeforeListening};
  if (!next.listen) next.until = std::min(next.until, lastExchange_ + kQuietBeforeListening);
  if (more) next.until = now;
  return next;
}

std::uint16_t Client::nextPacketId() const {
  return packetId_ == 65535 ? 1 : static_cast<std::uint16_t>(packetId_ + 1);
}

base::Status Client::send(std::span<const std::uint8_t> packet) {
  HAM_RETURN_IF_ERROR(conn_->write(packet));
  lastSent_ = base::Clock::now();
  return {};
}

base::Result<Client::ReceivedAck> Client::readUntil(AwaitedAck awaited) {
  const std::string_view what = awaited.type == PacketType::kPuback ? "mqtt PUBACK" : "mqtt SUBACK";
  for (;;) {
    // Every packet has a first byte and at least one byte of length: both
    // come in one read.
    std::array<std::uint8_t, 2> head{};
    HAM_RETURN_IF_ERROR(conn_->readFull(head), what);
    HAM_ASSIGN_OR_RETURN(const Packet packet, readRest(head[0], head[1], what));
    const PacketType type = packetType(packet.header);
    if (type != PacketType::kPuback && type != PacketType::kSuback) {
      HAM_RETURN_IF_ERROR(handle(packet, awaited));
      continue;
    }
    HAM_ASSIGN_OR_RETURN(const Ack ack, decodeAck(packet.header, packet.body, version_));
    if (ack.type == awaited.type && ack.packetId == awaited.id)
      return ReceivedAck{.packet = packet, .ack = ack};
    return base::fail(unexpectedAck(ack.type, ack.packetId, awaited));
  }
}

base::Result<Client::Packet> Client::readRest(std::uint8_t header, std::optional<std::uint8_t> lengthByte,
                                              std::string_view what) {
  HAM_ASSIGN_OR_RETURN(const std::size_t remaining, readRemainingLength(*conn_, header, lengthByte, what));
  release(rx_);
  rx_.resize(std::min(remaining, kMaxKeptBody));
  const Packet packet{.header = header, .body = rx_, .truncated = remaining > kMaxKeptBody};
  HAM_RETURN_IF_ERROR(readPart(*conn_, rx_, what));
  for (std::size_t left = remaining - rx_.size(); left > 0;) {
    std::array<std::uint8_t, 4096> sink{};
    const std::size_t n = std::min(left, sink.size());
    HAM_RETURN_IF_ERROR(readPart(*conn_, std::span(sink).first(n), what));
    left -= n;
  }
  return packet;
}

base::Status Client::receive(const Packet& packet) {
  HAM_ASSIGN_OR_RETURN(const Publish publish, decodePublish(packet.header, packet.body, version_));
  if (publish.qos == 2) {
    // Subscriptions here ask for QoS 0; the exchange QoS 2 needs is not spoken.
    return base::fail("mqtt PUBLISH with QoS 2 on \"" + std::string(publish.topic) +
                      "\": this client subscribes with QoS 0");
  }
  if (publish.qos == 1) HAM_RETURN_IF_ERROR(send(encodePuback(publish.packetId)), "mqtt PUBACK");
  // A message too large to keep is acknowledged and dropped.
  if (packet.truncated || !onMessage_) return {};
  // Noted for checkNotInHandler(); restored after, for a handler that runs
  // another client's.
  const Client* const outer = std::exchange(handlerOf, this);
  onMessage_(Message{.topic = std::string(publish.topic),
                     .payload = std::string(publish.payload.begin(), publish.payload.end()),
                     .retain = publish.retain});
  handlerOf = outer;
  return {};
}

std::string Client::unexpectedAck(PacketType type, std::uint16_t id, AwaitedAck awaited) {
  const std::string request = type == PacketType::kPuback ? "publish" : "subscribe";
  const std::string unexpected =
      "mqtt unexpected " + std::string(packetTypeName(type)) + " for packet id " + std::to_string(id);
  if (awaited.type == type) {
    return unexpected + " while " + request + " " + std::to_string(awaited.id) + " waits";
  }
  return unexpected + " with no " + request + " waiting";
}

base::Status Client::handle(const Packet& packet, AwaitedAck awaited) {
  const PacketType type = packetType(packet.header);
  switch (type) {
    case PacketType::kPublish:
      return receive(packet);
    case PacketType::kPingresp:
      HAM_RETURN_IF_ERROR(decodePingresp(packet.header, packet.body));
      // One PINGREQ is out at a time, and its answer clears the deadline, so
      // a late answer is still the one awaited until the deadline fails the
      // connection. Any other PINGRESP answers nothing: a broker that sends
      // them unasked is broken or hostile, and the stream it sends cannot be
      // trusted to carry the acknowledgements.
      if (!pingDeadline_) return base::fail("mqtt unexpected PINGRESP with no PINGREQ waiting");
      if (base::Logger* log = debugLog()) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - pingSent_);
        log->debug("mqtt pingresp", {{"after_ms", waited.count()}});
      }
      pingDeadline_.reset();
      return {};
    case PacketType::kPuback:
    case PacketType::kSuback: {
      HAM_ASSIGN_OR_RETURN(const Ack ack, decodeAck(packet.header, packet.body, version_));
      return base::fail(unexpectedAck(ack.type, ack.packetId, awaited));
    }
    case PacketType::kDisconnect:
      if (version_ == Version::kV5) return disconnected(packet);
      break;
    default:
      break;
  }
  return base::fail("mqtt unexpected " + std::string(packetTypeName(type)) + " packet from the broker");
}

base::Status Client::disconnected(const Packet& packet) const {
  HAM_ASSIGN_OR_RETURN(const Disconnect d, decodeDisconnect(packet.header, packet.body));
  std::string text = "mqtt DISCONNECT from the broker: " + reasonText(d.code, d.reasonString);
  if (d.code == reason::kSessionTakenOver) {
    text += ": another client connected with the same client id \"" + cfg_.clientId + "\"";
  }
  if (d.serverReference) text += " (server reference \"" + std::string(*d.serverReference) + "\")";
  // The broker closes the connection after it: what follows is that close.
  return base::fail(text);
}

base::Status Client::close() {
  checkNotInHandler();
  const Exchanging exchanging(exchanges_);
  const base::MutexLock lock(mu_);
  if (!conn_) return {};
  (void)conn_->setWriteDeadline(base::Clock::now() + kDisconnectLimit);
  (void)conn_->write(encodeDisconnect());
  auto closed = conn_->close();
  conn_.reset();
  return closed;
}

}  // namespace mqtt
