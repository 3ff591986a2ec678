#include "exporter/bridge.h"

namespace exporter {

// Placeholder until the feed client lands.
base::Result<std::string> Bridge::detectionsURL(const Cursor&, std::int64_t) const {
  return base::fail("feed not built yet");
}
base::Result<std::vector<Detection>> Bridge::fetchDetections(const base::Context&, const Cursor&,
                                                             std::int64_t) const {
  return base::fail("feed not built yet");
}

}  // namespace exporter
