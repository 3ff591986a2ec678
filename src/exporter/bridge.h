// One camera's export settings, in one plain record: the channel to the
// recorder, the camera, the filters, the topic prefixes and the paging
// limits; their validation; and the text rules for topics and identifiers.
// The exporter, the detection feed and the topics are made from a `Bridge`
// (exporter.h, feed.h, topics.h). It is read-only once built, so copies may be
// used by several threads at once (the HTTP client is shared by handle and
// allows that).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "sidecar/runtime.h"

namespace exporter {

inline constexpr std::int64_t kDefaultPageSize = 100;
inline constexpr std::int64_t kDefaultMaxPagesPerPoll = 10;

struct PageBounds {
  std::int64_t pageSize = kDefaultPageSize;
  std::int64_t maxPages = kDefaultMaxPagesPerPoll;
};

struct Bridge {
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

  // The first problem that makes the record unusable for exporting, in this
  // order: no base URL, an unsafe camera id, a confidence outside 0..1, a bad
  // topic prefix, a bad discovery prefix.
  [[nodiscard]] std::optional<base::Error> validate() const;
  // pageSize when it is 1..200 and maxPagesPerPoll when it is 1..100; the
  // defaults (100 and 10) otherwise.
  [[nodiscard]] PageBounds pageBounds() const;
  // The host API client for this record's recorder.
  [[nodiscard]] sidecar::Runtime runtime() const;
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

}  // namespace exporter
