// Home Assistant's birth: the message Home Assistant publishes on its status
// topic ("homeassistant/status" unless set otherwise) when it starts, with the
// payload "online". It has forgotten every discovery record and availability
// then, so each camera answers it with both again.
#pragma once

#include <string_view>

namespace homeassistant {

// The payload of a birth.
inline constexpr std::string_view kBirthPayload = "online";

// Whether the message on `topic` with `payload` is a birth on `statusTopic`:
// only a live "online" counts; a retained one is the broker replaying an old
// birth to a new subscription.
[[nodiscard]] bool isBirth(std::string_view statusTopic, std::string_view topic, std::string_view payload,
                           bool retained);

}  // namespace homeassistant
