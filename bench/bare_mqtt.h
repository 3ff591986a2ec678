// The bare MQTT connections the baselines are made of: a blocking loopback
// socket with TCP_NODELAY, and for TLS OpenSSL straight on that socket
// (SSL_set_fd, SSL_connect, SSL_write, SSL_read) with the trust settings our
// client uses: the peer's chain verified against a CA file or the system's
// trust store, its certificate checked for the name dialled (an IP literal
// against its IP addresses, else as a host name, also sent as SNI), TLS 1.2
// or later. On it, CONNECT at MQTT 3.1.1 or 5 and its CONNACK, and packets
// read whole by their remaining length. Nothing else: no deadlines, no
// polling, no error texts beyond what a failure needs. Failures throw
// std::runtime_error.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

[[noreturn]] inline void bareFail(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char reason[256] = "";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  throw std::runtime_error(what + (code != 0 ? std::string(": ") + reason : std::string()));
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A client context that trusts `caFile`, or with an empty one the system's
// store (SSL_CTX_set_default_verify_paths, which honours SSL_CERT_FILE).
inline SslCtxPtr bareTlsContext(const std::string& caFile) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) bareFail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                    : SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
  if (loaded != 1) bareFail("load the trust store");
  return ctx;
}

// A blocking connection to the broker at 127.0.0.1:port, over TLS when
// `tls` is given.
class BareConn {
 public:
  BareConn(int port, SSL_CTX* tls, const std::string& name = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("connect to port " + std::to_string(port) + ": " + reason);
    }
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    if (ssl_ == nullptr) bareFail("SSL_new");
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    in6_addr ip{};
    const bool literal =
        ::inet_pton(AF_INET, name.c_str(), &ip) == 1 || ::inet_pton(AF_INET6, name.c_str(), &ip) == 1;
    const bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                               : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1 &&
                                     SSL_set_tlsext_host_name(ssl_, name.c_str()) == 1;
    if (!named || SSL_set_fd(ssl_, fd_) != 1) bareFail("set up the TLS connection");
    if (SSL_connect(ssl_) != 1) bareFail("TLS handshake");
  }
  BareConn(const BareConn&) = delete;
  BareConn& operator=(const BareConn&) = delete;
  ~BareConn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }

  void write(std::span<const std::uint8_t> data) {
    if (ssl_ != nullptr) {
      // Blocking and without partial writes: one call writes it all.
      if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) <= 0) bareFail("SSL_write");
      return;
    }
    for (std::size_t sent = 0; sent < data.size();) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
      sent += static_cast<std::size_t>(n);
    }
  }

  void read(std::span<std::uint8_t> out) {
    for (std::size_t got = 0; got < out.size();) got += readSome(out.subspan(got));
  }

  // One blocking read of whatever has arrived, at most `out.size()` bytes;
  // never 0.
  std::size_t readSome(std::span<std::uint8_t> out) {
    const long n = ssl_ != nullptr ? SSL_read(ssl_, out.data(), static_cast<int>(out.size()))
                                   : ::recv(fd_, out.data(), out.size(), 0);
    if (n <= 0) {
      if (ssl_ != nullptr) bareFail("SSL_read");
      throw std::runtime_error(n == 0 ? "recv: end of stream" : std::string("recv: ") + std::strerror(errno));
    }
    return static_cast<std::size_t>(n);
  }

  bool resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// The remaining length at the start of `bytes` (the bytes after a packet's
// first byte): the length and how many bytes it took, or a size of 0 while
// more bytes are due. Throws on a fifth byte.
struct BareLength {
  std::size_t value = 0;
  std::size_t size = 0;
};
inline BareLength bareRemainingLength(std::span<const std::uint8_t> bytes) {
  std::size_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) throw std::runtime_error("a remaining length longer than four bytes");
    value |= static_cast<std::size_t>(bytes[i] & 0x7F) << (7 * i);
    if ((bytes[i] & 0x80) == 0) return {value, i + 1};
  }
  return {};
}

// Whole packets read by their remaining length. Each read takes what has
// arrived, so a small packet costs one call, as a client that reads ahead
// pays; what arrived after a packet stays for the next one.
class BarePacketReader {
 public:
  explicit BarePacketReader(BareConn& conn) : conn_(conn), buf_(4096) {}

  // The next packet: its first byte, its remaining length and its body;
  // valid until the next call.
  std::span<const std::uint8_t> next() {
    if (begin_ == end_) begin_ = end_ = 0;
    for (;;) {
      const std::span<const std::uint8_t> have(buf_.data() + begin_, end_ - begin_);
      const BareLength length = have.size() >= 2 ? bareRemainingLength(have.subspan(1)) : BareLength{};
      const std::size_t whole = 1 + length.size + length.value;
      if (length.size != 0 && have.size() >= whole) {
        begin_ += whole;
        return have.first(whole);
      }
      // Room after what is here for the whole packet, or for one more byte
      // while its length is not yet known.
      const std::size_t wanted = length.size != 0 ? whole : have.size() + 1;
      if (buf_.size() - begin_ < wanted) {
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
        end_ -= begin_;
        begin_ = 0;
        if (buf_.size() < wanted) buf_.resize(wanted);
      }
      end_ += conn_.readSome(std::span(buf_).subspan(end_));
    }
  }

 private:
  BareConn& conn_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The MQTT versions by their protocol level.
inline constexpr std::uint8_t kBareMqtt311 = 4;
inline constexpr std::uint8_t kBareMqtt5 = 5;

// CONNECT with a clean session, a 30 s keep-alive and `clientId` at protocol
// level `level` (4: 3.1.1; 5, with no properties), then the CONNACK, which
// must accept it (in 5 read by its remaining length, its properties
// unread).
inline void bareMqttConnect(BareConn& conn, const std::string& clientId, std::uint8_t level = kBareMqtt311) {
  if (clientId.size() > 100) throw std::runtime_error("client id too long for a one-byte length");
  const bool v5 = level == kBareMqtt5;
  constexpr std::uint8_t kProtocolName[] = {0x00, 0x04, 'M', 'Q', 'T', 'T'};
  std::vector<std::uint8_t> packet{0x10, static_cast<std::uint8_t>((v5 ? 13 : 12) + clientId.size())};
  packet.insert(packet.end(), std::begin(kProtocolName), std::end(kProtocolName));
  packet.insert(packet.end(), {level, 0x02, 0x00, 30});  // the level, a clean session, the keep-alive
  if (v5) packet.push_back(0x00);                        // no properties
  packet.push_back(static_cast<std::uint8_t>(clientId.size() >> 8));
  packet.push_back(static_cast<std::uint8_t>(clientId.size()));
  packet.insert(packet.end(), clientId.begin(), clientId.end());
  conn.write(packet);
  if (!v5) {
    std::uint8_t connack[4];
    conn.read(connack);
    if (connack[0] != 0x20 || connack[1] != 2 || connack[3] != 0) throw std::runtime_error("CONNACK refused");
    return;
  }
  // The broker sends nothing more before the client's next packet, so a
  // reader of its own reads nothing past the CONNACK.
  BarePacketReader reader(conn);
  const std::span<const std::uint8_t> connack = reader.next();
  const std::size_t bodyAt = 1 + bareRemainingLength(connack.subspan(1)).size;
  if (connack[0] != 0x20 || connack.size() < bodyAt + 3 || connack[bodyAt + 1] != 0) {
    throw std::runtime_error("CONNACK refused");
  }
}

}  // namespace bench
