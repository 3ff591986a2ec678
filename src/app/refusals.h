// What the broker refuses, said once per stretch: a version 5 broker answers
// a message it will not take with a reason, and every session until the
// cause is mended meets the same refusal. The first refusal is an ERROR
// record with the topic and the reason, and the health text the recorder
// gets names it; the first message the broker then takes on that topic ends
// the stretch with one INFO record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/health.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"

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

 private:
  base::Mutex mu_;
  // The topic of the stretch under way; nullopt: none.
  std::optional<std::string> topic_ HAM_GUARDED_BY(mu_);
};

}  // namespace app
