// TCP client connections, and the byte stream that
// they and TLS connections over them (tls.h) share.
//
// Dialling waits on the context: cancellation or the deadline ends it at once,
// name resolution included. Each address also has a time limit of its own, so
// that a host that drops connection requests costs that much, not the
// kernel's connect timeout (minutes), before the next address is tried.
//
// Once open, a connection is not tied to any context: only its deadlines
// bound a write or a read. A deadline is an absolute instant; one that has
// passed makes the next operation fail at once with an "i/o timeout" (kind
// timeout) before anything is sent or received.
//
// Error texts read like the usual transport texts: "dial tcp 127.0.0.1:1:
// connect: connection refused", "write tcp 127.0.0.1:40000->127.0.0.1:1883:
// broken pipe", "EOF" when the peer closed before a read got anything,
// "unexpected EOF" when it closed in the middle of one.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace base {

// A connected byte stream: what a protocol client needs of its transport,
// whether plain TCP or TLS over it.
class Conn {
 public:
  virtual ~Conn() = default;

  // Sends all of `data` as one write: a short send continues from where it
  // stopped, so no other write can come in between.
  virtual Status write(std::span<const std::uint8_t> data) = 0;
  // Fills `out` completely from the stream.
  virtual Status readFull(std::span<std::uint8_t> out) = 0;
  // Reads into `out` what has already arrived, without waiting: zero when
  // nothing has. The end of the stream is an error ("EOF").
  virtual Result<std::size_t> readAvailable(std::span<std::uint8_t> out) = 0;
  // The socket, for poll(): readable when the peer has sent something. Over
  // TLS that may be no data at all; data the connection already holds
  // (decrypted, or read along with an earlier answer) does not make it
  // readable, so readAvailable comes first.
  virtual int pollFd() const = 0;
  // The instant after which reads and writes fail; nullopt clears it.
  virtual Status setDeadline(std::optional<Clock::time_point> deadline) = 0;
  // The same for writes only.
  virtual Status setWriteDeadline(std::optional<Clock::time_point> deadline) = 0;
  // Ends the stream (for TLS, with a closing alert bounded by the write
  // deadline) and closes the socket. A second close fails.
  virtual Status close() = 0;
};

// An eventfd that becomes readable when a context is cancelled, for waits in
// poll() that must end at once on cancellation.
class CancelWake {
 public:
  static Result<CancelWake> watch(const Context& ctx);
  int fd() const { return fd_.get(); }

 private:
  CancelWake() = default;
  UniqueFd fd_;
  Context::Registration registration_;
};

// How long a dial waits for one address to answer before it tries the next:
// as long as a client waits for an answer once connected.
inline constexpr Clock::duration kDialAttemptLimit = std::chrono::seconds(10);

// One address a "host:port" resolved to: what a single dial connects to.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int protocol = 0;

  // "192.0.2.1:1883", "[::1]:1883": how the texts name it.
  std::string text() const;
};

// Resolves each "host:port" ("[::1]:1883" for an IPv6 literal; an empty host
// is localhost) into its addresses: those of the first, then those of the
// next, each host's in the resolver's order. The context bounds the lookups.
// Failures read as a dial's do: "dial tcp: address 127.0.0.1: missing port in
// address", "dial tcp: address 127.0.0.1:0: port must be from 1 to 65535, not
// 0", "dial tcp: lookup broker.lan: ...", "dial tcp ADDR: context canceled".
Result<std::vector<Endpoint>> resolveEndpoints(const Context& ctx, std::span<const std::string> addrs);

class TcpConn final : public Conn {
 public:
  // Connects to `addr`, "host:port" ("[::1]:1883" for an IPv6 literal). A
  // host name is resolved first; its addresses are tried in order, each for
  // at most `attemptLimit` ("dial tcp 192.0.2.1:1883: i/o timeout", kind
  // timeout), while the context bounds the whole dial. When every address
  // fails, the first one's error is returned.
  static Result<TcpConn> dial(const Context& ctx, std::string_view addr,
                              Clock::duration attemptLimit = kDialAttemptLimit);
  // The same over several "host:port" addresses: all are resolved first, then
  // their addresses are tried in the order given.
  static Result<TcpConn> dialFirst(const Context& ctx, std::span<const std::string> addrs,
                                   Clock::duration attemptLimit = kDialAttemptLimit);
  // Connects to one endpoint, giving up at `giveUp` ("dial tcp
  // 192.0.2.1:1883: i/o timeout", kind timeout) or when the context ends
  // ("dial tcp 192.0.2.1:1883: context canceled"), whichever comes first. For
  // a caller whose limit per address covers more than the connect (a
  // protocol's greeting too): it walks resolveEndpoints() itself.
  static Result<TcpConn> dial(const Context& ctx, const Endpoint& to, Clock::time_point giveUp);
  // Takes over a connected stream socket that something else made (one end
  // of a socketpair, for a peer in this process). Its reads then block as a
  // dialled connection's do.
  static Result<TcpConn> adopt(UniqueFd fd);

  // Destroying a connection that is still open closes its socket without a
  // word to the peer.
  TcpConn(TcpConn&&) noexcept = default;
  TcpConn& operator=(TcpConn&&) noexcept = default;
  ~TcpConn() override = default;

  Status write(std::span<const std::uint8_t> data) override;
  Status readFull(std::span<std::uint8_t> out) override;
  Result<std::size_t> readAvailable(std::span<std::uint8_t> out) override;
  int pollFd() const override { return fd_.get(); }
  Status setDeadline(std::optional<Clock::time_point> deadline) override;
  Status setWriteDeadline(std::optional<Clock::time_point> deadline) override;
  // Closes the socket.
  Status close() override;

  // "host:port" of each end, as the socket reports them.
  const std::string& localAddr() const { return local_; }
  const std::string& remoteAddr() const { return remote_; }

 private:
  // TLS runs its records over the socket and keeps its own deadlines.
  friend class TlsConn;

  explicit TcpConn(int fd);
  Error opError(std::string_view op, std::string_view reason, ErrorKind kind = ErrorKind::kGeneric) const;
  // A failed system call's errno as an error of `op`: a reset by the peer is
  // of its own kind.
  Error sysError(std::string_view op, int err) const;
  // Waits until the socket is ready for `events` or `deadline` passes.
  Status waitReady(short events, std::optional<Clock::time_point> deadline, std::string_view op) const;
  // Fails when the connection is closed or `deadline` has passed.
  Status usable(std::string_view op, std::optional<Clock::time_point> deadline) const;
  // Bounds the next blocking read by the time left to the read deadline
  // (none without one); fails once it has passed. The limit is set again
  // only when the one in place strays from the time left by more than
  // kReadLimitSlack, so a run of exchanges that each allow the same time
  // costs no system call for it.
  Status armReadTimeout();
  // Moves what is buffered, as much as fits, to the front of `out`.
  std::size_t takeBuffered(std::span<std::uint8_t> out);
  // After a send or recv that failed: success when the call may be made
  // again (it was interrupted, or the socket became ready before
  // `deadline`), else the error that ends the transfer. Reads errno.
  Status retry(short events, std::optional<Clock::time_point> deadline, std::string_view op) const;

  UniqueFd fd_;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
  // What SO_RCVTIMEO holds: the limit of each blocking recv; nullopt: none.
  std::optional<std::chrono::microseconds> readLimit_;
  // What a read took beyond what it was asked for, handed out first by the
  // next reads: in_[inStart_, inEnd_).
  std::array<std::uint8_t, 256> in_{};
  std::size_t inStart_ = 0;
  std::size_t inEnd_ = 0;
  std::string local_;
  std::string remote_;
};

// How far the limit of a blocking read may stray from the time left to the
// read deadline before it is set again. A read that gets nothing therefore
// fails at most this long after its deadline (beside the kernel's rounding of
// the limit up to its clock tick, which any limit has); one whose limit is
// shorter than the time left wakes early and waits again for the rest.
inline constexpr std::chrono::milliseconds kReadLimitSlack{5};

// Milliseconds for poll() until `deadline`: -1 without one, 0 once it has
// passed, rounded up so that a wait never ends just before it.
int pollTimeout(std::optional<Clock::time_point> deadline);

// Splits "host:port" as the dialler does: an IPv6 literal in brackets, no
// other colon in the host, and a port from 1 to 65535 or a service name
// ("mqtt"), never a number the resolver would wrap. A failure reads "address
// A: reason" ("address broker:99999: port must be from 1 to 65535, not
// 99999"), with the reason alone as its cause.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

}  // namespace base
