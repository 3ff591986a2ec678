// The recorder's detection feed of one camera: the URL of a page after a
// cursor, and the page itself, fetched with the bearer token and decoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "recorder/camera_id.h"
#include "recorder/client.h"
#include "recorder/cursor.h"
#include "recorder/detection.h"

namespace recorder {

struct DetectionFeed {
  RecorderClient recorder;  // the recorder's base URL, token and HTTP client
  CameraId cameraId;
  std::string source{};  // sent trimmed; blank asks for every source

  // The URL of the page of at most `limit` rows after `cursor`, as the
  // request takes it and as text.
  base::Result<base::Url> detectionsRequestUrl(const Cursor& cursor, std::int64_t limit) const;
  base::Result<std::string> detectionsUrl(const Cursor& cursor, std::int64_t limit) const;
  // Fetches and decodes that page, rows in the order received. A status
  // outside 200 to 299 fails as statusError says, a refused token
  // (401, 403) of kind unauthorized.
  base::Result<std::vector<Detection>> fetchDetections(const base::Context& ctx, const Cursor& cursor,
                                                       std::int64_t limit) const;
};

}  // namespace recorder
