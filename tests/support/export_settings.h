// Export settings for tests, made the one way the sidecar makes them: through
// the checked factories. A test names the camera and prefixes it needs and
// sets the plain fields on the result; a value that no factory takes fails
// the test where it is made.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "exporter/settings.h"
#include "exporter/topics.h"

namespace support {

// The topics of `cameraId` under the two prefixes, as configFromEnv makes
// them.
inline exporter::Topics topicsFor(std::string_view cameraId, std::string_view topicPrefix = "brisqomvale/nvr",
                                  std::string_view discoveryPrefix = "homeassistant") {
  auto topics = exporter::Topics::make(exporter::TopicPrefix::make(topicPrefix).value(),
                                       exporter::TopicPrefix::make(discoveryPrefix).value(),
                                       exporter::CameraId::make(cameraId).value());
  EXPECT_TRUE(topics.has_value()) << topics.error().describe("the test's settings");
  return std::move(topics).value();
}

// The export of `cameraId` with nothing else set: no recorder, every label.
inline exporter::ExportSettings exportSettings(std::string_view cameraId = "front-door",
                                               std::string_view topicPrefix = "brisqomvale/nvr",
                                               std::string_view discoveryPrefix = "homeassistant") {
  return exporter::ExportSettings{.topics = topicsFor(cameraId, topicPrefix, discoveryPrefix)};
}

}  // namespace support
