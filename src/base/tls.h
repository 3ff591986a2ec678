// TLS client connections on OpenSSL, over the TCP connections of net.h and
// under the same rules: every read and write bounded by its deadline, the
// handshake ended at once by the cancellation of its context. OpenSSL's
// writes never block; its reads block only inside readFull, as a plain read
// does, bounded by the socket's receive timeout.
//
// The peer's chain is verified against the CA file given, or the system's
// trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR), and its
// certificate must carry the expected name: a DNS name, or for an IP literal
// one of its IP addresses. TLS 1.2 is the oldest version spoken. There is no
// way to turn verification off.
//
// Errors name what failed in words ("certificate verify failed: certificate
// has expired", "certificate is not valid for broker.lan", "the peer closed
// the connection during the handshake"), never a key or a certificate's
// contents. The peer's closing without a closing alert reads as the TCP
// texts do: "EOF" or "unexpected EOF".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/tls_files.h"  // the checks of the files a TlsContext loads

struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;

namespace base {

// Whether `host` is an IPv4 or IPv6 literal (without brackets).
bool isIpLiteral(std::string_view host);

struct TlsConfig {
  std::string caFile{};      // PEM; empty: the system's trust store
  std::string certFile{};    // PEM client certificate, chain allowed; empty: none
  std::string keyFile{};     // its unencrypted PEM private key
  std::string serverName{};  // the name to verify and send; empty: the host dialled

  bool operator==(const TlsConfig&) const = default;
};

// The last session of each peer, offered at the next handshake with it so
// that a reconnect can skip the full handshake; a peer with a session here
// has spoken TLS before. A peer is named by the address dialled and the name
// checked, "ADDR NAME". Safe to share between threads and connections.
class TlsSessionCache {
 public:
  TlsSessionCache() = default;
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  std::shared_ptr<ssl_session_st> get(const std::string& peer) const HAM_EXCLUDES(mu_);
  void put(const std::string& peer, std::shared_ptr<ssl_session_st> session) HAM_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<ssl_session_st>> sessions_ HAM_GUARDED_BY(mu_);
};

// The trust store and client identity of a handshake, read from the files
// of a TlsConfig when loaded: load again to pick up renewed files.
class TlsContext {
 public:
  // Fails like the checks of tls_files.h, the file's role first ("CA file:
  // ...", "client certificate: ...", "client key: ...").
  static Result<TlsContext> load(const TlsConfig& cfg);

  bool hasClientCert() const { return hasClientCert_; }

 private:
  friend class TlsConn;
  struct Free {
    void operator()(ssl_ctx_st* ctx) const;
  };
  std::unique_ptr<ssl_ctx_st, Free> ctx_;
  bool hasClientCert_ = false;
};

// What OpenSSL's callbacks need of a connection.
struct TlsConnState;

class TlsConn final : public Conn {
 public:
  struct Peer {
    // "host:port" as dialled, for the texts.
    std::string addr;
    // The name the certificate must carry; an IP literal is checked against
    // the certificate's IP addresses and not sent as SNI.
    std::string name;
    // What the peer is, for the texts: "the broker closed the connection
    // during the handshake".
    std::string role = "peer";
  };

  // Runs the handshake over `tcp`, until `deadline` or the cancellation of
  // `ctx`, offering the session `sessions` holds for the peer (a refused
  // offer only means a full handshake) and keeping the new ones there.
  // Failures read "tls handshake with ADDR: reason".
  static Result<TlsConn> handshake(const Context& ctx, Clock::time_point deadline, TcpConn tcp,
                                   const TlsContext& tls, const Peer& peer,
                                   std::shared_ptr<TlsSessionCache> sessions);

  TlsConn(TlsConn&&) noexcept;
  TlsConn& operator=(TlsConn&&) noexcept;
  // Without close(), frees the connection without a closing alert.
  ~TlsConn() override;

  // One SSL_write per call: the data leaves as consecutive records.
  Status write(std::span<const std::uint8_t> data) override;
  // Reads what OpenSSL already decrypted before waiting on the socket.
  Status readFull(std::span<std::uint8_t> out) override;
  Result<std::size_t> readAvailable(std::span<std::uint8_t> out) override;
  int pollFd() const override;
  Status setDeadline(std::optional<Clock::time_point> deadline) override;
  Status setWriteDeadline(std::optional<Clock::time_point> deadline) override;
  // Sends the closing alert, bounded by the write deadline (a failure to send
  // it is not reported), then closes the socket.
  Status close() override;

  // Whether the handshake resumed an earlier session.
  bool resumed() const;
  // The negotiated version, "TLSv1.3" or "TLSv1.2".
  std::string version() const;

 private:
  struct Free {
    void operator()(ssl_st* ssl) const;
  };
  TlsConn(TcpConn tcp, std::unique_ptr<ssl_st, Free> ssl, std::unique_ptr<TlsConnState> state);
  // After an OpenSSL call of a transfer that returned `rc`: waits for what
  // OpenSSL asked for (success: call again), or fails with the reason.
  // `done` is how much of the transfer was already made.
  Status await(int rc, std::optional<Clock::time_point> deadline, std::string_view op, std::size_t done);
  // What a failed call of a transfer means, from OpenSSL's error and errno.
  Error failure(int sslErr, int sysErr, std::string_view op, std::size_t done);

  TcpConn tcp_;
  std::unique_ptr<TlsConnState> state_;
  std::unique_ptr<ssl_st, Free> ssl_;
};

}  // namespace base
