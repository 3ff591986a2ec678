#include "exporter/bridge.h"

namespace exporter {

// Placeholder until label normalisation lands.
std::string normalizedLabel(std::string_view label) { return std::string(label); }
std::vector<std::string> Bridge::eventTypes() const { return {"other"}; }
std::string Bridge::eventType(const Detection&) const { return "other"; }
bool Bridge::matches(const Detection&) const { return false; }

}  // namespace exporter
