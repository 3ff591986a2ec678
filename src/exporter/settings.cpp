/*
 * Turns one camera's settings into usable paging limits and a recorder client.
 */
#include "exporter/settings.h"

namespace exporter {

PageBounds ExportSettings::pageBounds() const {
  PageBounds bounds;
  // Each limit falls back alone: pageSize 201 gives 100, while a maxPagesPerPoll of 5 still
  // stands.
  if (pageSize >= 1 && pageSize <= 200) bounds.pageSize = pageSize;
  if (maxPagesPerPoll >= 1 && maxPagesPerPoll <= 100) bounds.maxPages = maxPagesPerPoll;
  return bounds;
}

recorder::RecorderClient ExportSettings::recorder() const {
  return recorder::RecorderClient{.client = client, .baseUrl = nvrBaseUrl, .token = nvrToken};
}

}  // namespace exporter
