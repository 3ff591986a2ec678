// One row of the recorder's detection feed as it arrives (`Detection`), the
// rules its id and texts are held to, and the decoding of a page of rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace recorder {

struct Detection {
  std::string id{};         // a JSON string that isDetectionIdText takes; becomes the cursor's after_id
  std::int64_t timeMs = 0;  // required, not negative; becomes the cursor's from_ms
  std::int64_t playbackMs = 0;
  std::int64_t channel = 0;
  std::string eventType{};
  std::string label{};
  double confidence = 0;
  std::string source{};

  bool operator==(const Detection&) const = default;
};

// Whether `text` is a row's id as the recorder writes one: a positive
// decimal integer in its one form, ^[1-9][0-9]*$, within the signed 64-bit
// range. "+7" and "007" name the same number as "7" but not the same text,
// and the text goes into the delivery id and back to the recorder as the
// after_id, so they are refused like "abc".
[[nodiscard]] bool isDetectionIdText(std::string_view text);

// The most bytes a row's label, event type or source keeps: far above any
// real one, and low enough that an event with all three at their longest
// stays below the 16 KiB beyond which Home Assistant's recorder keeps none
// of a state's attributes. A row that carries megabytes there still goes
// out, cut.
inline constexpr std::size_t kMaxRowTextBytes = 4096;

// The rows of one page of the feed: the first JSON value of `body`, which
// must be an array of row objects (or null: no rows); what follows it is
// ignored. Every row must hold an id that isDetectionIdText takes and a
// time_ms that is not negative, or the whole page fails: the failure names
// the first such row, as in `[2].id: "abc" is not a positive integer`. A
// label, event type or source longer than kMaxRowTextBytes is cut to that
// many bytes, the "..." it then ends in included, never inside a UTF-8
// sequence.
base::Result<std::vector<Detection>> decodeDetections(std::string_view body);

}  // namespace recorder
