#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"

namespace base {
namespace {

std::string formatAddr(const sockaddr* sa) {
  // An adopted socketpair's ends have no address worth showing.
  if (sa->sa_family == AF_UNIX) return "unix";
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    // Appended piece by piece: GCC 12 at -O3 misreads "[" + std::string(...)
    // as an overlapping copy (-Wrestrict).
    std::string text = "[";
    text.append(host).append("]:").append(std::to_string(ntohs(in6->sin6_port)));
    return text;
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in4->sin_port));
}

// What is wrong with a port as the resolver would be given it; empty when
// nothing is. A port is decimal digits within 1 to 65535, or a service name
// (letters, digits and hyphens, at least one letter, as the services database
// spells them). The resolver itself takes "99999" as port 34463 and "-1" as
// 65535, counting modulo 65536, and 0 as whatever port the kernel picks: none
// of them is the port that was meant.
std::string portProblem(std::string_view port) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (std::ranges::all_of(port, isDigit)) {
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || value < 1 || value > 65535) {
      return "port must be from 1 to 65535, not " + std::string(port);
    }
    return {};
  }
  const bool nameChars =
      std::ranges::all_of(port, [&](char c) { return isLetter(c) || isDigit(c) || c == '-'; });
  if (!nameChars || !std::ranges::any_of(port, isLetter)) {
    return "port must be a number from 1 to 65535 or a service name, not " + std::string(port);
  }
  return {};
}

bool passed(std::optional<Clock::time_point> deadline) { return deadline && Clock::now() >= *deadline; }

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

// One name lookup in flight. getaddrinfo cannot be interrupted, so it runs on
// a thread of its own that the dialler does not wait for when its context
// ends first; the thread drops its share of this state when the lookup
// returns, and a process that exits meanwhile simply ends it.
struct Lookup {
  Mutex mu;
  std::condition_variable_any cv;
  bool done HAM_GUARDED_BY(mu) = false;
  int rc HAM_GUARDED_BY(mu) = 0;
  int sysErr HAM_GUARDED_BY(mu) = 0;  // errno of the lookup thread, for EAI_SYSTEM
  AddrInfo result HAM_GUARDED_BY(mu);
};

Result<AddrInfo> resolve(const Context& ctx, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Literal addresses need no lookup.
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) return AddrInfo(found);

  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    h.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &h, &res);
    const int sysErr = errno;
    const MutexLock lock(lookup->mu);
    lookup->rc = rc;
    lookup->sysErr = sysErr;
    lookup->result.reset(res);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  const MutexLock lock(lookup->mu);
  const auto ready = [&] {
    lookup->mu.assertHeld();  // the wait calls it with the lock taken again
    return lookup->done;
  };
  if (const auto deadline = ctx.deadline()) {
    lookup->cv.wait_until(lookup->mu, ctx.stopToken(), *deadline, ready);
  } else {
    lookup->cv.wait(lookup->mu, ctx.stopToken(), ready);
  }
  if (!lookup->done)
    return fail(wrap(ctx.err().value_or(deadlineExceededError()), "dial tcp: lookup " + host));
  if (lookup->rc != 0) {
    const std::string why =
        lookup->rc == EAI_SYSTEM ? errnoText(lookup->sysErr) : lowerFirst(gai_strerror(lookup->rc));
    return fail("dial tcp: lookup " + host + ": " + why);
  }
  return std::move(lookup->result);
}

// Connects one socket to `to`, waking on the context's cancellation through
// `wakeFd`, and gives up at `giveUp` so that the next address gets its turn.
Result<int> connectOne(const Context& ctx, const Endpoint& to, int wakeFd, Clock::time_point giveUp) {
  const std::string target = to.text();
  if (const auto deadline = ctx.deadline()) giveUp = std::min(giveUp, *deadline);
  UniqueFd sock(::socket(to.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, to.protocol));
  if (!sock.valid()) return fail("dial tcp " + target + ": socket: " + errnoText(errno));
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to.addr), to.len) == 0) return sock.release();
  if (errno != EINPROGRESS) return fail("dial tcp " + target + ": connect: " + errnoText(errno));
  for (;;) {
    // The context first: when its deadline is the one that passed, it says so.
    if (const auto err = ctx.err()) return fail(wrap(*err, "dial tcp " + target));
    if (passed(giveUp)) return fail("dial tcp " + target + ": i/o timeout", ErrorKind::kTimeout);
    pollfd fds[2] = {{sock.get(), POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, pollTimeout(giveUp));
    if (n < 0 && errno != EINTR) return fail("dial tcp " + target + ": poll: " + errnoText(errno));
    if (n <= 0 || fds[0].revents == 0) continue;  // a wake or a deadline: checked above
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) soErr = errno;
    if (soErr != 0) return fail("dial tcp " + target + ": connect: " + errnoText(soErr));
    return sock.release();
  }
}

std::string sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc < 0) return "?";
  return formatAddr(reinterpret_cast<const sockaddr*>(&ss));
}

}  // namespace

int pollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  // The reason alone stays reachable as the cause, for callers that name the
  // address their own way.
  const auto invalid = [&](std::string reason) {
    return fail(wrap(Error(std::move(reason)), "address " + std::string(addr)));
  };
  const auto missingPort = [&] { return invalid("missing port in address"); };
  std::string_view host;
  std::string_view rest;
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' in address");
    host = addr.substr(1, close - 1);
    rest = addr.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return missingPort();
    rest.remove_prefix(1);
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return missingPort();
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return invalid("too many colons in address");
    }
    rest = addr.substr(colon + 1);
  }
  if (rest.empty()) return missingPort();
  if (std::string why = portProblem(rest); !why.empty()) return invalid(std::move(why));
  return std::pair{std::string(host), std::string(rest)};
}

Result<CancelWake> CancelWake::watch(const Context& ctx) {
  CancelWake wake;
  wake.fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.fd_.valid()) return fail("eventfd: " + errnoText(errno));
  wake.registration_ = ctx.onCancel([fd = wake.fd_.get()] {
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  return wake;
}

std::string Endpoint::text() const { return formatAddr(reinterpret_cast<const sockaddr*>(&addr)); }

Result<std::vector<Endpoint>> resolveEndpoints(const Context& ctx, std::span<const std::string> addrs) {
  std::vector<Endpoint> endpoints;
  for (const std::string& addr : addrs) {
    HAM_ASSIGN_OR_RETURN(auto hostPort, splitHostPort(addr), "dial tcp");
    auto& [host, port] = hostPort;
    if (host.empty()) host = "localhost";
    if (const auto err = ctx.err()) return fail(wrap(*err, "dial tcp " + addr));
    HAM_ASSIGN_OR_RETURN(const auto found, resolve(ctx, host, port));
    for (const addrinfo* ai = found.get(); ai != nullptr; ai = ai->ai_next) {
      Endpoint to{.len = ai->ai_addrlen, .protocol = ai->ai_protocol};
      std::memcpy(&to.addr, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof to.addr));
      endpoints.push_back(to);
    }
  }
  return endpoints;
}

Result<TcpConn> TcpConn::dial(const Context& ctx, std::string_view addr, Clock::duration attemptLimit) {
  const std::string one(addr);
  return dialFirst(ctx, std::span(&one, 1), attemptLimit);
}

Result<TcpConn> TcpConn::dialFirst(const Context& ctx, std::span<const std::string> addrs,
                                   Clock::duration attemptLimit) {
  HAM_ASSIGN_OR_RETURN(const auto endpoints, resolveEndpoints(ctx, addrs));
  std::optional<Error> first;
  for (const Endpoint& to : endpoints) {
    auto conn = dial(ctx, to, addSaturating(Clock::now(), attemptLimit));
    if (conn) return conn;
    // The context ends the whole dial, and the dial says so rather than
    // report an earlier address's failure.
    if (const auto err = ctx.err()) return fail(wrap(*err, "dial tcp " + to.text()));
    if (!first) first = std::move(conn).error();
  }
  if (!first) {
    return fail((addrs.size() == 1 ? "dial tcp " + addrs.front() : std::string("dial tcp")) +
                ": no addresses");
  }
  return fail(*first);
}

Result<TcpConn> TcpConn::dial(const Context& ctx, const Endpoint& to, Clock::time_point giveUp) {
  HAM_ASSIGN_OR_RETURN(const auto wake, CancelWake::watch(ctx), "dial tcp " + to.text());
  HAM_ASSIGN_OR_RETURN(const int fd, connectOne(ctx, to, wake.fd(), giveUp));
  UniqueFd sock(fd);
  // Small packets that wait for an answer should leave at once.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Connected, the socket blocks in reads, each bounded by the time left to
  // its deadline (SO_RCVTIMEO): one call that sleeps until the answer costs
  // less than a wait in poll() and a read after it. Writes and TLS's reads
  // keep asking not to block (MSG_DONTWAIT).
  if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    const int err = errno;
    return fail("dial tcp " + to.text() + ": fcntl: " + errnoText(err));
  }
  return TcpConn(sock.release());
}

Result<TcpConn> TcpConn::adopt(UniqueFd fd) {
  if (const int flags = ::fcntl(fd.get(), F_GETFL);
      flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return fail("adopt socket: fcntl: " + errnoText(errno));
  }
  return TcpConn(fd.release());
}

TcpConn::TcpConn(int fd) : fd_(fd), local_(sockName(fd, false)), remote_(sockName(fd, true)) {}

Error TcpConn::opError(std::string_view op, std::string_view why, ErrorKind kind) const {
  return Error(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + std::string(why), kind);
}

Error TcpConn::sysError(std::string_view op, int err) const {
  return opError(op, errnoText(err), err == ECONNRESET ? ErrorKind::kConnectionReset : ErrorKind::kGeneric);
}

Status TcpConn::waitReady(short events, std::optional<Clock::time_point> deadline,
                          std::string_view op) const {
  for (;;) {
    if (passed(deadline)) return fail(opError(op, "i/o timeout", ErrorKind::kTimeout));
    pollfd pfd{fd_.get(), events, 0};
    const int n = ::poll(&pfd, 1, pollTimeout(deadline));
    if (n < 0 && errno != EINTR) return fail(sysError(op, errno));
    // Readiness includes errors and hang-ups: the next call reports them.
    if (n > 0) return {};
  }
}

Status TcpConn::usable(std::string_view op, std::optional<Clock::time_point> deadline) const {
  if (!fd_.valid()) return fail(opError(op, "use of closed network connection"));
  if (passed(deadline)) return fail(opError(op, "i/o timeout", ErrorKind::kTimeout));
  return {};
}

Status TcpConn::retry(short events, std::optional<Clock::time_point> deadline, std::string_view op) const {
  if (errno == EINTR) return {};
  if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sysError(op, errno));
  return waitReady(events, deadline, op);
}

Status TcpConn::write(std::span<const std::uint8_t> data) {
  HAM_RETURN_IF_ERROR(usable("write", writeDeadline_));
  for (std::size_t sent = 0; sent < data.size();) {
    const ssize_t n = ::send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      HAM_RETURN_IF_ERROR(retry(POLLOUT, writeDeadline_, "write"));
    } else {
      sent += static_cast<std::size_t>(n);
    }
  }
  return {};
}

Status TcpConn::armReadTimeout() {
  std::optional<std::chrono::microseconds> limit;
  if (readDeadline_) {
    const auto left = *readDeadline_ - Clock::now();
    if (left <= Clock::duration::zero()) return fail(opError("read", "i/o timeout", ErrorKind::kTimeout));
    // A deadline a fixed time after each request leaves the limit of the
    // last one in place: the time left differs by microseconds.
    if (readLimit_ && *readLimit_ <= left + kReadLimitSlack && *readLimit_ >= left - kReadLimitSlack) {
      return {};
    }
    limit = std::chrono::ceil<std::chrono::microseconds>(left);
  } else if (!readLimit_) {
    return {};  // already without a limit
  }
  timeval tv{};  // zero: no limit
  if (limit) {
    tv.tv_sec = static_cast<time_t>(limit->count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(limit->count() % 1'000'000);
  }
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
    return fail(sysError("read", errno));
  }
  readLimit_ = limit;
  return {};
}

std::size_t TcpConn::takeBuffered(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), inEnd_ - inStart_);
  std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(inStart_), n, out.begin());
  inStart_ += n;
  if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
  return n;
}

Status TcpConn::readFull(std::span<std::uint8_t> out) {
  HAM_RETURN_IF_ERROR(usable("read", readDeadline_));
  std::size_t got = takeBuffered(out);
  while (got < out.size()) {
    HAM_RETURN_IF_ERROR(armReadTimeout());
    // A small read takes what follows it too, so that a packet read piece
    // by piece (its first byte, its length, its body) costs one call.
    const std::size_t wanted = out.size() - got;
    const bool small = wanted < in_.size();
    std::uint8_t* into = small ? in_.data() : out.data() + got;
    const ssize_t n = ::recv(fd_.get(), into, small ? in_.size() : wanted, 0);
    if (n < 0) {
      // The limit ran out (the deadline, checked on the next turn) or a
      // signal came: the read is made again with the time left.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return fail(sysError("read", errno));
      }
    } else if (n == 0) {
      if (got == 0) return fail("EOF", ErrorKind::kEof);
      return fail("unexpected EOF", ErrorKind::kUnexpectedEof);
    } else if (small) {
      inEnd_ = static_cast<std::size_t>(n);
      got += takeBuffered(out.subspan(got));
    } else {
      got += static_cast<std::size_t>(n);
    }
  }
  return {};
}

Result<std::size_t> TcpConn::readAvailable(std::span<std::uint8_t> out) {
  if (!fd_.valid()) return fail(opError("read", "use of closed network connection"));
  if (out.empty()) return 0;
  if (const std::size_t n = takeBuffered(out); n > 0) return n;
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), out.data(), out.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return fail("EOF", ErrorKind::kEof);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return fail(sysError("read", errno));
  }
}

Status TcpConn::setDeadline(std::optional<Clock::time_point> deadline) {
  if (!fd_.valid()) return fail(opError("set deadline", "use of closed network connection"));
  readDeadline_ = deadline;
  writeDeadline_ = deadline;
  return {};
}

Status TcpConn::setWriteDeadline(std::optional<Clock::time_point> deadline) {
  if (!fd_.valid()) return fail(opError("set deadline", "use of closed network connection"));
  writeDeadline_ = deadline;
  return {};
}

Status TcpConn::close() {
  if (!fd_.valid()) return fail(opError("close", "use of closed network connection"));
  if (const int err = fd_.close(); err != 0 && err != EINTR) return fail(opError("close", errnoText(err)));
  return {};
}

}  // namespace base
