#include "app/refusals.h"

#include <utility>

#include "base/text.h"

namespace app {

void BrokerRefusals::note(base::Logger& log, DeliveryHealth& health, std::string_view topic,
                          const base::Status& result) {
  if (!result) {
    if (!result.error().is(base::ErrorKind::kRefused)) return;
    {
      const base::MutexLock lock(mu_);
      if (topic_ == topic) return;  // said when the stretch began
      topic_ = std::string(topic);
    }
    log.error("broker refuses", {{"topic", topic}, {"err", result.error()}});
    // The heartbeat carries this every 5 s for as long as the refusal
    // lasts: the error's start says what the broker refused.
    health.setRefusal("; the broker refuses messages on " + std::string(topic) + ": " +
                      base::text::shortened(result.error().message(), base::text::kMaxErrorText));
    return;
  }
  {
    const base::MutexLock lock(mu_);
    if (topic_ != topic) return;
    topic_.reset();
  }
  log.info("broker accepts again", {{"topic", topic}});
  health.setRefusal("");
}

void BrokerRefusals::noteMessage(base::Logger& log, DeliveryHealth& health, std::string_view topic,
                                 std::string_view payload, bool retain, const base::Status& result) {
  {
    const base::MutexLock lock(mu_);
    if (result && !retain) {
      lastEvent_ = Message{std::string(topic), std::string(payload)};
    } else if (result) {
      lastEvent_.reset();
    } else if (result.error().is(base::ErrorKind::kRefused) && retain && lastEvent_) {
      held_ = std::move(lastEvent_);
      lastEvent_.reset();
    }
  }
  note(log, health, topic, result);
}

bool BrokerRefusals::alreadyTaken(std::string_view topic, std::string_view payload, bool retain) {
  const base::MutexLock lock(mu_);
  if (retain || !held_ || held_->topic != topic || held_->payload != payload) return false;
  // Taken by the broker: the retained copy that follows comes next, as it
  // would have after a send.
  lastEvent_ = std::move(held_);
  held_.reset();
  return true;
}

base::Status RefusalAwarePublisher::publishQos1(const base::Context& ctx, std::string_view topic,
                                                std::string_view payload, bool retain) {
  if (refusals_.alreadyTaken(topic, payload, retain)) {
    if (log_.enabled(base::Level::kDebug)) {
      log_.debug("not sent again", {{"topic", topic}, {"bytes", payload.size()}});
    }
    return {};
  }
  base::Status result = inner_.publishQos1(ctx, topic, payload, retain);
  refusals_.noteMessage(log_, health_, topic, payload, retain, result);
  return result;
}

}  // namespace app
