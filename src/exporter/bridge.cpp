#include "exporter/bridge.h"

#include "base/text.h"
#include "exporter/topics.h"

namespace exporter {

std::optional<base::Error> Bridge::validate() const {
  if (base::text::trim(nvrBaseUrl).empty()) return base::Error("nvr_base_url is required");
  if (!safeIdentifier(cameraId)) return base::Error("camera_id is invalid");
  // Written so that NaN fails as well.
  if (!(minimumConfidence >= 0 && minimumConfidence <= 1)) {
    return base::Error("minimum_confidence must be between 0 and 1");
  }
  // The prefixes' errors are those of building the topics from them.
  if (auto topics = Topics::make(topicPrefix, discoveryPrefix, cameraId); !topics) {
    return std::move(topics.error());
  }
  return std::nullopt;
}

PageBounds Bridge::pageBounds() const {
  PageBounds bounds;
  if (pageSize >= 1 && pageSize <= 200) bounds.pageSize = pageSize;
  if (maxPagesPerPoll >= 1 && maxPagesPerPoll <= 100) bounds.maxPages = maxPagesPerPoll;
  return bounds;
}

sidecar::Runtime Bridge::runtime() const {
  return sidecar::Runtime{.client = client, .baseUrl = nvrBaseUrl, .token = nvrToken};
}

}  // namespace exporter
