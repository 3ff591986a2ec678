// The export of one camera's detections to Home Assistant: announcing the
// camera's event entity, and the poll cycle that turns the recorder's new
// detections into MQTT messages. Made from export settings of checked values,
// so none of its operations checks them again; the publisher is the caller's
// (the broker session's MQTT client).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "exporter/detection_event.h"
#include "exporter/labels.h"
#include "exporter/publisher.h"
#include "exporter/settings.h"
#include "homeassistant/topics.h"
#include "recorder/cursor.h"
#include "recorder/detection.h"
#include "recorder/feed.h"

namespace exporter {

// How far a row's time_ms may lie ahead of the sidecar's clock and still be
// taken at once: clocks that drift apart by seconds pass; see FutureRow.
inline constexpr std::chrono::milliseconds kFutureTolerance = std::chrono::minutes(1);

// A row whose time_ms lies beyond now plus kFutureTolerance. The feed is read
// in order of time, so the cursor cannot pass such a row without passing
// every row the recorder lists after it at a sane time: it is held instead,
// not published and not passed, and the recorder serves it again at every
// poll until its time comes within the tolerance. A recorder clock far ahead
// delays its detections; a damaged time holds that one row for ever; neither
// costs any other row.
struct FutureRow {
  std::string id{};
  std::int64_t timeMs = 0;
  std::int64_t nowMs = 0;  // the sidecar's clock when the poll met it
};

// What is wrong with `row`, for the log: a time about 1000 times the clock
// reads as a recorder that writes microseconds, and says so.
[[nodiscard]] std::string futureRowNote(const FutureRow& row);

// A row the broker took part of: its event went through and the retained
// copy after it was refused (an MQTT 5 broker that lets one of the two topics
// through and not the other). The poll that met the refusal ends before the
// cursor passes the row, and the next one offers the row again; given this,
// it sends the retained copy alone, as the broker has the event already and
// Home Assistant would fire it again at every retry for as long as the
// refusal lasts. The retained copy only ever holds the latest state, so
// sending it again costs nothing. It speaks of the first row the next poll
// handles only: once that row goes through, or when the first row is
// another one (the recorder's answer changed), it is dropped. A retained
// copy that fails any other way (the connection lost) leaves nothing
// pending: the row goes out whole again, as any failed row does, one repeat
// per lost connection and not one per retry.
struct PendingRow {
  std::string id{};         // the row's detection id
  bool eventTaken = false;  // false: no row is pending

  bool operator==(const PendingRow&) const = default;
};

// The outcome of one poll: the cursor behind the last row that was handled
// completely, with the row after it the broker took part of, the error that
// ended the poll early, if any, and what it did.
struct PollResult {
  recorder::Cursor cursor{};
  PendingRow pending{};
  std::optional<base::Error> err{};
  int pages = 0;                         // pages fetched
  int rows = 0;                          // rows they held
  int published = 0;                     // rows published, on both topics
  int filtered = 0;                      // rows skipped by the label and confidence filter
  int withheld = 0;                      // matching rows too old for an event: retained copy only
  std::int64_t newestWithheldAgeMs = 0;  // the age of the newest of them
  int held = 0;                          // rows from the future, neither published nor passed
  std::optional<FutureRow> firstHeld{};  // the first of them
};

class Exporter {
 public:
  // The export `settings` describe; they hold checked values, so nothing
  // here can refuse them.
  explicit Exporter(const ExportSettings& settings);

  const homeassistant::Topics& topics() const { return topics_; }

  // The same export, sending to the recorder through `client`: a session
  // takes a client of its own this way, with the settings checked once.
  [[nodiscard]] Exporter withHttpClient(std::shared_ptr<base::HttpClient> client) const {
    Exporter copy = *this;
    copy.feed_.recorder.client = std::move(client);
    return copy;
  }

  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // The same export, reading the time a row is published at from `clock`
  // (the system clock unless given).
  [[nodiscard]] Exporter withClock(WallClock clock) const {
    Exporter copy = *this;
    copy.clock_ = std::move(clock);
    return copy;
  }
  // The same export, saying each row it withholds and each event it does not
  // send again as a DEBUG record to `log` (none unless given); `log` must
  // outlive the copy.
  [[nodiscard]] Exporter withLogger(base::Logger* log) const {
    Exporter copy = *this;
    copy.log_ = log;
    return copy;
  }

  // Publishes the discovery record and "online", both retained. Errors:
  // "encode discovery: ...", "publish discovery: ...", "publish availability:
  // ...".
  base::Status publishDiscovery(const base::Context& ctx, Publisher& publisher) const;
  // Each of the two alone, with the same errors.
  base::Status publishDiscoveryRecord(const base::Context& ctx, Publisher& publisher) const;
  base::Status publishAvailability(const base::Context& ctx, Publisher& publisher) const;

  // Called after each page the recorder answered, before any of its rows is
  // published; its error ends the poll.
  using AnsweredHook = std::function<base::Status()>;

  // Pages through the feed from `cursor` on (at most maxPages requests),
  // publishes every matching row on the detections topic and then, retained,
  // on the latest-detection topic, and moves the cursor past every row but
  // those from the future (FutureRow), which it holds. The cursor only moves
  // forward in the feed's order (comesAfter): a row that comes before it, out
  // of the recorder's order, is published and leaves it where it is, so the
  // next page does not bring back what was published already. With
  // a maximum detection age, a matching row older than that when its turn
  // comes is withheld from the detections topic: it goes out only as the
  // retained copy, so that the latest state stays true while a replay after
  // a long pause fires no events. On every way out the returned cursor stands
  // behind the last row handled completely, so saving it never skips a
  // detection. `pending` is what the poll before returned with that cursor
  // (see PendingRow): a row whose event the broker took gets its retained
  // copy alone, with a DEBUG record "not sent again" to the logger, if any.
  // It has no default: a caller that carries no delivery state across polls
  // says so with {}, and one that forgets it would send events twice.
  [[nodiscard]] PollResult pollOnce(const base::Context& ctx, Publisher& publisher,
                                    const recorder::Cursor& cursor, const PendingRow& pending,
                                    const AnsweredHook& answered = nullptr) const;
  // The message published for `detection`.
  [[nodiscard]] DetectionEvent detectionEvent(const recorder::Detection& detection) const;

 private:
  // The age of `detection` now when it is too old for an event; nullopt
  // when it is not, or when there is no limit.
  [[nodiscard]] std::optional<std::int64_t> staleAgeMs(const recorder::Detection& detection) const;

  homeassistant::Topics topics_;
  recorder::DetectionFeed feed_;
  LabelFilter filter_;
  std::string deviceName_;
  PageBounds bounds_;
  std::chrono::milliseconds maxAge_{0};
  WallClock clock_ = [] { return std::chrono::system_clock::now(); };
  base::Logger* log_ = nullptr;
};

// `cursor` moved to the row `detection`: its time and its id.
[[nodiscard]] recorder::Cursor cursorAfter(const recorder::Cursor& cursor,
                                           const recorder::Detection& detection);

// Whether `detection` stands after `cursor` in the feed's order, which is
// the order of the request's from and after_id: by time, then by id as a
// number (an empty after_id comes before every id).
[[nodiscard]] bool comesAfter(const recorder::Detection& detection, const recorder::Cursor& cursor);

}  // namespace exporter
