// A small MQTT client, 3.1.1 or 5: it connects, over plain TCP or TLS, with a
// clean session, an optional last will and optional credentials; publishes
// with QoS 1 one message at a time, each acknowledged by its PUBACK before
// the next; subscribes with QoS 0; keeps the connection alive with PINGREQ;
// and disconnects.
//
// In version 5 the broker says why it refuses: a refused connection, message
// or subscription, and a DISCONNECT the broker sends, fail with the reason's
// name and code and the broker's Reason String. A refused message fails with
// kind refused, and so does one larger than the broker's Maximum Packet
// Size, which is not sent. The client announces its own Maximum Packet Size
// and keeps to what the CONNACK grants: the broker's keep-alive replaces its
// own, and a broker that takes no QoS 1 or keeps no retained messages is
// refused. It sends one message at a time, which meets any Receive Maximum,
// and uses no topic aliases.
//
// The connection is full duplex: the broker may send a PUBLISH, a PINGRESP or
// anything else at any moment. Whoever holds the client reads: a publish
// reads its own PUBACK, and what comes before it (a PUBLISH for a
// subscription, a PINGRESP) is handled on the way; between exchanges,
// keepAlive() reads. One thread at a time writes or reads the connection, and
// every packet goes out as one write. A broker that sends without pause
// cannot keep the connection from the others: the keep-alive reads a bounded
// batch at a time and stands aside for an exchange that waits, and an
// exchange waits for its turn no longer than its deadline. A PINGRESP that
// answers no PINGREQ is a protocol error that ends the connection.
//
// Errors begin with "mqtt ". Nothing is retried: reconnecting is the caller's
// business.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/tls.h"
#include "mqtt/packet.h"

namespace mqtt {

struct Tls {
  // The files are read again at every connect, so renewed ones take effect
  // without a new client.
  base::TlsConfig files{};
  // Where the sessions of the broker are kept for resumption; null: every
  // handshake is a full one.
  std::shared_ptr<base::TlsSessionCache> sessions{};
};

// The addresses of brokers found not to speak MQTT 5, shared by the clients
// of one process so that each later connection to them speaks 3.1.1 at once.
// Safe to use from several threads.
class LegacyBrokers {
 public:
  // Whether `addr` ("host:port", as dialled) was found to speak only 3.1.1.
  bool has(std::string_view addr) const HAM_EXCLUDES(mu_);
  // Notes `addr`; true the first time only.
  bool add(std::string_view addr) HAM_EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> addrs_ HAM_GUARDED_BY(mu_);
};

struct ClientConfig {
  // The version of the first CONNECT to each address. It has no default: a
  // ClientConfig that leaves it out holds zero, no version at all, and the client
  // refuses it at construction (HAM_CHECK, in every build).
  Version version{};
  // With version 5: a broker that shows it does not speak 5 (a 3.1.1 CONNACK
  // of code 1, a CONNACK of 0x84, or the connection closed after CONNECT
  // with no CONNACK) is asked again at once in 3.1.1, and that address is
  // spoken to in 3.1.1 from then on. False: the version is pinned.
  bool fallback = false;
  // Where the addresses that fell back are kept; null: in this client alone.
  std::shared_ptr<LegacyBrokers> legacy{};
  std::string addr{};  // broker "host:port"; default "127.0.0.1:1883"
  // The broker's addresses, "host:port" each, dialled in this order in place
  // of the addresses `addr`'s host resolves to; empty: those. `addr` still
  // names the broker: TLS checks its host, and the texts name it. It lets a
  // test give one broker several nodes without a hosts file.
  std::vector<std::string> nodes{};
  std::string clientId{};  // default "nvrd"
  std::string username{};  // empty: none
  std::string password{};  // empty: none
  // Announced in CONNECT in whole seconds (truncated); zero means the
  // default of 30 s. Whole seconds must lie in 0..65535.
  std::chrono::nanoseconds keepAlive{0};
  // How long an exchange may take when its context has no deadline, and how
  // long a packet the keep-alive has begun to read and a PINGRESP may take;
  // zero means the default of 10 s.
  std::chrono::nanoseconds answerLimit{0};
  // TLS to the broker; nullopt: plain TCP.
  std::optional<Tls> tls{};
  // Where each acknowledged publish, PINGREQ and PINGRESP is logged at DEBUG
  // (a publish by topic, identifier, payload size and retain flag, never its
  // payload), and a Server Reference a version 5 broker gives at INFO; null:
  // nowhere. Not owned: it must outlive the client.
  base::Logger* logger = nullptr;
};

// A message the broker delivered for a subscription.
struct Message {
  std::string topic{};
  std::string payload{};
  // Set when the broker sends a retained message because a subscription was
  // just made, not because someone published it now.
  bool retain = false;
};

class Client {
 public:
  // Called for each message the broker delivers, on the thread that read it
  // and while that thread holds the client's lock: it must not call the
  // client (connect, publishQos1, subscribe, keepAlive, keepAlivePass,
  // close), which would wait for that lock forever; it only hands the message
  // on. A debug build stops a handler that does (HAM_DCHECK).
  using MessageHandler = std::function<void(Message)>;

  // A client with the defaults filled in; not connected. `cfg.version` must
  // name a version.
  explicit Client(ClientConfig cfg, MessageHandler onMessage = nullptr);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientConfig& config() const { return cfg_; }
  // The version spoken on the current connection, or by the last connect
  // that succeeded; before that, cfg.version.
  Version version() const HAM_EXCLUDES(mu_);

  // Opens a new connection and puts it in place of any earlier one, which
  // is then closed without DISCONNECT. The broker's addresses (its host's,
  // or `nodes`) are tried in order, each for at most kDialAttemptLimit all
  // the way to the CONNACK: the TCP connect, the TLS handshake (ended at once
  // by cancellation) and CONNECT/CONNACK, the last two also bounded each by
  // the answer limit. An address that fails on the way (refused, reset, end
  // of stream, nothing in time) or answers "server unavailable" is left for
  // the next at once; any other answer (a refusal, a certificate that does
  // not verify) ends the connect, as do the cancellation and the deadline of
  // `ctx`, with what they cut short. When every address fails, the first
  // one's failure is returned. A failure leaves the client as it was.
  base::Status connect(const base::Context& ctx, const Will& will) HAM_EXCLUDES(mu_);
  // The same over a connection already open (TLS, when wanted, already
  // spoken): from CONNECT on. The connection is closed when it fails.
  base::Status connect(const base::Context& ctx, const Will& will, std::unique_ptr<base::Conn> conn)
      HAM_EXCLUDES(mu_);

  // Sends one message with QoS 1 and waits for its PUBACK, handling what the
  // broker sends before it. Holds the client for the whole exchange. Only the
  // deadline of `ctx` (or the answer limit without one) bounds it, the wait
  // for the client's lock included ("mqtt publish: the connection stayed
  // busy until the deadline", kind timeout, when the lock does not come):
  // cancellation is not consulted. A failure leaves the connection in place.
  // Version 5: a PUBACK with a reason code from 0x80 on, and a message over
  // the broker's Maximum Packet Size (not sent), fail with kind refused;
  // 0x10 "No matching subscribers" is a success.
  base::Status publishQos1(const base::Context& ctx, std::string_view topic, std::string_view payload,
                           bool retain) HAM_EXCLUDES(mu_);

  // Subscribes to `filter` with QoS 0 and waits for the SUBACK, bounded like
  // a publish. The SUBSCRIBE takes the identifier the next publish will use,
  // which nothing else holds meanwhile, so publishes keep consecutive
  // identifiers. Returns the broker's answer: the QoS granted, or a refusal
  // (subackRefused: kSubackRefused in 3.1.1, any code from it on in 5).
  base::Result<std::uint8_t> subscribe(const base::Context& ctx, std::string_view filter) HAM_EXCLUDES(mu_);

  // Keeps the connection alive and listening until `ctx` ends (success) or
  // the connection fails (the error): reads what the broker sends between
  // exchanges once the connection has been quiet for 100 ms, and sends
  // PINGREQ when nothing has been sent for half the keep-alive, one at a
  // time; a PINGRESP that does not come within the answer limit fails it,
  // and so does one that answers no PINGREQ ("mqtt unexpected PINGRESP with
  // no PINGREQ waiting"). Each pass reads at most kPacketsPerBatch packets
  // or for kBatchTimeLimit, whichever ends first, and stops early when `ctx`
  // ends; what is left is read at the next pass. It never queues behind an
  // exchange, nor takes the connection while one waits for it: a busy
  // connection is passed over and tried again later. Run it on a thread of
  // its own for as long as the connection is used, and stop it before
  // close() or another connect().
  base::Status keepAlive(const base::Context& ctx) HAM_EXCLUDES(mu_);

  // One pass of keepAlive() over a connection no exchange holds: handles what
  // the broker has sent (one batch, as a pass of keepAlive() reads it), fails
  // when a PINGRESP is overdue and sends a PINGREQ when one is due, then
  // returns without waiting. It serves a caller that drives the whole
  // connection from one thread.
  base::Status keepAlivePass() HAM_EXCLUDES(mu_);

  // Sends DISCONNECT and, over TLS, the closing alert (together bounded by
  // 250 ms, their failure ignored) and closes the connection. Waits for a publish in progress. Does nothing
  // when not connected.
  base::Status close() HAM_EXCLUDES(mu_);

 private:
  // What an exchange waits for: a packet type and, for acknowledgements, the
  // identifier.
  struct AwaitedAck {
    std::optional<PacketType> type{};  // nullopt: nothing
    std::uint16_t id = 0;
  };
  // A packet as read: its first byte and its body, which lies in rx_ and
  // lasts until the next read.
  struct Packet {
    std::uint8_t header = 0;
    std::span<const std::uint8_t> body;  // its first bytes only when truncated
    bool truncated = false;
  };
  // The acknowledgement an exchange waited for: the packet as read and what
  // decodeAck made of it.
  struct ReceivedAck {
    Packet packet;
    Ack ack;
  };

  // How keepAlive() waits after a pass: until the time of the next pass, and
  // whether it listens to the connection meanwhile, so that what the broker
  // sends ends the wait at once.
  struct KeepAliveWait {
    base::Clock::time_point until{};
    bool listen = false;
  };

  // How the way to the CONNACK through one address failed: the error as
  // connect() reports it, and whether the next address is to be tried.
  struct AttemptFailure {
    base::Error err;
    bool tryNext = false;
    // The broker showed that it does not speak MQTT 5: a 3.1.1 CONNACK of
    // code 1, a CONNACK of 0x84, or the connection closed after CONNECT with
    // no CONNACK. What the answer was, for the record of the fall back.
    std::optional<std::string> notV5{};
    // A CONNACK came, whatever it said: the broker speaks the version asked.
    bool answered = false;
    // The failure came in the CONNECT/CONNACK exchange, after the TCP
    // connect and the TLS handshake, which say what they have to say
    // themselves.
    bool inConnectExchange = false;
  };

  // What the broker's CONNACK grants the connection: in 3.1.1 always our own
  // keep-alive and no packet size limit.
  struct ConnackTerms {
    // Zero: no keep-alive, so no PINGREQ.
    std::chrono::nanoseconds keepAlive{0};
    std::optional<std::uint32_t> maximumPacketSize{};
  };
  // A connection the broker accepted, and on what terms.
  struct AcceptedConnection {
    std::unique_ptr<base::Conn> conn;
    ConnackTerms granted;
    Version version;  // spoken on it
  };

  // One address of the broker in `version`: the TCP connect, the TLS
  // handshake with `tls` (null: plain TCP) and CONNECT/CONNACK, within
  // kDialAttemptLimit.
  std::expected<AcceptedConnection, AttemptFailure> attempt(const base::Context& ctx, const Will& will,
                                                            const base::Endpoint& to,
                                                            const base::TlsContext* tls,
                                                            const base::TlsConn::Peer& peer, Version version);
  // The same, and under the fall back a second attempt in 3.1.1 at once when
  // the broker shows that it does not speak 5.
  std::expected<AcceptedConnection, AttemptFailure> attemptWithFallback(const base::Context& ctx,
                                                                        const Will& will,
                                                                        const base::Endpoint& to,
                                                                        const base::TlsContext* tls,
                                                                        const base::TlsConn::Peer& peer);
  base::Status writeConnect(base::Conn& w, const Will& will, Version version);
  // The error of a failed attempt as connect() reports it, with the hints
  // that fit: whether a version or TLS mismatch is the likely cause. `final`:
  // no other attempt in another version follows.
  base::Error explained(const AttemptFailure& failed, Version version, bool final) const;
  base::Status validateConnect(const Will& will) const;
  // Sends CONNECT in `version` over `conn`, whose deadline is set, and reads
  // and judges the CONNACK; clears the deadline when accepted.
  std::expected<ConnackTerms, AttemptFailure> exchangeConnect(base::Conn& conn, const Will& will,
                                                              Version version);
  // Puts the connection the broker accepted in place of any earlier one,
  // which it closes without DISCONNECT.
  void adoptConnection(AcceptedConnection accepted) HAM_EXCLUDES(mu_);
  // One pass of the keep-alive: reads one batch of what the broker sent
  // (stopping early once `ctx` ends), fails when a PINGRESP is overdue and
  // sends a PINGREQ when one is due; returns how to wait for the next pass.
  base::Result<KeepAliveWait> readBatchAndPing(const base::Context& ctx) HAM_REQUIRES(mu_);
  base::Clock::duration answerLimit() const {
    return std::chrono::duration_cast<base::Clock::duration>(cfg_.answerLimit);
  }
  // The identifier after the last one used, 1 after 65535.
  std::uint16_t nextPacketId() const HAM_REQUIRES(mu_);
  // Writes one packet and notes the time, for the keep-alive.
  base::Status send(std::span<const std::uint8_t> packet) HAM_REQUIRES(mu_);
  // Reads packets, handling each, until one is `awaited`; returns it, a
  // well-formed acknowledgement with the identifier awaited, decoded. With
  // the connection's deadline set.
  base::Result<ReceivedAck> readUntil(AwaitedAck awaited) HAM_REQUIRES(mu_);
  // Reads the rest of a packet whose first byte is `header` (and the first
  // byte of its remaining length, when given); a failed read is wrapped in
  // `what`.
  base::Result<Packet> readRest(std::uint8_t header, std::optional<std::uint8_t> lengthByte,
                                std::string_view what) HAM_REQUIRES(mu_);
  // Handles a packet nobody waits for: a message, a PINGRESP, or an error
  // that names it.
  base::Status handle(const Packet& packet, AwaitedAck awaited) HAM_REQUIRES(mu_);
  // A PUBLISH from the broker: acknowledged when QoS 1, then handed on.
  base::Status receive(const Packet& packet) HAM_REQUIRES(mu_);
  // A version 5 DISCONNECT from the broker: always an error, with its reason.
  base::Status disconnected(const Packet& packet) const HAM_REQUIRES(mu_);
  // The text for a well-formed PUBACK or SUBACK nobody waits for.
  static std::string unexpectedAck(PacketType type, std::uint16_t id, AwaitedAck awaited);
  // Stops a debug build when the message handler calls its own client.
  void checkNotInHandler() const;
  // The logger, when it writes DEBUG records.
  base::Logger* debugLog() const {
    return cfg_.logger != nullptr && cfg_.logger->enabled(base::Level::kDebug) ? cfg_.logger : nullptr;
  }

  const ClientConfig cfg_;
  const MessageHandler onMessage_;
  mutable base::Mutex mu_;
  // The exchanges (publish, subscribe, close) that wait for mu_ or hold it:
  // the keep-alive leaves the connection to them rather than take it again
  // between two batches of a broker that sends without pause.
  std::atomic<int> exchanges_{0};
  Version version_ HAM_GUARDED_BY(mu_) = cfg_.version;  // spoken on conn_
  std::unique_ptr<base::Conn> conn_ HAM_GUARDED_BY(mu_);
  std::uint64_t generation_ HAM_GUARDED_BY(mu_) = 0;  // connections adopted so far
  ConnackTerms granted_ HAM_GUARDED_BY(mu_){};        // what the current connection's broker granted
  // The last identifier used by a publish; never reset.
  std::uint16_t packetId_ HAM_GUARDED_BY(mu_) = 0;
  base::Clock::time_point lastSent_ HAM_GUARDED_BY(mu_){};
  // When a publish or subscribe last ended.
  base::Clock::time_point lastExchange_ HAM_GUARDED_BY(mu_){};
  // When the PINGREQ waiting for its PINGRESP went out.
  base::Clock::time_point pingSent_ HAM_GUARDED_BY(mu_){};
  // A PINGRESP is due by then.
  std::optional<base::Clock::time_point> pingDeadline_ HAM_GUARDED_BY(mu_);
  // The packet being written and the body of the one last read: reused, so
  // that an exchange allocates nothing.
  std::vector<std::uint8_t> tx_ HAM_GUARDED_BY(mu_);
  std::vector<std::uint8_t> rx_ HAM_GUARDED_BY(mu_);
};

// Reads the broker's answer to CONNECT into `body` as `version` lays it out:
// four bytes in 3.1.1, a packet of its remaining length in 5. The views in
// the result point into `body`. Judge it with checkConnack.
base::Result<Connack> readConnack(base::Conn& r, Bytes& body, Version version);

// How much one pass of the keep-alive reads before it lets go of the client:
// enough that a broker's ordinary traffic takes one pass, little enough that
// a broker that never pauses holds back an exchange or the cancellation only
// this long.
inline constexpr int kPacketsPerBatch = 64;
inline constexpr std::chrono::milliseconds kBatchTimeLimit{5};

// The largest packet the client reads whole, which a version 5 client
// announces as its Maximum Packet Size: a broker drops a larger one rather
// than send it.
std::uint32_t maximumPacketSizeRead();

// Sets the deadline of one exchange on `conn`: the context's deadline as it
// stands, even when passed, else `limit` from now.
base::Status setConnDeadline(const base::Context& ctx, base::Conn& conn,
                             base::Clock::duration limit = std::chrono::seconds(10));

}  // namespace mqtt
