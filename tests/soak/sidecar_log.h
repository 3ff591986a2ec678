// Reading the sidecar's standard error after a soak: which records appeared,
// grouped by kind, and which lines do not belong in the log of a sidecar
// that only met the soak's faults. A line belongs when it is a WARN of a
// failed broker session or heartbeat whose error is one that an injected
// fault produces.
//
// Over TLS a broker restart reaches the sidecar as the same losses of the
// connection, plus the handshake cut off; there, an MQTT error belongs only
// when it is such a loss, so that a certificate check, a refused client
// certificate or a broken record is never passed off as a restart.
#pragma once

#include <chrono>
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

// `injected`: the kinds of fault the sidecar met at least once; `mqttOverTls`:
// the sidecar spoke TLS to the broker.
LogReport readSidecarLog(const std::vector<std::string>& lines, const std::set<Cause>& injected,
                         bool mqttOverTls = false);

// When the sidecar logged the end of a failed session (a WARN "broker
// session" record), in the order of the lines. The session's closing
// "offline" goes out just before that record is written.
std::vector<std::chrono::system_clock::time_point> sessionEnds(const std::vector<std::string>& lines);

}  // namespace soak
