#include "exporter/settings.h"

namespace exporter {

PageBounds ExportSettings::pageBounds() const {
  PageBounds bounds;
  if (pageSize >= 1 && pageSize <= 200) bounds.pageSize = pageSize;
  if (maxPagesPerPoll >= 1 && maxPagesPerPoll <= 100) bounds.maxPages = maxPagesPerPoll;
  return bounds;
}

sidecar::Runtime ExportSettings::runtime() const {
  return sidecar::Runtime{.client = client, .baseUrl = nvrBaseUrl, .token = nvrToken};
}

}  // namespace exporter
