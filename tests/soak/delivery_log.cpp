/*
 * Implements two MQTT clients that record what a broker sends them, for the soak test to question
 * later. libmosquitto runs each client's callbacks on a network thread started in the constructor;
 * they append to members guarded by mu_, and the accessors return copies taken under the same
 * lock. Both constructors block until their subscriptions are confirmed, so a constructed object
 * is already listening. DeliveryLog sorts messages into deliveries and strays, while HomeAssistant
 * also publishes and tracks which topics are currently "online".
 */
#include "soak/delivery_log.h"

#include <mosquitto.h>

#include <charconv>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

namespace soak {
namespace {

// A broker ties a session to the client id, so the id has to be the same on every connect for the
// kept session to be found again.
constexpr const char* kClientIdPrefix = "ham-soak-consumer-";
constexpr const char* kHomeAssistantId = "ham-soak-home-assistant";
// Ids above this are not the feed's: recorded as strays, not as deliveries.
constexpr std::int64_t kMaxId = 10'000'000;

// The text of the string value of `key` in `payload`, or empty.
std::string_view stringField(std::string_view payload, std::string_view key) {
  // Matches compact JSON only: for key delivery_id it looks for "delivery_id":" without a space
  // after the colon. The value runs to the next quote, and escapes are not interpreted.
  const std::string quoted = "\"" + std::string(key) + "\":\"";
  const auto at = payload.find(quoted);
  if (at == std::string_view::npos) return {};
  const auto start = at + quoted.size();
  const auto end = payload.find('"', start);
  if (end == std::string_view::npos) return {};
  return payload.substr(start, end - start);
}

// Returns 0 for whatever is not entirely a decimal number of at least 1: "42" gives 42, while
// "42x", "-3", "" and a number too large for 64 bits give 0. Callers can thus use 0 as "no id".
std::int64_t positive(std::string_view digits) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 1) return 0;
  return n;
}

// Disconnects, stops the network thread and frees the handle. A loop waiting
// out its reconnect delay only notices the disconnect afterwards; forcing the
// stop keeps teardown short.
void stopClient(mosquitto* handle) {
  mosquitto_disconnect(handle);
  mosquitto_loop_stop(handle, true);
  mosquitto_destroy(handle);
}

// Waits up to 5 s for `done`, asked under `mu`; on timeout stops the client
// and throws `failure`.
void awaitOrStop(std::mutex& mu, const std::function<bool()>& done, mosquitto* handle, const char* failure) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      // Held only for the check, since the callbacks that make `done` true need the same mutex.
      const std::lock_guard lock(mu);
      if (done()) return;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Needed before the throw: the callers are constructors, and a constructor that throws does not
  // get its destructor run.
  stopClient(handle);
  throw std::runtime_error(failure);
}

}  // namespace

DeliveryLog::DeliveryLog(int port, std::string topic, const std::string& camera)
    : topic_(std::move(topic)), idPrefix_(camera + ":detection:") {
  mosquitto_lib_init();
  // A persistent session: what the broker takes while we are away is kept
  // for us, across its own restarts when it persists.
  handle_ = mosquitto_new((kClientIdPrefix + camera).c_str(), false, this);
  if (handle_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  // Callbacks are in place before the network thread starts, so the first connect and its
  // confirmation cannot slip by unrecorded.
  mosquitto_connect_with_flags_callback_set(handle_, &DeliveryLog::onConnect);
  mosquitto_subscribe_callback_set(handle_, &DeliveryLog::onSubscribe);
  mosquitto_message_callback_set(handle_, &DeliveryLog::onMessage);
  // Back soon after a broker restart, so that the queue kept for us is short.
  mosquitto_reconnect_delay_set(handle_, 1, 1, false);
  // The subscription is made once; the session keeps it, and a reconnect
  // that finds no session is counted rather than papered over.
  if (mosquitto_connect(handle_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_subscribe(handle_, nullptr, topic_.c_str(), 1) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(handle_) != MOSQ_ERR_SUCCESS) {
    // No thread has to be stopped here, because starting the loop is the last condition tried and
    // it did not succeed.
    mosquitto_destroy(handle_);
    throw std::runtime_error("soak consumer cannot connect");
  }
  awaitOrStop(mu_, [this] { return subscribed_; }, handle_, "soak consumer: subscription not confirmed");
}

DeliveryLog::~DeliveryLog() { stopClient(handle_); }

std::vector<Delivery> DeliveryLog::deliveries() const {
  const std::lock_guard lock(mu_);
  return deliveries_;
}

std::int64_t DeliveryLog::distinct() const {
  const std::lock_guard lock(mu_);
  return distinct_;
}

std::vector<std::string> DeliveryLog::strays() const {
  const std::lock_guard lock(mu_);
  return strays_;
}

int DeliveryLog::reconnects() const {
  const std::lock_guard lock(mu_);
  // The first accepted connect is not a reconnect: three connects make two reconnects, and none
  // makes 0 rather than -1.
  return connects_ > 0 ? connects_ - 1 : 0;
}

int DeliveryLog::sessionsLost() const {
  const std::lock_guard lock(mu_);
  return sessionsLost_;
}

// Refused connects are not counted. The first accepted one is exempt from the session check, as a
// broker seeing this id for the first time has no session to resume.
void DeliveryLog::onConnect(mosquitto*, void* self, int rc, int flags) {
  auto* log = static_cast<DeliveryLog*>(self);
  if (rc != 0) return;
  const std::lock_guard lock(log->mu_);
  // Bit 0 of the CONNACK flags: the broker still held our session.
  if (log->connects_++ > 0 && (flags & 1) == 0) ++log->sessionsLost_;
}

void DeliveryLog::onSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* log = static_cast<DeliveryLog*>(self);
  const std::lock_guard lock(log->mu_);
  log->subscribed_ = true;
}

void DeliveryLog::onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* log = static_cast<DeliveryLog*>(self);
  // Taken before parsing and locking, so that waiting for mu_ does not shift the arrival time.
  const auto at = std::chrono::steady_clock::now();
  // A view into the library's message, which is freed after the callback returns; whatever is kept
  // must be copied.
  const std::string_view payload(static_cast<const char*>(msg->payload),
                                 static_cast<std::size_t>(msg->payloadlen));
  const std::string_view deliveryId = stringField(payload, "delivery_id");
  std::int64_t id = 0;
  // For camera "driveway", "driveway:detection:42" leaves "42" and gives id 42. Another camera's
  // prefix leaves id at 0, which makes the message a stray.
  if (deliveryId.starts_with(log->idPrefix_)) id = positive(deliveryId.substr(log->idPrefix_.size()));
  // The id has to appear twice and agree: in delivery_id and, as a string, in detection_id.
  const bool ok = msg->topic == log->topic_ && msg->qos == 1 && id > 0 && id <= kMaxId &&
                  positive(stringField(payload, "detection_id")) == id;

  const std::lock_guard lock(log->mu_);
  if (!ok) {
    // Cuts the payload at 200 bytes to keep a stray readable in a report.
    log->strays_.push_back(std::string(msg->topic) + " qos=" + std::to_string(msg->qos) + " " +
                           std::string(payload.substr(0, 200)));
    return;
  }
  // A repeated id is recorded again here, since QoS 1 allows duplicates; distinct_ grows only on
  // the first arrival.
  log->deliveries_.push_back(Delivery{id, at});
  const auto index = static_cast<std::size_t>(id);
  // Indexed by id itself, so id 42 needs 43 entries. The kMaxId check above bounds the growth, so
  // a bogus huge id cannot exhaust memory.
  if (log->seen_.size() <= index) log->seen_.resize(index + 1);
  if (!log->seen_[index]) {
    log->seen_[index] = true;
    ++log->distinct_;
  }
}

HomeAssistant::HomeAssistant(int port, std::string haStatusTopic, std::vector<std::string> filters)
    : haStatusTopic_(std::move(haStatusTopic)), filters_(std::move(filters)) {
  mosquitto_lib_init();
  // A clean session, unlike DeliveryLog's: the broker forgets the filters on a disconnect, which
  // is why onConnect subscribes rather than this constructor.
  handle_ = mosquitto_new(kHomeAssistantId, true, this);
  if (handle_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_with_flags_callback_set(handle_, &HomeAssistant::onConnect);
  mosquitto_disconnect_callback_set(handle_, &HomeAssistant::onDisconnect);
  mosquitto_subscribe_callback_set(handle_, &HomeAssistant::onSubscribe);
  mosquitto_message_callback_set(handle_, &HomeAssistant::onMessage);
  mosquitto_reconnect_delay_set(handle_, 1, 1, false);
  if (mosquitto_connect(handle_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(handle_) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(handle_);
    throw std::runtime_error("soak home assistant cannot connect");
  }
  // Each filter is subscribed by its own call and confirmed separately, so the count reaches the
  // number of filters once all are in place.
  awaitOrStop(
      mu_, [this] { return subacks_ >= filters_.size(); }, handle_,
      "soak home assistant: subscriptions not confirmed");
}

HomeAssistant::~HomeAssistant() { stopClient(handle_); }

HomeAssistant::Said HomeAssistant::say(Says says) {
  const bool online = says == Says::online || says == Says::retainedOnline;
  const bool retain = says == Says::retainedOnline || says == Says::retainedOffline;
  const std::string_view payload = online ? "online" : "offline";
  const int rc = mosquitto_publish(handle_, nullptr, haStatusTopic_.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 0, retain);
  // A failed publish is recorded too, marked as not sent, so the history shows the attempt.
  const Said said{says, std::chrono::steady_clock::now(), rc == MOSQ_ERR_SUCCESS};
  const std::lock_guard lock(mu_);
  said_.push_back(said);
  return said;
}

std::vector<HomeAssistant::Said> HomeAssistant::said() const {
  const std::lock_guard lock(mu_);
  return said_;
}

std::vector<HomeAssistant::Seen> HomeAssistant::seen() const {
  const std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::chrono::steady_clock::time_point> HomeAssistant::disconnects() const {
  const std::lock_guard lock(mu_);
  return disconnects_;
}

bool HomeAssistant::sessionUpFor(const std::string& statusTopic, std::chrono::milliseconds d) const {
  const std::lock_guard lock(mu_);
  const auto up = upSince_.find(statusTopic);
  // If "online" first came live at 10 s and d is 5 s, this turns true at 15 s. A topic without an
  // entry is not up, however small d is.
  return up != upSince_.end() && std::chrono::steady_clock::now() - up->second >= d;
}

bool HomeAssistant::answeredSince(const CameraTopics& camera,
                                  std::chrono::steady_clock::time_point at) const {
  const std::lock_guard lock(mu_);
  // Set once the discovery record is found. As seen_ is in arrival order, an "online" that came
  // before the record does not count as an answer.
  bool record = false;
  for (const Seen& m : seen_) {
    if (m.retain || m.at <= at) continue;
    if (m.topic == camera.discovery) record = true;
    if (record && m.topic == camera.status && m.payload == "online") return true;
  }
  return false;
}

void HomeAssistant::onConnect(mosquitto* handle, void* self, int rc, int) {
  auto* ha = static_cast<HomeAssistant*>(self);
  if (rc != 0) return;
  // Reads filters_ without the lock, which is fine because it is const after construction.
  for (const std::string& filter : ha->filters_) mosquitto_subscribe(handle, nullptr, filter.c_str(), 1);
}

void HomeAssistant::onDisconnect(mosquitto*, void* self, int rc) {
  auto* ha = static_cast<HomeAssistant*>(self);
  if (rc == 0) return;  // our own disconnect
  const std::lock_guard lock(ha->mu_);
  ha->disconnects_.push_back(std::chrono::steady_clock::now());
  // While disconnected we could miss an "offline", so earlier times prove nothing any more; a
  // topic needs a new live "online" to count as up again.
  ha->upSince_.clear();
}

void HomeAssistant::onSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* ha = static_cast<HomeAssistant*>(self);
  const std::lock_guard lock(ha->mu_);
  ++ha->subacks_;
}

void HomeAssistant::onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* ha = static_cast<HomeAssistant*>(self);
  const auto at = std::chrono::steady_clock::now();
  Seen seen{.topic = msg->topic, .payload = {}, .retain = msg->retain, .at = at};
  // A zero-length payload may come with a null pointer, so it is left as the empty string.
  // Arriving live, it ends the topic's "online" like any other text.
  if (msg->payloadlen > 0) {
    seen.payload.assign(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
  }
  const std::lock_guard lock(ha->mu_);
  // Retained messages are old news resent on subscribing and say nothing about when the state
  // began, so they are recorded without touching upSince_.
  if (!seen.retain) {
    if (seen.payload != "online") {
      ha->upSince_.erase(seen.topic);
    } else {
      // Keeps the existing time when "online" is repeated, so the period counts from the first
      // one.
      ha->upSince_.try_emplace(seen.topic, at);
    }
  }
  // Comes last because the move empties seen.topic, which the steps above still use.
  ha->seen_.push_back(std::move(seen));
}

}  // namespace soak
