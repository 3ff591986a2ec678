/*
 * Runs a scripted MQTT peer for tests: one thread accepts loopback connections, and each
 * connection gets a thread that runs the script on a BrokerPeer. Reads wait in 20 ms slices so
 * that the stop flag is noticed, and every packet read whole is logged under mu_, where the test's
 * thread looks it up. Replies are plain byte vectors: answer() chooses one by packet type, and the
 * version 5 builders with variable parts leave the length to frame(). ScriptBroker owns the
 * descriptors and closes them only after the script threads have ended.
 */
#include "support/script_broker.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <stdexcept>

namespace support {
namespace {

// How long a peer waits for the client's next packet. Generous: a test may
// keep the client busy without traffic for seconds (a sanitizer build spends
// 5 s on 65,000 publishes that fail before they are sent), and a peer that
// gave up early would leave the next publish unanswered.
constexpr auto kIdleLimit = std::chrono::seconds(30);
// How long a test waits for packets that should already be on their way.
constexpr auto kReadLimit = std::chrono::seconds(5);
constexpr int kSliceMs = 20;  // how often a waiting thread looks at the stop flag

}  // namespace

// One deadline covers all n bytes, so a slow trickle does not extend it; readPacket gets a new one
// for each piece it asks for. After false, out may be partly filled.
bool BrokerPeer::readExactly(std::uint8_t* out, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + kIdleLimit;
  std::size_t got = 0;
  while (got < n) {
    if (owner_.stopping_ || std::chrono::steady_clock::now() >= until) return false;
    pollfd pfd{fd_, POLLIN, 0};
    // Zero means the slice ran out, a negative value that poll failed or was interrupted; either
    // way the loop looks at the stop flag and the deadline again.
    if (::poll(&pfd, 1, kSliceMs) <= 0) continue;
    const ssize_t r = ::recv(fd_, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<Bytes> BrokerPeer::readPacket() {
  Bytes packet(1);
  if (!readExactly(packet.data(), 1)) return std::nullopt;
  std::size_t length = 0;
  std::size_t shift = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint8_t b = 0;
    if (!readExactly(&b, 1)) return std::nullopt;
    packet.push_back(b);
    // Seven bits a byte, lowest group first: C8 01 gives 0x48 = 72, then 1 << 7 = 128, together
    // 200.
    length |= static_cast<std::size_t>(b & 0x7F) << shift;
    shift += 7;
    if ((b & 0x80) == 0) break;
  }
  const std::size_t head = packet.size();
  packet.resize(head + length);
  if (length > 0 && !readExactly(packet.data() + head, length)) return std::nullopt;
  // Logged before the script sees it, so a client that has its reply can count on the packet being
  // in received(). A packet cut short is not logged.
  owner_.record(packet);
  return packet;
}

void BrokerPeer::write(const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // departed client into an error; SIGPIPE would end the whole test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Shutdown keeps the descriptor number reserved until the broker closes it, and it wakes a thread
// blocked in send on this socket, which flooding() relies on.
void BrokerPeer::close() { ::shutdown(fd_, SHUT_RDWR); }

ScriptBroker::ScriptBroker(Script script) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one; getsockname then reads it back for addr().
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listenFd_, 16) < 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    throw std::runtime_error("script broker: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptBroker::~ScriptBroker() {
  stopping_ = true;
  // Once the acceptor has ended, fds_ and threads_ no longer grow, so the loops below see every
  // connection.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Wakes scripts blocked in recv or send, which the stop flag alone cannot reach.
    for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, because a script may still need it in record(). The descriptors are closed
  // afterwards, so no running script can hit a reused number.
  for (auto& t : threads_) t.join();
  for (const int fd : fds_) ::close(fd);
  ::close(listenFd_);
}

void ScriptBroker::acceptLoop() {
  while (!stopping_) {
    pollfd pfd{listenFd_, POLLIN, 0};
    if (::poll(&pfd, 1, kSliceMs) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The descriptor and its thread are added under one lock. The descriptor stays open after the
    // script returns, until the destructor.
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      BrokerPeer peer(fd, *this);
      script_(peer);
    });
  }
}

void ScriptBroker::record(const Bytes& packet) {
  std::lock_guard lock(mu_);
  received_.push_back(packet);
}

std::vector<Bytes> ScriptBroker::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool ScriptBroker::waitReceived(std::size_t n) const {
  const auto until = std::chrono::steady_clock::now() + kReadLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (received().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
  }
  return false;
}

Bytes connackAccepted() { return {0x20, 0x02, 0x00, 0x00}; }

Bytes puback(std::uint16_t id) {
  return {0x40, 0x02, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF)};
}

Bytes suback(std::uint16_t id, std::uint8_t code) {
  return {0x90, 0x03, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF), code};
}

Bytes pingresp() { return {0xD0, 0x00}; }

namespace {

// Where the body of `packet` begins: after its first byte and its remaining
// length.
std::size_t bodyAt(const Bytes& packet) {
  // For a length of 200 (C8 01), index 1 has its top bit set and index 2 does not, so the body
  // begins at 3.
  std::size_t at = 1;
  while (at < packet.size() && (packet[at] & 0x80) != 0) ++at;
  return at + 1;
}

std::uint16_t uint16At(const Bytes& packet, std::size_t at) {
  // at() throws std::out_of_range on a packet too short for the field.
  return static_cast<std::uint16_t>(packet.at(at) << 8 | packet.at(at + 1));
}

}  // namespace

std::optional<Bytes> answer(const Bytes& packet, MqttVersion version) {
  const std::size_t at = bodyAt(packet);
  switch (packet[0] >> 4) {
    case 3:  // PUBLISH with QoS 1: the identifier follows the topic
      // For 32 07 00 03 61 2F 62 00 07 the body begins at 2 and the topic is 3 bytes long, so the
      // identifier is at 2 + 2 + 3 = 7 and the reply is 40 02 00 07.
      return puback(uint16At(packet, at + 2 + uint16At(packet, at)));
    case 8:  // SUBSCRIBE: granted with QoS 0
      return version == MqttVersion::k5 ? suback5(uint16At(packet, at), 0x00)
                                        : suback(uint16At(packet, at), 0x00);
    case 12:  // PINGREQ
      return pingresp();
    default:
      return std::nullopt;
  }
}

void answerUntilClosed(BrokerPeer& peer, MqttVersion version) {
  while (auto packet = peer.readPacket()) {
    if (auto reply = answer(*packet, version)) peer.write(*reply);
  }
}

ScriptBroker::Script acceptWith(MqttVersion version, Bytes connack, std::vector<Bytes> toFirst) {
  // Connections share this one script, possibly on several threads at once; the captured values
  // are only read.
  return [version, connack = std::move(connack), toFirst = std::move(toFirst)](BrokerPeer& peer) {
    if (!peer.readPacket()) return;
    peer.write(connack);
    if (!toFirst.empty()) {
      if (!peer.readPacket()) return;
      for (const Bytes& reply : toFirst) peer.write(reply);
    }
    answerUntilClosed(peer, version);
  };
}

bool isPublishOn(const Bytes& packet, std::string_view topic) {
  const std::size_t at = bodyAt(packet) + 2;
  // The mask drops the DUP, QoS and RETAIN flags. The size test keeps the view below inside the
  // packet.
  if ((packet[0] & 0xF0) != 0x30 || packet.size() < at + topic.size()) return false;
  return std::string_view(reinterpret_cast<const char*>(packet.data()) + at, topic.size()) == topic;
}

ScriptBroker::Script flooding(Bytes unit, std::chrono::milliseconds pause) {
  return [unit = std::move(unit), pause](BrokerPeer& peer) {
    if (!peer.readPacket()) return;
    // Holds whole units only, so an answer written between batches never splits a packet: a unit
    // of 100 bytes is repeated 164 times, to 16,400 bytes.
    Bytes batch;
    while (batch.size() < 16 * 1024) batch.insert(batch.end(), unit.begin(), unit.end());
    std::mutex mu;
    std::deque<Bytes> answers;
    std::atomic<bool> done{false};
    std::thread writer([&] {
      peer.write(connackAccepted());
      while (!done) {
        std::deque<Bytes> due;
        {
          const std::lock_guard lock(mu);
          // Takes the waiting answers and releases the lock before writing, so a send blocked by a
          // slow client never holds up the reading loop.
          due.swap(answers);
        }
        for (const auto& a : due) peer.write(a);
        peer.write(batch);
        if (pause > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(pause);
      }
    });
    while (auto packet = peer.readPacket()) {
      if (auto reply = answer(*packet, MqttVersion::k311)) {
        const std::lock_guard lock(mu);
        answers.push_back(std::move(*reply));
      }
    }
    // Set before the close, so that a writer woken from a blocked send finds it and stops. The
    // join must come before the return, since the writer uses this frame's locals by reference.
    done = true;
    peer.close();
    writer.join();
  };
}

namespace {

// A variable byte integer: seven bits a byte, 0x80 on all but the last.
void putVarInt(Bytes& out, std::size_t n) {
  // Runs at least once, so 0 becomes the single byte 00. 300 gives 300 % 128 = 44 with the top bit
  // set, AC, then 02.
  do {
    auto b = static_cast<std::uint8_t>(n % 128);
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(b);
  } while (n > 0);
}

void putProperties(Bytes& out, const Bytes& properties) {
  // The length counts the properties alone, not its own bytes; an empty list is written as 00.
  putVarInt(out, properties.size());
  out.insert(out.end(), properties.begin(), properties.end());
}

}  // namespace

Bytes str(std::string_view s) {
  Bytes b;
  b.push_back(static_cast<std::uint8_t>(s.size() >> 8));
  b.push_back(static_cast<std::uint8_t>(s.size() & 0xFF));
  for (const char c : s) b.push_back(static_cast<std::uint8_t>(c));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes frame(std::uint8_t header, const Bytes& body) {
  Bytes out{header};
  putVarInt(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes byteProperty(std::uint8_t id, std::uint8_t value) { return {id, value}; }

Bytes twoByteProperty(std::uint8_t id, std::uint16_t value) {
  return {id, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

Bytes fourByteProperty(std::uint8_t id, std::uint32_t value) {
  return {id, static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

// The inner braces make a one-byte vector holding id. For 0x1F and "no" the result is 1F 00 02 6E
// 6F.
Bytes stringProperty(std::uint8_t id, const std::string& value) { return cat({{id}, str(value)}); }

Bytes userProperty(const std::string& key, const std::string& value) {
  return cat({{0x26}, str(key), str(value)});
}

Bytes connack5(std::uint8_t code, const Bytes& properties) {
  // The leading zero is the acknowledge flags byte. With the defaults the whole packet is 20 03 00
  // 00 00.
  Bytes body{0x00, code};
  putProperties(body, properties);
  return frame(0x20, body);
}

Bytes puback5(std::uint16_t id, std::uint8_t code, const std::optional<std::string>& reasonString) {
  Bytes body{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF)};
  if (code == 0x00 && !reasonString) return frame(0x40, body);
  body.push_back(code);
  // A Reason String needs the code before it, even code 0. Without one the property length is left
  // out too: identifier 7 with code 0x87 is 40 03 00 07 87.
  if (reasonString) putProperties(body, stringProperty(kReasonString, *reasonString));
  return frame(0x40, body);
}

Bytes suback5(std::uint16_t id, std::uint8_t code) {
  // The 0x00 before the code is the empty property list's length, which makes the remaining length
  // 4.
  return {0x90, 0x04, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF), 0x00, code};
}

Bytes disconnect5(std::uint8_t code, const Bytes& properties) {
  Bytes body{code};
  if (!properties.empty()) putProperties(body, properties);
  return frame(0xE0, body);
}

}  // namespace support
