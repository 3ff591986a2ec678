// A byte-level stand-in for an MQTT broker on a loopback port, for the answers
// a real broker never gives. Each accepted connection runs the test's script
// on a thread of its own; every wait on the socket is bounded, and the
// destructor shuts the sockets down and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/emulation.h"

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

// The MQTT version a script answers in.
enum class MqttVersion : std::uint8_t { k311, k5 };

// The CONNACK that accepts a connection, the PUBACK for `id`, the SUBACK for
// `id` with its return code, and PINGRESP.
Bytes connackAccepted();
Bytes puback(std::uint16_t id);
Bytes suback(std::uint16_t id, std::uint8_t code);
Bytes pingresp();
// What a broker speaking `version` answers to `packet` from the client when
// all is well: PUBACK for a QoS 1 PUBLISH (40 02 and the identifier, in 5 the
// short form of the same bytes), SUBACK granting QoS 0 for SUBSCRIBE (in 5
// with an empty property list), PINGRESP for PINGREQ; nullopt for the rest.
// A remaining length of any size.
std::optional<Bytes> answer(const Bytes& packet, MqttVersion version);
// Reads every packet until the client goes, answering each as answer() does.
void answerUntilClosed(BrokerPeer& peer, MqttVersion version);
// A broker speaking `version` that answers the CONNECT with `connack`, the
// client's next packet with `toFirst` when that is given (each written on its
// own, in turn), and every other packet as answerUntilClosed does.
ScriptBroker::Script acceptWith(MqttVersion version, Bytes connack, std::vector<Bytes> toFirst = {});
// Whether `packet` is a 3.1.1 PUBLISH on `topic`.
bool isPublishOn(const Bytes& packet, std::string_view topic);

// A sanitizer's build, or an emulated one, reads many times slower than a
// native one, and a flood at full speed would measure the instrumentation:
// there a flood comes in 16 KiB writes this far apart, still thousands of
// messages a second, far beyond a broker's ordinary traffic.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
inline constexpr std::chrono::milliseconds kFloodPause{kSanitized || kEmulated ? 20 : 0};

// A broker that answers as a 3.1.1 broker does and, from its CONNACK on,
// sends `unit` over and over, in 16 KiB writes `pause` apart, until the
// client goes. One thread writes, so that an answer goes out whole between
// two batches of the flood and never waits behind them for a lock.
ScriptBroker::Script flooding(Bytes unit, std::chrono::milliseconds pause = kFloodPause);

// The string as a client must encode it (a 16-bit length, then the bytes),
// built without the client's code; and parts put one after another.
Bytes str(std::string_view s);
Bytes cat(std::initializer_list<Bytes> parts);

// --- MQTT 5.
//
// Properties as a broker writes them, each its identifier and its value; a
// packet below takes them concatenated, and writes their length before them.
Bytes byteProperty(std::uint8_t id, std::uint8_t value);
Bytes twoByteProperty(std::uint8_t id, std::uint16_t value);
Bytes fourByteProperty(std::uint8_t id, std::uint32_t value);
Bytes stringProperty(std::uint8_t id, const std::string& value);
Bytes userProperty(const std::string& key, const std::string& value);
// The property identifiers the tests write.
inline constexpr std::uint8_t kServerKeepAlive = 0x13;
inline constexpr std::uint8_t kServerReference = 0x1C;
inline constexpr std::uint8_t kReasonString = 0x1F;
inline constexpr std::uint8_t kTopicAlias = 0x23;
inline constexpr std::uint8_t kMaximumQos = 0x24;
inline constexpr std::uint8_t kRetainAvailable = 0x25;
inline constexpr std::uint8_t kMaximumPacketSize = 0x27;

// A packet of `header` and `body`, the remaining length between them.
Bytes frame(std::uint8_t header, const Bytes& body);
// A version 5 CONNACK with `code` and `properties` (no session present).
Bytes connack5(std::uint8_t code = 0x00, const Bytes& properties = {});
// A version 5 PUBACK for `id` with a reason code and, when given, a Reason
// String; code 0 without one is the short form, 40 02 and the identifier.
Bytes puback5(std::uint16_t id, std::uint8_t code = 0x00,
              const std::optional<std::string>& reasonString = {});
// A version 5 SUBACK for `id`, no properties, one reason code.
Bytes suback5(std::uint16_t id, std::uint8_t code);
// A version 5 DISCONNECT with `code` and `properties`; with neither, the
// reason code alone (E0 01 code).
Bytes disconnect5(std::uint8_t code, const Bytes& properties = {});

}  // namespace support
