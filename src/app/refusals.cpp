#include "app/refusals.h"

#include "base/text.h"

namespace app {

void BrokerRefusals::reportOutcome(base::Logger& log, DeliveryHealth& health, std::string_view topic,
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

base::Status RefusalReportingPublisher::publishQos1(const base::Context& ctx, std::string_view topic,
                                                    std::string_view payload, bool retain) {
  base::Status result = inner_.publishQos1(ctx, topic, payload, retain);
  refusals_.reportOutcome(log_, health_, topic, result);
  return result;
}

}  // namespace app
