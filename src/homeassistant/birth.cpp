/*
 * Tells a live birth from other messages by exact topic and payload.
 */
#include "homeassistant/birth.h"

namespace homeassistant {

bool isBirth(std::string_view statusTopic, std::string_view topic, std::string_view payload, bool retained) {
  return !retained && topic == statusTopic && payload == kBirthPayload;
}

}  // namespace homeassistant
