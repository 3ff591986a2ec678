#include "app/refusals.h"

#include <utility>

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
    health.setRefusal("; the broker refuses messages on " + std::string(topic) + ": " +
                      result.error().message());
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

}  // namespace app
