// The topics of a camera for tests, made the one way the sidecar makes them:
// through the checked factories; a value that no factory takes fails the test
// where it is made.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "homeassistant/topics.h"
#include "recorder/camera_id.h"

namespace support {

// The topics of `cameraId` under the two prefixes, as configFromEnv makes
// them.
inline homeassistant::Topics topicsFor(std::string_view cameraId,
                                       std::string_view topicPrefix = "brisqomvale/nvr",
                                       std::string_view discoveryPrefix = "homeassistant") {
  auto topics = homeassistant::Topics::make(homeassistant::TopicPrefix::make(topicPrefix).value(),
                                            homeassistant::TopicPrefix::make(discoveryPrefix).value(),
                                            recorder::CameraId::make(cameraId).value());
  EXPECT_TRUE(topics.has_value()) << topics.error().describe("the test's settings");
  return std::move(topics).value();
}

}  // namespace support
