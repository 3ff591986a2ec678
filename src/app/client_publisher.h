// The MQTT client as the exporter's publisher: a broker session hands its
// connected client to the exporter through this adapter, which borrows it:
// the client must outlive it. Safe to use from several threads: the client
// takes one publish at a time.
#pragma once

#include <string_view>

#include "exporter/publisher.h"
#include "mqtt/client.h"

namespace app {

class ClientPublisher final : public exporter::Publisher {
 public:
  explicit ClientPublisher(mqtt::Client& client) : client_(client) {}

  base::Status publishQos1(const base::Context& ctx, std::string_view topic, std::string_view payload,
                           bool retain) override {
    return client_.publishQos1(ctx, topic, payload, retain);
  }

 private:
  mqtt::Client& client_;
};

}  // namespace app
