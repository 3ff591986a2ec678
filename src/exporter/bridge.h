// Everything one camera's export needs, in one plain record: the channel to
// the MQTT broker, the channel to the recorder, the camera, the filters, the
// topic prefixes and the paging limits. Every operation of the exporter works
// on a `Bridge` and changes nothing in it, so copies may be used by several
// threads at once (the HTTP client is shared by handle and allows that).
//
// Topics, with P the normalised topic prefix, D the normalised discovery
// prefix, C the camera id, S its slug (see `objectSlug`) and I the prefix's
// identifier form (see `identifierPrefix`; "brisqomvale_nvr" by default):
//
//   D/event/I_S_detections/config   discovery record, QoS 1, retained
//   P/status                        "online" (QoS 1) / "offline" (will, QoS 0), retained
//   P/cameras/C/detections          one event per detection, QoS 1
//   P/cameras/C/latest_detection    the same event, QoS 1, retained
//
// The entity's unique_id is I_S_detections and its device identifier I_S: two
// sidecars on one broker whose recorders both have a camera "1" keep apart
// as long as their topic prefixes differ in a letter or digit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "exporter/cursor.h"
#include "exporter/detection.h"
#include "sidecar/runtime.h"

namespace exporter {

// Where MQTT messages go. The process attaches its MQTT client; tests attach
// a recorder of what was published.
class Publisher {
 public:
  virtual ~Publisher() = default;
  // Publishes one message with QoS 1 and returns once the broker has
  // acknowledged it.
  [[nodiscard]] virtual base::Status publishQos1(const base::Context& ctx, std::string_view topic,
                                                 std::string_view payload, bool retain) = 0;
};

inline constexpr std::int64_t kDefaultPageSize = 100;
inline constexpr std::int64_t kDefaultMaxPagesPerPoll = 10;

struct PageBounds {
  std::int64_t pageSize = kDefaultPageSize;
  std::int64_t maxPages = kDefaultMaxPagesPerPoll;
};

// The outcome of one poll: the cursor behind the last row that was handled
// completely, and the error that ended the poll early, if any.
struct PollResult {
  Cursor cursor{};
  std::optional<base::Error> err{};
};

struct Bridge {
  // Null for the heartbeat's copy, which publishes nothing.
  std::shared_ptr<exporter::Publisher> publisher{};
  // Null sends with the process-wide default HTTP client.
  std::shared_ptr<base::HttpClient> client{};
  std::string nvrBaseUrl{};
  std::string nvrToken{};  // may be empty
  std::string cameraId{};  // used as given in topics, identifiers and requests
  std::string cameraName{};
  std::string source{};               // optional source filter of the feed
  std::vector<std::string> labels{};  // label filter and event types; empty: every label, default types
  double minimumConfidence = 0;       // 0 to 1
  std::string topicPrefix{};
  std::string discoveryPrefix{};
  std::int64_t pageSize = 0;         // see pageBounds
  std::int64_t maxPagesPerPoll = 0;  // see pageBounds

  // --- Settings, topics and the recorder (bridge.cpp)

  // The first problem that makes the record unusable for publishing, in this
  // order: no publisher, no base URL, an unsafe camera id, a confidence
  // outside 0..1, a bad topic prefix, a bad discovery prefix.
  [[nodiscard]] std::optional<base::Error> validate() const;
  // PageSize when it is 1..200 and MaxPagesPerPoll when it is 1..100; the
  // defaults (100 and 10) otherwise.
  [[nodiscard]] PageBounds pageBounds() const;
  // The host API client for this record's recorder.
  [[nodiscard]] sidecar::Runtime runtime() const;
  // Reports readiness and health to the recorder. Needs no publisher and no
  // valid topics.
  [[nodiscard]] base::Status heartbeat(const base::Context& ctx, bool ready, std::string_view health) const;

  // --- Labels and event types (labels.cpp)

  // The normalised labels announced to Home Assistant: the configured ones
  // (or person, vehicle, animal, motion when none are), without empty ones
  // and repeats, then "other" exactly once, last.
  [[nodiscard]] std::vector<std::string> eventTypes() const;
  // The event type of a detection: its label, else the recorder's event type,
  // when that normalises to one of `eventTypes`; "other" otherwise.
  [[nodiscard]] std::string eventType(const Detection& detection) const;
  // Whether a detection is published: confidence at least the minimum and,
  // when labels are configured, its label equal to one after normalising.
  [[nodiscard]] bool matches(const Detection& detection) const;

  // --- Home Assistant discovery (discovery.cpp)

  // Validates, then publishes the discovery record and "online", both
  // retained. Errors: validation's own, "encode discovery: ...", "publish
  // discovery: ...", "publish availability: ...".
  [[nodiscard]] base::Status publishDiscovery(const base::Context& ctx) const;

  // --- The recorder's detection feed (feed.cpp)

  // The URL of the page of at most `limit` rows after `cursor`.
  [[nodiscard]] base::Result<std::string> detectionsUrl(const Cursor& cursor, std::int64_t limit) const;
  // Fetches and decodes that page, rows in the order received.
  [[nodiscard]] base::Result<std::vector<Detection>> fetchDetections(const base::Context& ctx,
                                                                     const Cursor& cursor,
                                                                     std::int64_t limit) const;

  // --- The poll cycle (poll.cpp)

  // Pages through the feed from `cursor` on (at most maxPages requests),
  // publishes every matching row on the detections topic and then, retained,
  // on the latest-detection topic, and moves the cursor past every row. On
  // every way out the returned cursor stands behind the last row handled
  // completely, so saving it never skips a detection.
  [[nodiscard]] PollResult pollOnce(const base::Context& ctx, const Cursor& cursor) const;
  // The message published for `detection`.
  [[nodiscard]] DetectionEvent detectionEvent(const Detection& detection) const;
};

// `prefix` without surrounding white space and without leading and trailing
// "/"; fails when that is empty, holds "+", "#" or NUL, or has an empty or
// blank level.
[[nodiscard]] base::Result<std::string> normalizeTopicPrefix(std::string_view prefix);
// Whether `value`, trimmed, is non-empty and made of ASCII letters, digits,
// "-", "_" and "." only, so it can neither add nor break topic levels.
[[nodiscard]] bool safeIdentifier(std::string_view value);
// `value` with every "." and "-" replaced by "_".
[[nodiscard]] std::string objectSlug(std::string_view value);
// The topic prefix as it leads identifiers (discovery object id, unique_id,
// device identifier, MQTT client id): ASCII letters and digits kept as they
// are, every other character, and every byte that is not valid UTF-8, turned
// into one `replacement`. "brisqomvale/nvr" becomes "brisqomvale_nvr" with
// '_'. Prefixes that differ only in replaced characters ("site2/nvr",
// "site2_nvr") give the same result.
[[nodiscard]] std::string identifierPrefix(std::string_view normalizedTopicPrefix, char replacement);

// `label` trimmed and lower-cased, letters and decimal digits kept, runs of
// "-", "_" and white space turned into one "_" between them, everything else
// dropped: "Pick-up (4x4)" becomes "pick_up_4x4".
[[nodiscard]] std::string normalizedLabel(std::string_view label);

// `cursor` moved to the row `detection`: its time and its id.
[[nodiscard]] Cursor cursorAfter(const Cursor& cursor, const Detection& detection);

}  // namespace exporter
