// One camera's export settings, in one plain record: the channel to the
// recorder, the camera and its topics, the filters and the paging limits.
// The camera id and the topic prefixes are checked values
// (recorder/camera_id.h, homeassistant/topics.h), and the topics are made
// from them once, so a record holds nothing that the exporter could refuse:
// the exporter and its detection feed are made from one without a check of
// their own (exporter.h, recorder/feed.h). It is read-only once
// built, so copies may be used by several threads at once (the HTTP client is
// shared by handle and allows that).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "homeassistant/topics.h"
#include "recorder/camera_id.h"
#include "recorder/client.h"

namespace exporter {

inline constexpr std::int64_t kDefaultPageSize = 100;
inline constexpr std::int64_t kDefaultMaxPagesPerPoll = 10;

struct PageBounds {
  std::int64_t pageSize = kDefaultPageSize;
  std::int64_t maxPages = kDefaultMaxPagesPerPoll;
};

struct ExportSettings {
  // The camera id and the prefixes, with every topic and identifier made
  // from them.
  homeassistant::Topics topics;
  // Null sends with the process-wide default HTTP client.
  std::shared_ptr<base::HttpClient> client{};
  std::string nvrBaseUrl{};  // an http or https URL, as the settings check it
  std::string nvrToken{};    // may be empty
  std::string cameraName{};
  std::string source{};               // optional source filter of the feed
  std::vector<std::string> labels{};  // label filter and event types; empty: every label, default types
  double minimumConfidence = 0;       // 0 to 1, as the settings check it
  // Matching rows older than this when they would be published get no event,
  // only the retained latest copy; zero or less: no limit.
  std::chrono::milliseconds maxDetectionAge{0};
  std::int64_t pageSize = 0;         // see pageBounds
  std::int64_t maxPagesPerPoll = 0;  // see pageBounds

  // The camera, as its topics were made for it.
  [[nodiscard]] const recorder::CameraId& cameraId() const { return topics.cameraId(); }
  // pageSize when it is 1..200 and maxPagesPerPoll when it is 1..100; the
  // defaults (100 and 10) otherwise.
  [[nodiscard]] PageBounds pageBounds() const;
  // The client of this record's recorder.
  [[nodiscard]] recorder::RecorderClient recorder() const;

  bool operator==(const ExportSettings&) const = default;
};

}  // namespace exporter
