#include "base/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// A listening loopback socket; accepted connections are handed to the test.
class Listener {
 public:
  explicit Listener(int family = AF_INET, int backlog = 16) : family_(family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
          ::listen(fd_, backlog) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() {
    for (const int fd : accepted_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string addr() const { return (family_ == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }
  int accept() {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) != 1) return -1;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    accepted_.push_back(fd);
    return fd;
  }

 private:
  int family_;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::vector<int> accepted_;
};

// A loopback listener that never answers: its accept queue is full, so the
// kernel drops further connection requests and a dial to it hangs.
class SilentListener {
 public:
  SilentListener() : listener_(AF_INET, 0) {
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(listener_.port()));
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(100ms);
  }
  ~SilentListener() {
    for (const int fd : fillers_) ::close(fd);
  }
  bool ok() const { return listener_.ok(); }
  std::string addr() const { return listener_.addr(); }

 private:
  Listener listener_;
  std::vector<int> fillers_;
};

// A loopback address nobody listens on: a listener's port, closed again,
// which a dial finds refused.
std::string refusedAddr() {
  Listener gone;
  return gone.addr();
}

// A dialled connection and the accepted socket at the other end.
class Connected : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener.ok());
    auto dialled = TcpConn::dial(Context::background(), listener.addr());
    ASSERT_TRUE(dialled) << dialled.error().message();
    conn.emplace(std::move(*dialled));
    peer = listener.accept();
    ASSERT_GE(peer, 0);
  }

  Listener listener;
  std::optional<TcpConn> conn;
  int peer = -1;
};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string_view addr;
    std::string host, port, error;
  };
  const Case cases[] = {
      {"127.0.0.1:1883", "127.0.0.1", "1883", ""},
      {"[::1]:1883", "::1", "1883", ""},
      {"broker.lan:8883", "broker.lan", "8883", ""},
      {":1883", "", "1883", ""},
      {"broker", "", "", "address broker: missing port in address"},
      {"broker:", "", "", "address broker:: missing port in address"},
      {"::1:1883", "", "", "address ::1:1883: too many colons in address"},
      {"[::1:1883", "", "", "address [::1:1883: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      // A port the resolver would wrap (modulo 65536) or leave to the kernel.
      {"127.0.0.1:65535", "127.0.0.1", "65535", ""},
      {"127.0.0.1:1", "127.0.0.1", "1", ""},
      {"broker.lan:mqtt", "broker.lan", "mqtt", ""},
      {"127.0.0.1:99999", "", "", "address 127.0.0.1:99999: port must be from 1 to 65535, not 99999"},
      {"[::1]:0", "", "", "address [::1]:0: port must be from 1 to 65535, not 0"},
      {"127.0.0.1:-1", "", "",
       "address 127.0.0.1:-1: port must be a number from 1 to 65535 or a service name, not -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto got = splitHostPort(c.addr);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->first, c.host);
      EXPECT_EQ(got->second, c.port);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // The reason alone, for callers that name the address themselves.
      ASSERT_NE(got.error().cause(), nullptr);
      EXPECT_EQ("address " + std::string(c.addr) + ": " + got.error().cause()->message(), c.error);
    }
  }

  // The dialler splits every address so, those given as a broker's nodes too.
  const std::string nodes[] = {"127.0.0.1:1883", "127.0.0.1:99999"};
  const auto resolved = resolveEndpoints(Context::background(), nodes);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(),
            "dial tcp: address 127.0.0.1:99999: port must be from 1 to 65535, not 99999");
}

TEST(TcpConn, DialsIPv4IPv6AndHostNames) {
  Listener v4;
  ASSERT_TRUE(v4.ok());
  for (const std::string& addr : {v4.addr(), "localhost:" + std::to_string(v4.port())}) {
    SCOPED_TRACE(addr);
    auto conn = TcpConn::dial(Context::background(), addr);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(conn->remoteAddr(), v4.addr());
  }

  Listener v6(AF_INET6);
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto conn = TcpConn::dial(Context::background(), v6.addr());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->remoteAddr(), v6.addr());
}

TEST(TcpConn, DialFailuresReadLikeTransportErrors) {
  const std::string gone = refusedAddr();
  const auto refused = TcpConn::dial(Context::background(), gone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp " + gone + ": connect: connection refused");

  const auto unknown = TcpConn::dial(Context::background(), "no-such-host.invalid:1883");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("dial tcp: lookup no-such-host.invalid: "))
      << unknown.error().message();

  const auto ctx = Context::background().withCancel();
  ctx.cancel();
  const auto cancelled = TcpConn::dial(ctx, "127.0.0.1:1");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::kCanceled));
}

TEST(TcpConn, DialToAPeerThatNeverAnswersEndsOnCancellationAndDeadline) {
  SilentListener silent;
  ASSERT_TRUE(silent.ok());

  const auto ctx = Context::background().withCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  const auto cancelled = TcpConn::dial(ctx, silent.addr());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::kCanceled)) << cancelled.error().message();
  EXPECT_EQ(cancelled.error().message(), "dial tcp " + silent.addr() + ": context canceled");
  EXPECT_LT(Clock::now() - start, 3s);

  start = Clock::now();
  const auto expired = TcpConn::dial(Context::background().withTimeout(200ms), silent.addr());
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().is(ErrorKind::kDeadlineExceeded)) << expired.error().message();
  EXPECT_LT(Clock::now() - start, 3s);
}

// A silent address costs its attempt limit and no more: the next one is
// tried while the context still has plenty of time left, far sooner than the
// kernel would give up on the first.
TEST(TcpConn, DialMovesOnFromASilentAddressAfterItsLimit) {
  SilentListener silent;
  Listener live;
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(live.ok());
  const auto ctx = Context::background().withTimeout(20s);

  const auto start = Clock::now();
  const std::vector<std::string> addrs = {silent.addr(), live.addr()};
  auto conn = TcpConn::dialFirst(ctx, addrs, 1s);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->remoteAddr(), live.addr());
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_LT(Clock::now() - start, 5s);
}

// When no address answers, the dial fails with the first address's error:
// for a silent one, an i/o timeout, not the context's deadline.
TEST(TcpConn, DialToSilentAddressesFailsWithATimeout) {
  SilentListener silent;
  ASSERT_TRUE(silent.ok());
  const std::string refused = refusedAddr();
  const std::vector<std::string> cases[] = {{silent.addr()}, {silent.addr(), refused}};
  for (const auto& addrs : cases) {
    SCOPED_TRACE(addrs.size());
    const auto start = Clock::now();
    const auto failed = TcpConn::dialFirst(Context::background().withTimeout(20s), addrs, 500ms);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "dial tcp " + silent.addr() + ": i/o timeout");
    EXPECT_EQ(failed.error().kind(), ErrorKind::kTimeout);
    EXPECT_GE(Clock::now() - start, 500ms);
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

// Cancellation or the deadline during the second silent address ends the
// dial there and says why: the first address's timeout is not the story, and
// the third address, which would answer, is never tried.
TEST(TcpConn, TheContextEndsADialAcrossAddresses) {
  SilentListener silent;
  Listener live;
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(live.ok());
  const std::vector<std::string> addrs = {silent.addr(), silent.addr(), live.addr()};
  const std::string expected = "dial tcp " + silent.addr() + ": ";

  {
    const auto ctx = Context::background().withCancel();
    std::jthread canceller([&] {
      std::this_thread::sleep_for(1500ms);
      ctx.cancel();
    });
    const auto cancelled = TcpConn::dialFirst(ctx, addrs, 1s);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), expected + "context canceled");
    EXPECT_TRUE(cancelled.error().is(ErrorKind::kCanceled));
  }
  const auto expired = TcpConn::dialFirst(Context::background().withTimeout(1500ms), addrs, 1s);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), expected + "context deadline exceeded");
  EXPECT_TRUE(expired.error().is(ErrorKind::kDeadlineExceeded));
}

TEST_F(Connected, ReadFullReportsEndOfStreamByHowMuchWasRead) {
  ASSERT_EQ(::send(peer, "abcdef", 6, 0), 6);

  std::vector<std::uint8_t> four(4);
  ASSERT_TRUE(conn->readFull(four));
  EXPECT_EQ(four, bytes("abcd"));
  ::shutdown(peer, SHUT_WR);
  const auto partial = conn->readFull(four);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "unexpected EOF");
  EXPECT_TRUE(partial.error().is(ErrorKind::kUnexpectedEof));
  const auto none = conn->readFull(four);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "EOF");
  EXPECT_TRUE(none.error().is(ErrorKind::kEof));
}

TEST_F(Connected, Deadlines) {
  const std::string ends = conn->localAddr() + "->" + conn->remoteAddr();
  std::vector<std::uint8_t> one(1);

  // A read waits until the deadline and no longer.
  ASSERT_TRUE(conn->setDeadline(Clock::now() + 100ms));
  const auto start = Clock::now();
  const auto late = conn->readFull(one);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "read tcp " + ends + ": i/o timeout");
  EXPECT_TRUE(late.error().is(ErrorKind::kTimeout));
  EXPECT_GE(Clock::now() - start, 100ms);

  // A passed deadline fails a write before anything is sent.
  ASSERT_TRUE(conn->setDeadline(Clock::now() - 1s));
  const auto unsent = conn->write(bytes("x"));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error().message(), "write tcp " + ends + ": i/o timeout");

  // A write deadline leaves reads alone; clearing removes both.
  ASSERT_TRUE(conn->setDeadline(std::nullopt));
  ASSERT_TRUE(conn->setWriteDeadline(Clock::now() - 1s));
  EXPECT_FALSE(conn->write(bytes("x")));
  ASSERT_EQ(::send(peer, "y", 1, 0), 1);
  EXPECT_TRUE(conn->readFull(one));
  ASSERT_TRUE(conn->setDeadline(std::nullopt));
  EXPECT_TRUE(conn->write(bytes("z")));
  char got = 0;
  EXPECT_EQ(::recv(peer, &got, 1, 0), 1);
  EXPECT_EQ(got, 'z');
}

// A read's time limit stays in place while it fits the time left, so it must
// still follow each new deadline: a read that gets nothing fails within
// kReadLimitSlack (and a scheduler's delay) of its own deadline, never at the
// end of a longer limit an earlier read set, and never before its deadline
// because of a shorter one.
TEST_F(Connected, EachReadEndsAtItsOwnDeadline) {
  std::vector<std::uint8_t> one(1);
  // Far beyond the slack: a read that ends later than this kept a stale limit.
  constexpr auto kLate = 400ms;
  const auto readOne = [&] { return conn->readFull(one); };
  const auto sendLater = [&](Clock::duration after) {
    return std::jthread([this, after] {
      std::this_thread::sleep_for(after);
      (void)::send(peer, "x", 1, 0);
    });
  };

  // A long limit first (the byte is there at once), then a short deadline.
  ASSERT_EQ(::send(peer, "a", 1, 0), 1);
  ASSERT_TRUE(conn->setDeadline(Clock::now() + 30s));
  ASSERT_TRUE(readOne());
  ASSERT_TRUE(conn->setDeadline(Clock::now() + 200ms));
  auto start = Clock::now();
  auto failed = readOne();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrorKind::kTimeout)) << failed.error().message();
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_LT(Clock::now() - start, 200ms + kLate);

  // One deadline over two reads: the second has less time left than the
  // limit the first set.
  ASSERT_EQ(::send(peer, "b", 1, 0), 1);
  const auto deadline = Clock::now() + 1s;
  ASSERT_TRUE(conn->setDeadline(deadline));
  ASSERT_TRUE(readOne());
  std::this_thread::sleep_until(deadline - 200ms);
  failed = readOne();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrorKind::kTimeout)) << failed.error().message();
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_LT(Clock::now(), deadline + kLate);

  // After short limits, a longer deadline and no deadline at all both wait
  // for a byte that comes later than the short limits would have.
  ASSERT_TRUE(conn->setDeadline(Clock::now() + 50ms));
  ASSERT_FALSE(readOne());
  ASSERT_TRUE(conn->setDeadline(Clock::now() + 5s));
  {
    const auto sender = sendLater(300ms);
    EXPECT_TRUE(readOne());
  }
  ASSERT_TRUE(conn->setDeadline(Clock::now() + 50ms));
  ASSERT_FALSE(readOne());
  ASSERT_TRUE(conn->setDeadline(std::nullopt));
  {
    const auto sender = sendLater(300ms);
    EXPECT_TRUE(readOne());
  }
}

TEST_F(Connected, AWriteLargerThanTheSocketBuffersArrivesWhole) {
  std::vector<std::uint8_t> data(8 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);

  std::vector<std::uint8_t> received;
  std::jthread reader([&] {
    std::vector<std::uint8_t> chunk(64 << 10);
    while (received.size() < data.size()) {
      const ssize_t n = ::recv(peer, chunk.data(), chunk.size(), 0);
      if (n <= 0) return;
      received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
  });
  ASSERT_TRUE(conn->setDeadline(Clock::now() + 30s));
  ASSERT_TRUE(conn->write(data));
  reader.join();
  EXPECT_TRUE(received == data);
}

TEST(TcpConn, CloseTwiceAndUseAfterClose) {
  Listener l;
  auto conn = TcpConn::dial(Context::background(), l.addr());
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->close());
  const auto again = conn->close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().ends_with("use of closed network connection"));
  EXPECT_FALSE(conn->write(bytes("x")));
}

}  // namespace
}  // namespace base
