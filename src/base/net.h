// TCP client connections on non-blocking sockets.
//
// Dialling waits on the context: cancellation or the deadline ends it at once,
// name resolution included. Once open, a connection is not tied to any
// context: only its deadlines bound a write or a read. A deadline is an
// absolute instant; one that has passed makes the next operation fail at once
// with an "i/o timeout" (kind timeout) before anything is sent or received.
//
// Error texts read like the usual transport texts: "dial tcp 127.0.0.1:1:
// connect: connection refused", "write tcp 127.0.0.1:40000->127.0.0.1:1883:
// broken pipe", "EOF" when the peer closed before a read got anything,
// "unexpected EOF" when it closed in the middle of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace base {

class TcpConn {
 public:
  // Connects to `addr`, "host:port" ("[::1]:1883" for an IPv6 literal). A
  // host name is resolved first; its addresses are tried in order.
  [[nodiscard]] static Result<TcpConn> dial(const Context& ctx, std::string_view addr);

  // Destroying a connection that is still open closes its socket without a
  // word to the peer.
  TcpConn(TcpConn&&) noexcept = default;
  TcpConn& operator=(TcpConn&&) noexcept = default;

  // Sends all of `data` as one write: a short send continues from where it
  // stopped, so no other write can come in between.
  [[nodiscard]] Status write(std::span<const std::uint8_t> data);
  // Fills `out` completely from the stream.
  [[nodiscard]] Status readFull(std::span<std::uint8_t> out);

  // The instant after which reads and writes fail; nullopt clears it.
  [[nodiscard]] Status setDeadline(std::optional<Clock::time_point> deadline);
  // The same for writes only.
  [[nodiscard]] Status setWriteDeadline(std::optional<Clock::time_point> deadline);

  // Closes the socket. A second close fails.
  [[nodiscard]] Status close();

  // "host:port" of each end, as the socket reports them.
  const std::string& localAddr() const { return local_; }
  const std::string& remoteAddr() const { return remote_; }

 private:
  explicit TcpConn(int fd);
  Error opError(std::string_view op, std::string_view reason, ErrorKind kind = ErrorKind::generic) const;
  // Waits until the socket is ready for `events` or `deadline` passes.
  Status waitReady(short events, std::optional<Clock::time_point> deadline, std::string_view op) const;
  // Fails when the connection is closed or `deadline` has passed.
  Status usable(std::string_view op, std::optional<Clock::time_point> deadline) const;
  // After a send or recv that failed: success when the call may be made
  // again (it was interrupted, or the socket became ready before
  // `deadline`), else the error that ends the transfer. Reads errno.
  Status retry(short events, std::optional<Clock::time_point> deadline, std::string_view op) const;

  UniqueFd fd_;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
  std::string local_;
  std::string remote_;
};

// Splits "host:port" as the dialler does: an IPv6 literal in brackets, no
// other colon in the host. A failure reads "address A: reason", with the
// reason alone as its cause.
[[nodiscard]] Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

}  // namespace base
