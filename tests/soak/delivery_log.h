// The soak's own MQTT clients, on libmosquitto and the broker's plain
// listener.
//
// DeliveryLog is the consumer the sidecar's promise is made to, one per
// camera: a subscriber with a persistent session under a client id fixed for
// its camera, so that the broker keeps what arrives for it while it is away,
// subscribed with QoS 1 to that camera's detections and reconnecting by
// itself after the broker restarts. It records the row id of every delivery
// in order of arrival.
//
// HomeAssistant plays Home Assistant towards the sidecars: it publishes on
// Home Assistant's status topic (its birth, a live "online", and messages
// that must bring nothing) and watches the cameras' discovery records and
// status topics.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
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
  DeliveryLog(int port, std::string topic, const std::string& camera);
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

// Home Assistant's side: a client with a clean session that subscribes with
// QoS 1 to the filters it is given (the cameras' discovery records and
// status topics) at every connect (so after a broker restart it is sent their
// retained messages again, flagged as retained), reconnects by itself, and
// records every message with its time of arrival and every loss of its
// connection.
// The topics of one camera that Home Assistant watches.
struct CameraTopics {
  std::string discovery;
  std::string status;
};

class HomeAssistant {
 public:
  // What can be published on Home Assistant's status topic.
  enum class Says { online, offline, retainedOnline, retainedOffline };
  struct Said {
    Says says = Says::online;
    std::chrono::steady_clock::time_point at;
    bool sent = false;  // false: not connected at the time, nothing went out
  };
  struct Seen {
    std::string topic;
    std::string payload;
    bool retain = false;
    std::chrono::steady_clock::time_point at;
  };

  // Connects to the broker on `port` and returns once the subscriptions to
  // `filters` are confirmed; throws when the broker does not confirm within
  // a few seconds.
  HomeAssistant(int port, std::string haStatusTopic, std::vector<std::string> filters);
  HomeAssistant(const HomeAssistant&) = delete;
  HomeAssistant& operator=(const HomeAssistant&) = delete;
  ~HomeAssistant();

  // Publishes `says` with QoS 0, as Home Assistant publishes its birth, and
  // records it.
  Said say(Says says);

  std::vector<Said> said() const;
  std::vector<Seen> seen() const;
  // True when `statusTopic` has said "online" (seen live, with nothing else
  // on it and no loss of our connection since) for at least `d`.
  bool sessionUpFor(const std::string& statusTopic, std::chrono::milliseconds d) const;
  // True when the camera's record and then its "online" arrived live after
  // `at`.
  bool answeredSince(const CameraTopics& camera, std::chrono::steady_clock::time_point at) const;
  // When the connection was lost, other than by our own disconnect.
  std::vector<std::chrono::steady_clock::time_point> disconnects() const;

 private:
  static void onConnect(mosquitto*, void* self, int rc, int flags);
  static void onDisconnect(mosquitto*, void* self, int rc);
  static void onSubscribe(mosquitto*, void* self, int, int, const int*);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* msg);

  const std::string haStatusTopic_;
  const std::vector<std::string> filters_;
  mosquitto* handle_ = nullptr;

  mutable std::mutex mu_;
  std::vector<Said> said_;
  std::vector<Seen> seen_;
  std::vector<std::chrono::steady_clock::time_point> disconnects_;
  // Each topic whose last live message was "online", since when.
  std::map<std::string, std::chrono::steady_clock::time_point> upSince_;
  std::size_t subacks_ = 0;
};

}  // namespace soak
