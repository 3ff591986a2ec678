#include "base/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/fd.h"
#include "base/tls_files.h"

namespace base {

// What OpenSSL's socket calls see of a connection: its socket, and whether a
// read may block.
struct BioSocket {
  int fd = -1;
  bool blockingReads = false;
};

namespace {

// --- The socket under OpenSSL: writes never block (MSG_DONTWAIT), and send
// with MSG_NOSIGNAL, so that a peer gone away is an error rather than
// SIGPIPE; errno is left for the texts. Reads block only inside readFull,
// bounded there by the socket's receive timeout (SO_RCVTIMEO, set from the
// read deadline), so that waiting for an answer costs no poll() of its own.

int bioFd(BIO* b) { return static_cast<BioSocket*>(BIO_get_data(b))->fd; }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(bioFd(b), data, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && wouldBlock(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const auto* socket = static_cast<BioSocket*>(BIO_get_data(b));
  const ssize_t n =
      ::recv(socket->fd, data, static_cast<std::size_t>(len), socket->blockingReads ? 0 : MSG_DONTWAIT);
  if (n < 0 && wouldBlock(errno)) BIO_set_retry_read(b);
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

long bioCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "non-blocking socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// --- Texts.

// OpenSSL's reason for `code`, or its number.
std::string reasonText(unsigned long code) {
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char text[32];
  std::snprintf(text, sizeof text, "error %lx", code);
  return text;
}

// Alerts a server sends about the client's certificate.
bool isClientCertAlert(int reason) {
  switch (reason) {
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      return true;
    default:
      return false;
  }
}

// Answers that show the peer speaks something other than TLS.
bool isNotTls(int reason) {
  return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
         reason == SSL_R_UNKNOWN_PROTOCOL || reason == SSL_R_HTTP_REQUEST;
}

// What a failed OpenSSL call means, read from the error queue (cleared
// here), the verification result and errno as they were after the call.
// Nullopt for an end of stream without a closing alert or with one.
struct Failure {
  std::optional<Error> err;  // nullopt: the peer closed the stream
  bool fatal = true;
};

Failure describe(SSL* ssl, int sslErr, int sysErr, bool hasClientCert, const std::string& role,
                 const std::string& name) {
  if (sslErr == SSL_ERROR_ZERO_RETURN) return {std::nullopt, false};
  if (sslErr == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    if (sysErr == 0) return {std::nullopt, true};
    const ErrorKind kind = sysErr == ECONNRESET ? ErrorKind::kConnectionReset : ErrorKind::kGeneric;
    return {Error(errnoText(sysErr), kind), true};
  }
  unsigned long code = 0;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    if (code == 0) code = e;  // the first is the cause; the rest repeat it
  }
  const int reason = ERR_GET_REASON(code);
  if (code == 0) return {Error("TLS error " + std::to_string(sslErr)), true};
  if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return {std::nullopt, true};
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return {Error("certificate is not valid for " + name), true};
    }
    return {Error(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict)), true};
  }
  if (reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED && !hasClientCert) {
    return {Error("the " + role + " asked for a client certificate and none is set"), true};
  }
  if ((reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED || isClientCertAlert(reason)) && hasClientCert) {
    return {Error("the " + role + " rejected the client certificate (" + reasonText(code) + ")"), true};
  }
  if (isNotTls(reason)) return {Error(reasonText(code), ErrorKind::kNotTls), true};
  return {Error(reasonText(code)), true};
}

void keepSession(SSL* ssl, SSL_SESSION* session);

// Empties the thread's error queue before a transfer, as SSL_get_error
// needs. It is nearly always empty already, and looking costs far less than
// clearing its every slot, twice or more for each message.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

struct TlsConnState {
  BioSocket socket;
  std::string peerKey;  // where the sessions of this peer are kept
  std::string role;
  std::string name;
  bool hasClientCert = false;
  bool failed = false;      // after a fatal error no closing alert may be sent
  bool readBefore = false;  // whether anything was read since the handshake
  std::shared_ptr<TlsSessionCache> sessions;
};

// --- Contexts.

bool isIpLiteral(std::string_view host) {
  const std::string h(host);
  in6_addr addr{};
  return ::inet_pton(AF_INET, h.c_str(), &addr) == 1 || ::inet_pton(AF_INET6, h.c_str(), &addr) == 1;
}

std::shared_ptr<ssl_session_st> TlsSessionCache::get(const std::string& peer) const {
  const MutexLock lock(mu_);
  const auto it = sessions_.find(peer);
  return it == sessions_.end() ? nullptr : it->second;
}

void TlsSessionCache::put(const std::string& peer, std::shared_ptr<ssl_session_st> session) {
  const MutexLock lock(mu_);
  sessions_[peer] = std::move(session);
}

void TlsContext::Free::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

Result<TlsContext> TlsContext::load(const TlsConfig& cfg) {
  TlsContext tls;
  tls.ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!tls.ctx_) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    return fail("SSL_CTX_new: " + reasonText(code));
  }
  SSL_CTX* ctx = tls.ctx_.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // No prompt on the terminal, whatever asks for a pass-phrase.
  SSL_CTX_set_default_passwd_cb(ctx, pem::refusePassphrase);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  // A record (and whatever came after it) in one read of the socket, not
  // one read for its header and another for its body.
  SSL_CTX_set_read_ahead(ctx, 1);
  // Sessions go to the connection's cache, not OpenSSL's.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, [](SSL* ssl, SSL_SESSION* session) {
    keepSession(ssl, session);
    return 1;  // the reference is ours now
  });

  if (cfg.caFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      return fail("trust store: " + reasonText(code));
    }
  } else {
    HAM_ASSIGN_OR_RETURN(const auto cas, pem::readCertificates(cfg.caFile), "CA file");
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& ca : cas) X509_STORE_add_cert(store, ca.get());  // a repeat is no harm
    ERR_clear_error();
  }

  if (!cfg.certFile.empty() || !cfg.keyFile.empty()) {
    HAM_ASSIGN_OR_RETURN(auto chain, pem::readCertificates(cfg.certFile), "client certificate");
    HAM_ASSIGN_OR_RETURN(auto key, pem::readKey(cfg.keyFile), "client key");
    HAM_RETURN_IF_ERROR(pem::checkMatch(chain.front().get(), key.get(), cfg.keyFile, cfg.certFile),
                        "client key");
    bool used =
        SSL_CTX_use_certificate(ctx, chain.front().get()) == 1 && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
    for (std::size_t i = 1; used && i < chain.size(); ++i) {
      used = SSL_CTX_add1_chain_cert(ctx, chain[i].get()) == 1;
    }
    if (!used) {
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      return fail("client certificate: " + reasonText(code));
    }
    tls.hasClientCert_ = true;
  }
  return tls;
}

// --- Connections.

namespace {

void keepSession(SSL* ssl, SSL_SESSION* session) {
  auto* state = static_cast<TlsConnState*>(SSL_get_app_data(ssl));
  if (state == nullptr || !state->sessions) {
    SSL_SESSION_free(session);
    return;
  }
  state->sessions->put(state->peerKey, std::shared_ptr<SSL_SESSION>(session, SSL_SESSION_free));
}

}  // namespace

void TlsConn::Free::operator()(ssl_st* ssl) const { SSL_free(ssl); }

TlsConn::TlsConn(TcpConn tcp, std::unique_ptr<ssl_st, Free> ssl, std::unique_ptr<TlsConnState> state)
    : tcp_(std::move(tcp)), state_(std::move(state)), ssl_(std::move(ssl)) {}
TlsConn::TlsConn(TlsConn&&) noexcept = default;
TlsConn& TlsConn::operator=(TlsConn&&) noexcept = default;
TlsConn::~TlsConn() = default;

Result<TlsConn> TlsConn::handshake(const Context& ctx, Clock::time_point deadline, TcpConn tcp,
                                   const TlsContext& tls, const Peer& peer,
                                   std::shared_ptr<TlsSessionCache> sessions) {
  const std::string what = "tls handshake with " + peer.addr;
  auto state = std::make_unique<TlsConnState>(TlsConnState{
      .socket = {.fd = tcp.fd_.get()},
      .peerKey = peer.addr + " " + peer.name,
      .role = peer.role,
      .name = peer.name,
      .hasClientCert = tls.hasClientCert(),
      .sessions = std::move(sessions),
  });

  std::unique_ptr<ssl_st, Free> ssl(SSL_new(tls.ctx_.get()));
  BIO* bio = ssl ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    return fail(what + ": " + reasonText(code));
  }
  BIO_set_data(bio, &state->socket);
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_app_data(ssl.get(), state.get());

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  bool named = false;
  if (isIpLiteral(peer.name)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, peer.name.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = X509_VERIFY_PARAM_set1_host(param, peer.name.data(), peer.name.size()) == 1 &&
            SSL_set_tlsext_host_name(ssl.get(), peer.name.c_str()) == 1;
  }
  if (!named) {
    ERR_clear_error();
    return fail(what + ": \"" + peer.name + "\" cannot be checked as a host name or IP address");
  }
  if (state->sessions) {
    if (const auto offered = state->sessions->get(state->peerKey)) {
      (void)SSL_set_session(ssl.get(), offered.get());  // a session it cannot offer is simply not offered
      ERR_clear_error();
    }
  }

  HAM_ASSIGN_OR_RETURN(const auto wake, CancelWake::watch(ctx), what);
  for (;;) {
    if (const auto err = ctx.err()) return fail(wrap(*err, what));
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int sysErr = errno;
    const int sslErr = SSL_get_error(ssl.get(), rc);
    short events = 0;
    if (sslErr == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (sslErr == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      // A peer that hangs up on the first message without a word of TLS
      // most likely does not speak it, unless it has before: then it is
      // going away (a broker that restarts).
      const bool spokeTlsBefore = state->sessions && state->sessions->get(state->peerKey) != nullptr;
      const bool heardNothing = SSL_get_state(ssl.get()) == TLS_ST_CW_CLNT_HELLO && !spokeTlsBefore;
      Failure failure = describe(ssl.get(), sslErr, sysErr, state->hasClientCert, state->role, state->name);
      if (!failure.err) {
        return fail(Error(what + ": the " + state->role + " closed the connection during the handshake",
                          heardNothing ? ErrorKind::kNotTls : ErrorKind::kUnexpectedEof));
      }
      if (heardNothing && sslErr == SSL_ERROR_SYSCALL) {
        return fail(Error(what + ": " + failure.err->message(), ErrorKind::kNotTls));
      }
      return fail(wrap(std::move(*failure.err), what));
    }
    if (Clock::now() >= deadline) return fail(what + ": i/o timeout", ErrorKind::kTimeout);
    pollfd fds[2] = {{tcp.fd_.get(), events, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(fds, 2, pollTimeout(deadline)) < 0 && errno != EINTR) {
      return fail(what + ": poll: " + errnoText(errno));
    }
  }
  return TlsConn(std::move(tcp), std::move(ssl), std::move(state));
}

Status TlsConn::await(int rc, std::optional<Clock::time_point> deadline, std::string_view op,
                      std::size_t done) {
  const int sysErr = errno;
  const int sslErr = SSL_get_error(ssl_.get(), rc);
  if (sslErr == SSL_ERROR_WANT_READ) return tcp_.waitReady(POLLIN, deadline, op);
  if (sslErr == SSL_ERROR_WANT_WRITE) return tcp_.waitReady(POLLOUT, deadline, op);
  return fail(failure(sslErr, sysErr, op, done));
}

Error TlsConn::failure(int sslErr, int sysErr, std::string_view op, std::size_t done) {
  Failure failure = describe(ssl_.get(), sslErr, sysErr, state_->hasClientCert, state_->role, state_->name);
  state_->failed = state_->failed || failure.fatal;
  if (op == "write" && sslErr == SSL_ERROR_SYSCALL) {
    // A peer that refuses the connection after the handshake (TLS 1.3 checks
    // the client's certificate then) sends its alert and hangs up, so that
    // the next write meets a reset: the alert, still unread, says why.
    std::uint8_t byte = 0;
    std::size_t n = 0;
    ERR_clear_error();
    const int rc2 = SSL_read_ex(ssl_.get(), &byte, 1, &n);
    const int readErr = SSL_get_error(ssl_.get(), rc2);
    if (rc2 != 1 && readErr == SSL_ERROR_SSL) {
      Failure alert = describe(ssl_.get(), readErr, 0, state_->hasClientCert, state_->role, state_->name);
      if (alert.err) failure = std::move(alert);
    }
    ERR_clear_error();
  }
  if (!failure.err) {
    if (done == 0 && op == "read") return Error("EOF", ErrorKind::kEof);
    if (op == "read") return Error("unexpected EOF", ErrorKind::kUnexpectedEof);
    return tcp_.opError(op, errnoText(EPIPE));
  }
  return tcp_.opError(op, failure.err->message(), failure.err->kind());
}

Result<std::size_t> TlsConn::readAvailable(std::span<std::uint8_t> out) {
  if (!ssl_ || !tcp_.fd_.valid()) return fail(tcp_.opError("read", "use of closed network connection"));
  if (out.empty()) return 0;
  clearErrors();
  errno = 0;
  std::size_t n = 0;
  const int rc = SSL_read_ex(ssl_.get(), out.data(), out.size(), &n);
  if (rc == 1) return n;
  const int sysErr = errno;
  const int sslErr = SSL_get_error(ssl_.get(), rc);
  // Nothing decrypted yet, or only records that carry no data (a session
  // ticket, say): nothing to read now.
  if (sslErr == SSL_ERROR_WANT_READ || sslErr == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return 0;
  }
  return fail(failure(sslErr, sysErr, "read", 0));
}

int TlsConn::pollFd() const { return tcp_.fd_.get(); }

Status TlsConn::write(std::span<const std::uint8_t> data) {
  HAM_RETURN_IF_ERROR(tcp_.usable("write", tcp_.writeDeadline_));
  if (!ssl_) return fail(tcp_.opError("write", "use of closed network connection"));
  if (data.empty()) return {};
  for (;;) {
    clearErrors();
    errno = 0;
    std::size_t written = 0;
    // Without partial writes, a call that succeeds has written everything;
    // one that must wait is repeated with the same bytes.
    const int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
    if (rc == 1) return {};
    HAM_RETURN_IF_ERROR(await(rc, tcp_.writeDeadline_, "write", 0));
  }
}

Status TlsConn::readFull(std::span<std::uint8_t> out) {
  HAM_RETURN_IF_ERROR(tcp_.usable("read", tcp_.readDeadline_));
  if (!ssl_) return fail(tcp_.opError("read", "use of closed network connection"));
  if (!state_->readBefore) {
    // A TLS 1.3 server sends its session tickets after the handshake, each
    // in a segment of its own. One with Nagle's algorithm on (mosquitto's
    // default) holds the next segment, and the answer behind it, until the
    // first is acknowledged, which a delayed ACK puts off by 40 ms: the
    // first answer's segments are acknowledged at once instead.
    state_->readBefore = true;
    const int on = 1;
    (void)::setsockopt(tcp_.fd_.get(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
  // OpenSSL's reads of the socket block here, each bounded by the time left;
  // one that runs out asks to wait, and the wait reports the deadline.
  state_->socket.blockingReads = true;
  const struct NonBlocking {
    BioSocket& socket;
    ~NonBlocking() { socket.blockingReads = false; }
  } restore{state_->socket};
  for (std::size_t got = 0; got < out.size();) {
    HAM_RETURN_IF_ERROR(tcp_.armReadTimeout());
    clearErrors();
    errno = 0;
    std::size_t n = 0;
    const int rc = SSL_read_ex(ssl_.get(), out.data() + got, out.size() - got, &n);
    if (rc == 1) {
      got += n;
      continue;
    }
    HAM_RETURN_IF_ERROR(await(rc, tcp_.readDeadline_, "read", got));
  }
  return {};
}

Status TlsConn::setDeadline(std::optional<Clock::time_point> deadline) { return tcp_.setDeadline(deadline); }

Status TlsConn::setWriteDeadline(std::optional<Clock::time_point> deadline) {
  return tcp_.setWriteDeadline(deadline);
}

Status TlsConn::close() {
  if (ssl_ && !state_->failed && tcp_.fd_.valid()) {
    // The closing alert, without waiting for the peer's: the socket closes
    // right after.
    for (;;) {
      ERR_clear_error();
      const int rc = SSL_shutdown(ssl_.get());
      if (rc >= 0) break;
      const int sslErr = SSL_get_error(ssl_.get(), rc);
      if (sslErr != SSL_ERROR_WANT_WRITE || !tcp_.waitReady(POLLOUT, tcp_.writeDeadline_, "close")) break;
    }
    ERR_clear_error();
  }
  ssl_.reset();
  return tcp_.close();
}

bool TlsConn::resumed() const { return ssl_ && SSL_session_reused(ssl_.get()) == 1; }

std::string TlsConn::version() const { return ssl_ ? SSL_get_version(ssl_.get()) : ""; }

}  // namespace base
