// The consumer the sidecar's promise is made to: an MQTT subscriber of its own
// (libmosquitto) with a persistent session under a fixed client id, so that
// the broker keeps what arrives for it while it is away, subscribed with QoS 1
// to one camera's detections and reconnecting by itself after the broker
// restarts. It records the row id of every delivery in order of arrival.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace soak {

struct Delivery {
  std::int64_t id = 0;
  std::chrono::steady_clock::time_point at;
};

class DeliveryLog {
 public:
  // Connects to the broker on `port` and returns once the subscription to
  // `topic` is confirmed. Events are expected to carry the delivery id
  // "<camera>:detection:<row id>". Throws when the broker does not confirm
  // within a few seconds.
  DeliveryLog(int port, std::string topic, std::string camera);
  DeliveryLog(const DeliveryLog&) = delete;
  DeliveryLog& operator=(const DeliveryLog&) = delete;
  ~DeliveryLog();

  std::vector<Delivery> deliveries() const;
  // How many distinct ids have arrived.
  std::int64_t distinct() const;
  // Messages that were not an event of the camera, or not QoS 1.
  std::vector<std::string> strays() const;
  // Reconnects, and those after which the broker had no session for us (it
  // lost the subscription and what was queued for it).
  int reconnects() const;
  int sessionsLost() const;

 private:
  static void onConnect(mosquitto*, void* self, int rc, int flags);
  static void onSubscribe(mosquitto*, void* self, int, int, const int*);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* msg);

  const std::string topic_;
  const std::string idPrefix_;
  mosquitto* handle_ = nullptr;

  mutable std::mutex mu_;
  std::vector<Delivery> deliveries_;
  std::vector<bool> seen_;
  std::int64_t distinct_ = 0;
  std::vector<std::string> strays_;
  int connects_ = 0;
  int sessionsLost_ = 0;
  bool subscribed_ = false;
};

}  // namespace soak
