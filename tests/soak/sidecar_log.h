// Reading the sidecar's standard error after a soak: which records appeared,
// grouped by kind, and which lines do not belong in the log of a sidecar
// that only met the soak's faults. A line belongs when it is a WARN of a
// failed broker session or heartbeat whose error is one that an injected
// fault produces.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace soak {

enum class Cause { brokerRestart, http500, hang, truncated, malformed, refused };

struct LogReport {
  // "LEVEL msg: err" with every run of digits written as N, and how often.
  std::map<std::string, int> kinds;
  std::vector<std::string> unexpected;
};

// `injected`: the kinds of fault the sidecar met at least once.
LogReport readSidecarLog(const std::vector<std::string>& lines, const std::set<Cause>& injected);

}  // namespace soak
