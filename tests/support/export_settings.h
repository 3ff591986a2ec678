// Export settings for tests, made the one way the sidecar makes them: through
// the checked factories. A test names the camera and prefixes it needs and
// sets the plain fields on the result; a value that no factory takes fails
// the test where it is made.
#pragma once

#include <string_view>

#include "exporter/settings.h"
#include "support/topics.h"

namespace support {

// The export of `cameraId` with nothing else set: no recorder, every label.
inline exporter::ExportSettings exportSettings(std::string_view cameraId = "front-door",
                                               std::string_view topicPrefix = "brisqomvale/nvr",
                                               std::string_view discoveryPrefix = "homeassistant") {
  return exporter::ExportSettings{.topics = topicsFor(cameraId, topicPrefix, discoveryPrefix)};
}

}  // namespace support
