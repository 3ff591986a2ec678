// The MQTT client as the exporter's publisher: a broker session hands its
// connected client to the exporter through this adapter, which borrows it:
// the client must outlive it. Safe to use from several threads: the client
// takes one publish at a time. Each publish's outcome is shown to an
// observer, when given, with its topic.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "exporter/publisher.h"
#include "mqtt/client.h"

namespace app {

class ClientPublisher final : public exporter::Publisher {
 public:
  using Observer = std::function<void(std::string_view topic, const base::Status& result)>;

  explicit ClientPublisher(mqtt::Client& client, Observer observe = nullptr)
      : client_(client), observe_(std::move(observe)) {}

  base::Status publishQos1(const base::Context& ctx, std::string_view topic, std::string_view payload,
                           bool retain) override {
    base::Status result = client_.publishQos1(ctx, topic, payload, retain);
    if (observe_) observe_(topic, result);
    return result;
  }

 private:
  mqtt::Client& client_;
  const Observer observe_;
};

}  // namespace app
