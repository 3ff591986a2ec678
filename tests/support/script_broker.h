// A byte-level stand-in for an MQTT broker on a loopback port, for the answers
// a real broker never gives. Each accepted connection runs the test's script
// on a thread of its own; every wait on the socket is bounded, and the
// destructor shuts the sockets down and joins the threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

using Bytes = std::vector<std::uint8_t>;

// One accepted connection, seen from the broker's side.
class ScriptBroker;

class BrokerPeer {
 public:
  BrokerPeer(int fd, ScriptBroker& owner) : fd_(fd), owner_(owner) {}

  // The next whole control packet (fixed header, remaining length, body), or
  // nullopt when the client closed or nothing came within 30 s.
  std::optional<Bytes> readPacket();
  void write(const Bytes& bytes);
  // Closes the connection (a FIN; the client reads end of stream).
  void close();

 private:
  bool readExactly(std::uint8_t* out, std::size_t n);
  int fd_;
  ScriptBroker& owner_;
};

class ScriptBroker {
 public:
  using Script = std::function<void(BrokerPeer&)>;

  // Listens on 127.0.0.1 and runs `script` for every connection accepted.
  explicit ScriptBroker(Script script);
  ScriptBroker(const ScriptBroker&) = delete;
  ScriptBroker& operator=(const ScriptBroker&) = delete;
  ~ScriptBroker();

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Every packet that the scripts read, in the order read.
  std::vector<Bytes> received() const;
  // Waits up to 5 s until `n` packets have been read.
  bool waitReceived(std::size_t n) const;

 private:
  friend class BrokerPeer;
  void acceptLoop();
  void record(const Bytes& packet);

  Script script_;
  std::atomic<bool> stopping_{false};
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<Bytes> received_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The CONNACK that accepts a connection, the PUBACK for `id`, the SUBACK for
// `id` with its return code, and PINGRESP.
Bytes connackAccepted();
Bytes puback(std::uint16_t id);
Bytes suback(std::uint16_t id, std::uint8_t code);
Bytes pingresp();
// What a broker answers to `packet` from the client when all is well: PUBACK
// for a QoS 1 PUBLISH (its remaining length in one byte), SUBACK granting
// QoS 0 for SUBSCRIBE, PINGRESP for PINGREQ; nullopt for the rest.
std::optional<Bytes> answer(const Bytes& packet);

}  // namespace support
