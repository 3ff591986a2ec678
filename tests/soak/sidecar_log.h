// Reading the sidecar's standard error after a soak: which records appeared,
// grouped by kind, and which lines do not belong in the log of a sidecar
// that only met the soak's faults. The sidecars log at INFO, so the records
// of changes of state (connected, disconnected, subscribed, a birth
// answered, started, shut down) are there too, and belong. Otherwise a line
// belongs when it is a WARN of a failed broker session or heartbeat whose
// error is one that an injected fault produces, or, for a camera whose state
// directory failed, the ERROR "save cursor" and the INFO "cursor saved again"
// (see judgeCursorSaves for how many and when).
//
// Over MQTT 5 a broker that stops gracefully first says so, with a DISCONNECT
// "Server shutting down", which is a restart's word too.
//
// Over TLS a broker restart reaches the sidecar as the same losses of the
// connection, plus the handshake cut off; there, an MQTT error belongs only
// when it is such a loss, so that a certificate check, a refused client
// certificate or a broken record is never passed off as a restart.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace soak {

// feedOutage: the camera's feed alone answered 503; stateFault: writes into
// the camera's state directory failed.
enum class Cause { brokerRestart, http500, hang, truncated, malformed, refused, feedOutage, stateFault };

struct LogReport {
  // "LEVEL msg: err" with every run of digits written as N, and how often.
  std::map<std::string, int> kinds;
  std::vector<std::string> unexpected;
};

// `injected`: the kinds of fault the sidecar met at least once; `mqttOverTls`:
// the sidecar spoke TLS to the broker.
LogReport readSidecarLog(const std::vector<std::string>& lines, const std::set<Cause>& injected,
                         bool mqttOverTls = false);

// The MQTT version each session spoke, as its INFO "broker connected" record
// names it (protocol=5 or protocol=3.1.1), and how many sessions spoke each.
std::map<std::string, int> protocolsSpoken(const std::vector<std::string>& lines);

// When the sidecar logged the end of a failed session (a WARN "broker
// session" record), in the order of the lines. The session's closing
// "offline" goes out just before that record is written.
std::vector<std::chrono::system_clock::time_point> sessionEnds(const std::vector<std::string>& lines);

// --- A cursor that cannot be saved.
//
// While its state directory fails, a sidecar keeps publishing; it says so
// once, with an ERROR "save cursor" record when saving starts to fail, and
// once more, with an INFO "cursor saved again", when a save succeeds again,
// and nothing per poll. So, within one run of the sidecar, the two alternate,
// an ERROR first; each ERROR falls within a fault of the directory (with
// kSaveMargin either side for the mapping of the log's clock), at most one per
// fault; and the run that is still going when the soak ends (the fault long
// over, polls every second) has saved again after its last ERROR. A run
// ended by a kill or a stop during a fault may end with an ERROR.
inline constexpr std::chrono::milliseconds kSaveMargin{1000};

struct WallWindow {
  std::chrono::system_clock::time_point begin;
  std::chrono::system_clock::time_point end;
};

struct SaveVerdict {
  std::int64_t failed = 0;      // ERROR "save cursor"
  std::int64_t savedAgain = 0;  // INFO "cursor saved again"
  std::int64_t outsideFault = 0;
  std::int64_t repeated = 0;     // an ERROR after an ERROR of the same run, or a second in one fault
  std::int64_t unpaired = 0;     // an INFO with no ERROR before it in its run
  std::int64_t unrecovered = 0;  // the last run's last ERROR never followed by an INFO
  std::vector<std::string> problems;
};

// `lines` the whole log, `runStarts` the index of the first line of each run
// of the sidecar (ascending, the first 0), `faults` the camera's state faults.
SaveVerdict judgeCursorSaves(const std::vector<std::string>& lines, const std::vector<std::size_t>& runStarts,
                             const std::vector<WallWindow>& faults);

}  // namespace soak
