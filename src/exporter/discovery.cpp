#include "exporter/bridge.h"

namespace exporter {

// Placeholder until discovery lands.
base::Status Bridge::PublishDiscovery(const base::Context&) const {
  return base::fail("discovery not built yet");
}

}  // namespace exporter
