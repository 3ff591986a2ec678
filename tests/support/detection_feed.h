// A camera's detection feed served by the fake recorder the way the recorder
// serves it: rows in ascending order, each request answered with at most
// `limit` rows after the position named by from and after_id. Rows can be
// added while the feed is being read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/url.h"
#include "support/fake_recorder.h"

namespace support {

struct FeedRow {
  std::int64_t id = 0;  // sent as a JSON string; ids grow with every row
  std::int64_t timeMs = 0;
  std::string label = "person";
  double confidence = 0.9;
  std::string eventType = "person";
  std::string source = "main";
};

// The first value of the query parameter `name` as a whole decimal number;
// nullopt when it is absent or not one.
std::optional<std::int64_t> queryNumber(const base::QueryValues& query, const std::string& name);

// One row as the recorder writes it.
std::string feedRowJson(const FeedRow& row);

class DetectionFeed {
 public:
  // Serves GET /api/plugin/detections/<cameraId> on `recorder`. Declare it
  // after the recorder, so that it outlives every request the recorder serves.
  DetectionFeed(FakeRecorder& recorder, const std::string& cameraId);
  DetectionFeed(const DetectionFeed&) = delete;
  DetectionFeed& operator=(const DetectionFeed&) = delete;
  ~DetectionFeed();

  // Appends a row; its id must be above every earlier one, its time at least
  // every earlier one.
  void add(FeedRow row);
  // Appends rows with ids first..last, one millisecond apart from `timeMs`.
  void addRange(std::int64_t first, std::int64_t last, std::int64_t timeMs = 1'700'000'000'000);
  std::size_t size() const;

  // How many requests the feed has answered.
  std::size_t requests() const;

  // Holds each answer back by `delay` from now on: a slow recorder.
  void setDelay(std::chrono::milliseconds delay);
  // Answers each request with `status` and no rows from now on, until it is
  // set back to 200: a recorder that fails.
  void setStatus(int status);

 private:
  Answer answer(const RecordedRequest& req);

  mutable std::mutex mu_;
  std::vector<FeedRow> rows_;
  std::size_t requests_ = 0;
  std::chrono::milliseconds delay_{0};
  int status_ = 200;
};

}  // namespace support
