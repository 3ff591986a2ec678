// The MQTT client as the exporter's publisher: a broker session hands its
// connected client to the Bridge through this adapter.
#pragma once

#include <memory>

#include "exporter/bridge.h"
#include "mqtt/client.h"

namespace app {

class clientPublisher final : public exporter::Publisher {
 public:
  explicit clientPublisher(std::shared_ptr<mqtt::Client> client) : client_(std::move(client)) {}

  [[nodiscard]] base::Status PublishQoS1(const base::Context& ctx, std::string_view topic,
                                         std::string_view payload, bool retain) override {
    return client_->PublishQoS1(ctx, topic, payload, retain);
  }

 private:
  std::shared_ptr<mqtt::Client> client_;
};

}  // namespace app
