// What the broker refuses, said once per stretch: a version 5 broker answers
// a message it will not take with a reason, and every session until the
// cause is mended meets the same refusal. The first refusal is an ERROR
// record with the topic and the reason, and the health text the recorder
// gets names it; the first message the broker then takes on that topic ends
// the stretch with one INFO record.
//
// A refusal ends the poll before the cursor passes the row and keeps the
// session: the next poll, a tick later, publishes the row again. What is
// sent again is the exporter's to decide (a row whose event the broker took
// before it refused the retained copy gets the copy alone: see
// exporter::PendingRow); this only reports.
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

  // Reports that a publish on `topic` ended with `result`: the ERROR record
  // and the health text when a refusal (kind refused) starts a stretch, the
  // INFO record and the health text cleared when a success on the refused
  // topic ends it. Nothing else says anything: a message on another topic
  // going through says nothing of the refused one.
  void reportOutcome(base::Logger& log, DeliveryHealth& health, std::string_view topic,
                     const base::Status& result) HAM_EXCLUDES(mu_);

  // The hold on the camera's availability: set by a refused detection, kept
  // across sessions, released by the first detection the broker then takes.
  void holdAvailability() { availabilityHeld_.store(true); }
  // True when the hold was there to release.
  bool releaseAvailability() { return availabilityHeld_.exchange(false); }
  bool availabilityHeld() const { return availabilityHeld_.load(); }

 private:
  base::Mutex mu_;
  // The topic of the stretch under way; nullopt: none.
  std::optional<std::string> topic_ HAM_GUARDED_BY(mu_);
  std::atomic<bool> availabilityHeld_{false};
};

// The session's publisher: every message goes through `inner` as it is, and
// its outcome to `refusals`. It never decides what is sent.
class RefusalReportingPublisher final : public exporter::Publisher {
 public:
  RefusalReportingPublisher(exporter::Publisher& inner, BrokerRefusals& refusals, base::Logger& log,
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
