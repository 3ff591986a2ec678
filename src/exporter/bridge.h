// One camera's export settings, in one plain record: the channel to the
// recorder, the camera, the filters, the topic prefixes and the paging
// limits, and their validation (the text rules for topics and identifiers
// are in topics.h). The exporter, the detection feed and the topics are made from a `Bridge`
// (exporter.h, feed.h, topics.h). It is read-only once built, so copies may be
// used by several threads at once (the HTTP client is shared by handle and
// allows that).
#pragma once

#include <chrono>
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
  // Matching rows older than this when they would be published get no event,
  // only the retained latest copy; zero or less: no limit.
  std::chrono::milliseconds maxDetectionAge{0};
  std::int64_t pageSize = 0;         // see pageBounds
  std::int64_t maxPagesPerPoll = 0;  // see pageBounds

  // The first problem that makes the record unusable for exporting, in this
  // order: no base URL, an unsafe camera id, a confidence outside 0..1, a bad
  // topic prefix, a bad discovery prefix, a client id or topic longer than
  // MQTT carries.
  [[nodiscard]] std::optional<base::Error> validate() const;
  // pageSize when it is 1..200 and maxPagesPerPoll when it is 1..100; the
  // defaults (100 and 10) otherwise.
  [[nodiscard]] PageBounds pageBounds() const;
  // The host API client for this record's recorder.
  [[nodiscard]] sidecar::Runtime runtime() const;
};

}  // namespace exporter
