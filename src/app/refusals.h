// What the broker refuses, said once per stretch: a version 5 broker answers
// a message it will not take with a reason, and every session until the
// cause is mended meets the same refusal. The first refusal is an ERROR
// record with the topic and the reason, and the health text the recorder
// gets names it; the first message the broker then takes on that topic ends
// the stretch with one INFO record.
//
// A refusal ends the poll before the cursor passes the row and keeps the
// session: the next poll, a tick later, publishes the row again. When the
// broker took the row's event and refused only the retained copy after it,
// the event is not sent again: Home Assistant would fire it once per retry
// for as long as the refusal lasts. The retained copy, which only ever holds
// the latest state, is.
//
// A refused detection also holds the camera's availability: the camera says
// "offline" once when it begins, and "online" again only once a detection's
// retained copy (the last message of every row) goes through, also in a
// later session.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "app/health.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "exporter/publisher.h"

namespace app {

class BrokerRefusals {
 public:
  BrokerRefusals() = default;
  BrokerRefusals(const BrokerRefusals&) = delete;
  BrokerRefusals& operator=(const BrokerRefusals&) = delete;

  // A publish on `topic` ended with `result`. Only a refusal (kind refused)
  // starts a stretch, and only a success on the refused topic ends it: a
  // message on another topic going through says nothing of the refused one.
  void note(base::Logger& log, DeliveryHealth& health, std::string_view topic, const base::Status& result)
      HAM_EXCLUDES(mu_);

  // The same, for a message whose payload and retain flag are known: also
  // remembers an event (a message not retained) that the broker took just
  // before it refused a retained one.
  void noteMessage(base::Logger& log, DeliveryHealth& health, std::string_view topic,
                   std::string_view payload, bool retain, const base::Status& result) HAM_EXCLUDES(mu_);

  // True, once, for the event remembered by noteMessage: the broker has it
  // already, and sending it again would repeat it.
  bool alreadyTaken(std::string_view topic, std::string_view payload, bool retain) HAM_EXCLUDES(mu_);

  // The hold on the camera's availability: set by a refused detection, kept
  // across sessions, released by the first detection the broker then takes.
  void holdAvailability() { availabilityHeld_.store(true); }
  // True when the hold was there to release.
  bool releaseAvailability() { return availabilityHeld_.exchange(false); }
  bool availabilityHeld() const { return availabilityHeld_.load(); }

 private:
  struct Message {
    std::string topic;
    std::string payload;
  };

  base::Mutex mu_;
  // The topic of the stretch under way; nullopt: none.
  std::optional<std::string> topic_ HAM_GUARDED_BY(mu_);
  // The last event the broker took, until a retained message goes through.
  std::optional<Message> lastEvent_ HAM_GUARDED_BY(mu_);
  // The event taken just before a refusal, not to be sent again.
  std::optional<Message> held_ HAM_GUARDED_BY(mu_);
  std::atomic<bool> availabilityHeld_{false};
};

// The session's publisher: every message goes through `inner`, and its
// outcome to `refusals`; an event the broker already took is not sent again.
class RefusalAwarePublisher final : public exporter::Publisher {
 public:
  RefusalAwarePublisher(exporter::Publisher& inner, BrokerRefusals& refusals, base::Logger& log,
                        DeliveryHealth& health)
      : inner_(inner), refusals_(refusals), log_(log), health_(health) {}

  base::Status publishQos1(const base::Context& ctx, std::string_view topic, std::string_view payload,
                           bool retain) override;

 private:
  exporter::Publisher& inner_;
  BrokerRefusals& refusals_;
  base::Logger& log_;
  DeliveryHealth& health_;
};

}  // namespace app
