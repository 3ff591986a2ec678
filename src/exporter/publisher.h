// Where MQTT messages go. The process attaches its MQTT client; tests attach
// a recorder of what was published.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace exporter {

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Publishes one message with QoS 1 and returns once the broker has
  // acknowledged it.
  virtual base::Status publishQos1(const base::Context& ctx, std::string_view topic, std::string_view payload,
                                   bool retain) = 0;
};

}  // namespace exporter
