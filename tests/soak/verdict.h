// What the soak concludes from the deliveries the consumer saw: what was
// lost, whether the first deliveries kept the feed's order, and whether every
// repeat is explained by a fault that makes the sidecar (or the broker) send
// something again.
//
// Which faults explain a repeat: a SIGKILL of the sidecar (it publishes again
// what lies after its saved cursor) and a broker restart (a publish whose
// acknowledgement was lost is sent again by the next session, and the broker
// delivers again what its consumer had not acknowledged). The recorder's
// faults explain none: a failed poll keeps its progress in the cursor file,
// so the next session starts behind the last row it published. Nor does a
// state directory that fails: the position in memory moves on past what was
// published, so the same process publishes nothing again; only a process
// started again (after a kill or a stop, which explain the repeat) resumes
// from the file, which may lag behind.
//
// A repeat of row r is explained when such a fault was over after the
// recorder first sent r in a complete answer (the sidecar cannot have
// published r before then) and before the repeat arrived. The first arrival
// of r is not the bound: a fault can fall between the sidecar's publish and
// the broker's delivery of it. Nor is the start of the fault: a row the
// recorder sends just after the broker was told to stop can still be
// published and come again; so a restart counts from when the broker is
// back, a kill from when the sidecar is dead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "soak/delivery_log.h"

namespace soak {

using TimePoint = std::chrono::steady_clock::time_point;

struct Verdict {
  std::int64_t delivered = 0;  // distinct rows of the feed that arrived
  std::int64_t lost = 0;
  std::int64_t duplicates = 0;  // arrivals beyond the first of a row
  std::int64_t unexplained = 0;
  std::int64_t outOfOrder = 0;  // first arrivals below an earlier first arrival
  std::int64_t unknown = 0;     // arrivals of rows the feed does not hold or never sent whole
  // The first few cases of each problem, for the failure message.
  std::vector<std::string> problems;
};

// `deliveries` in order of arrival, for a feed of rows 1..`detections`;
// `firstServed` as the recorder tells it; `replayFaults` the moments of the
// faults that explain a repeat, ascending; `start` the origin of the times
// printed.
Verdict judge(const std::vector<Delivery>& deliveries, std::int64_t detections,
              const std::function<std::optional<TimePoint>(std::int64_t)>& firstServed,
              const std::vector<TimePoint>& replayFaults, TimePoint start);

// --- Home Assistant's births.
//
// A birth is an "online" that reaches the sidecar's session live on Home
// Assistant's status topic; the session answers it, after a random pause
// under 4 s, with the discovery record and 1 s later "online" on its own
// status topic. A retained "online" published while a session is subscribed
// reaches it live too (the broker clears the retain flag when it forwards a
// message to a subscription that already exists), so it counts as a birth;
// its replays to later subscriptions, and every "offline", must bring
// nothing.
//
// Seen from outside, each session begins with its announcement: the
// discovery record, after the end of the session before. Its "online" follows
// once a poll of the session has had an answer from the recorder: at once, as
// a rule, but during an outage of the camera's feed much later or never
// before the session's "offline". A session ends with "offline" (its closing
// message or its will), a broker restart, a SIGKILL, or a loss of the
// watcher's own connection (which may hide what happened meanwhile). A birth
// is judged when it fell into a session at least kSubscribeMargin after its
// announcement (by then the subscription is made) and the session lasted
// until its answer was in or kOnlineWithin after the birth: it must be
// followed within kRecordWithin by a record and then, within kOnlineWithin of
// the birth, by "online"; unless the session had not yet said "online" when
// the record came, in which case the answer's "online" is the session's first
// and waits for a successful poll. Every record that is no announcement must
// answer a birth of the same session at most kRecordWithin before it, one
// record per birth; every "online" must follow a record, but for the
// session's first.
inline constexpr std::chrono::milliseconds kRecordWithin{5500};
inline constexpr std::chrono::milliseconds kOnlineWithin{7000};
// An answer's "online" goes out 1 s after its record. When the session's
// first "online" (its first successful poll) falls into that second, both
// come after the record: the second is taken for the answer's if it arrives
// within this of the record.
inline constexpr std::chrono::milliseconds kAnswerOnlineWithin{2000};
inline constexpr std::chrono::milliseconds kSubscribeMargin{1000};

// A live message on the sidecar's discovery or status topic, in order of
// arrival.
struct StatusSeen {
  enum class What { record, online, offline };
  What what = What::record;
  TimePoint at;
};

struct BirthVerdict {
  std::int64_t births = 0;
  std::int64_t judged = 0;
  std::int64_t answered = 0;  // judged births answered in time
  std::int64_t missed = 0;    // judged births not answered in time
  // Births not judged: too soon after an announcement, with the session ended
  // before the answer was due, or with no session up.
  std::int64_t justBegun = 0;
  std::int64_t cutShort = 0;
  std::int64_t noSession = 0;
  std::int64_t answeredUnjudged = 0;  // of those, answered all the same
  // Judged births answered with a record in a session that had not said
  // "online" yet: counted as answered, their "online" waits for a poll.
  std::int64_t awaitingPoll = 0;
  std::int64_t unexplainedRecords = 0;
  std::int64_t unexplainedOnline = 0;
  // The announcements seen (the starts of sessions), ascending.
  std::vector<TimePoint> announcements;
  // Over the judged births answered: birth to record, record to "online".
  std::chrono::milliseconds recordMin{0}, recordMax{0}, onlineMin{0}, onlineMax{0};
  std::vector<std::string> problems;
};

// `births` the moments births were published, ascending; `seen` the live
// messages of the sidecar's two topics in order of arrival; `breaks` the
// moments a session ended unseen (broker restarts, SIGKILLs, the watcher's
// own disconnects); `end` when the sidecar was told to stop.
BirthVerdict judgeBirths(const std::vector<TimePoint>& births, const std::vector<StatusSeen>& seen,
                         std::vector<TimePoint> breaks, TimePoint end, TimePoint start);

// --- Each camera's availability.
//
// A camera's status topic may say "offline" only as a session of that
// camera's own sidecar ends: with the closing message when the sidecar is
// stopped or one of its sessions fails (it logs the failure, a WARN "broker
// session" record, right after), or with its will when it is killed. The stop,
// kill or failure of another camera's sidecar must leave it be.
//
// A live "offline" is explained by a signal sent to the camera's sidecar,
// from the signal until kEndLag after the process was reaped (the broker
// sends the will once it sees the connection closed), or by a failed session
// the sidecar logged, from kOfflineBeforeLog before the record until kEndLag
// after it (the closing "offline" may wait up to 2 s for the broker before
// the failure is logged).
inline constexpr std::chrono::milliseconds kEndLag{1500};
inline constexpr std::chrono::milliseconds kOfflineBeforeLog{3000};

// A run of a sidecar ended on purpose, by SIGTERM or SIGKILL: from the
// signal until the process was reaped.
struct Ending {
  TimePoint signalled;
  TimePoint over;
};

struct AvailabilityVerdict {
  std::int64_t offlines = 0;     // live "offline"s judged
  std::int64_t byEnding = 0;     // explained by a stop or kill
  std::int64_t byLoggedEnd = 0;  // explained by a logged failure (and no stop or kill)
  std::int64_t unexplained = 0;
  std::vector<std::string> problems;
};

// `offlines` the arrivals of the live "offline"s on one camera's status
// topic; `endings` that camera's stops and kills; `loggedEnds` its logged
// failures, on the steady clock.
AvailabilityVerdict judgeAvailability(const std::vector<TimePoint>& offlines,
                                      const std::vector<Ending>& endings,
                                      const std::vector<TimePoint>& loggedEnds, TimePoint start);

// --- "online" while the camera's feed fails.
//
// A session says "online" only once one of its polls has had an answer from
// the recorder, so while the camera's feed fails (every request of it
// answered 503) nothing may say "online" on its status topic: no session
// begun during the outage, and no session begun before it once that session
// has met the outage (its first failed poll ends it). Fair margins: an
// "online" that arrives up to kOnlineInFlight after the outage began (the
// answer of a poll just before it, already on its way), or from a session
// begun before the outage up to kOnlineInFlight after the first request of
// the camera was answered 503 (a birth's answer of a session that polled
// fine until then, sent as that poll failed). Sessions are told apart as
// judgeBirths tells them.
inline constexpr std::chrono::milliseconds kOnlineInFlight{500};

struct Outage {
  TimePoint begin;
  TimePoint end;
  std::optional<TimePoint> firstFailure;
};

struct OutageVerdict {
  std::int64_t outages = 0;
  std::int64_t onlinesWithin = 0;  // live "online"s that arrived during an outage
  std::int64_t allowed = 0;        // of those, within the margins
  std::int64_t unexplained = 0;
  std::vector<std::string> problems;
};

// `seen` and `breaks` as for judgeBirths; `outages` the camera's, ascending.
OutageVerdict judgeOutages(const std::vector<StatusSeen>& seen, std::vector<TimePoint> breaks,
                           const std::vector<Outage>& outages, TimePoint start);

}  // namespace soak
