// The MQTT client as the exporter's publisher: a broker session hands its
// connected client to the exporter through this adapter, which also notes when
// the broker last acknowledged something, so that the session knows how long
// the connection has been silent.
#pragma once

#include <memory>

#include "exporter/publisher.h"
#include "mqtt/client.h"

namespace app {

class ClientPublisher final : public exporter::Publisher {
 public:
  // Made right after the client connected: the CONNECT counts as the last
  // exchange.
  explicit ClientPublisher(std::shared_ptr<mqtt::Client> client)
      : client_(std::move(client)), lastSent_(base::Clock::now()) {}

  [[nodiscard]] base::Status publishQos1(const base::Context& ctx, std::string_view topic,
                                         std::string_view payload, bool retain) override {
    auto sent = client_->publishQos1(ctx, topic, payload, retain);
    if (sent) lastSent_ = base::Clock::now();
    return sent;
  }

  // When the last publish through this adapter was acknowledged (or the
  // adapter was made). Used by the session's own thread only.
  base::Clock::time_point lastSent() const { return lastSent_; }

 private:
  std::shared_ptr<mqtt::Client> client_;
  base::Clock::time_point lastSent_;
};

}  // namespace app
