/*
 * Checks the record that ties a stored cursor to one detection feed: how it is made, compared,
 * written and read. The helpers build a binding with a fixed resource and mode and turn it into
 * JSON text, and the tests compare such bindings directly or after a trip through that text.
 * Trimming happens when a binding is made, not when one is matched, so a stored value with stray
 * spaces names a different feed.
 */
#include "recorder/feed_binding.h"

#include <gtest/gtest.h>

#include <string>

namespace recorder {
namespace {

// The binding of the recorder's detection feed, as the exporter makes it.
FeedBinding detectionFeedBinding(std::string_view cameraId, std::string_view source) {
  return feedBinding("detections", cameraId, source, "ingest");
}

std::string encode(const FeedBinding& binding) {
  base::json::Writer out;
  binding.writeJson(out);
  auto text = std::move(out).finish();
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has one to
  // return; a failed write is recorded and the caller gets an empty string.
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(FeedBinding, NewFeedBindingTrimsCameraAndSource) {
  // The no-break space and U+3000 are trimmed along with ASCII white space.
  const FeedBinding binding = detectionFeedBinding(" \tdriveway\u00a0\n", "\u3000edge  ");
  EXPECT_EQ(binding, (FeedBinding{1, "detections", "driveway", "edge", "ingest"}));
  EXPECT_EQ(detectionFeedBinding("driveway", "   ").source, "");
}

TEST(FeedBinding, MatchesOnlyTheSameFeedWithAPositiveVersion) {
  const FeedBinding expected = detectionFeedBinding("driveway", "edge");
  struct Case {
    const char* name;
    FeedBinding stored;
    FeedBinding expected;
    bool matches;
  };
  // The mismatches up to "other mode" differ from their expected binding in a single field, so a
  // failing row points at the field that the comparison overlooked.
  const Case cases[] = {
      {"same feed", {1, "detections", "driveway", "edge", "ingest"}, expected, true},
      {"source in other letter case", {1, "detections", "driveway", "Edge", "ingest"}, expected, false},
      {"camera in other letter case", {1, "detections", "Driveway", "edge", "ingest"}, expected, false},
      {"camera with spaces", {1, "detections", " driveway ", "edge", "ingest"}, expected, false},
      {"other camera", {1, "detections", "porch", "edge", "ingest"}, expected, false},
      {"no source stored, source set", {1, "detections", "driveway", "", "ingest"}, expected, false},
      {"source stored, none set",
       {1, "detections", "driveway", "edge", "ingest"},
       detectionFeedBinding("driveway", ""),
       false},
      {"version 2", {2, "detections", "driveway", "edge", "ingest"}, expected, false},
      {"version 0", {0, "detections", "driveway", "edge", "ingest"}, expected, false},
      {"other resource", {1, "events", "driveway", "edge", "ingest"}, expected, false},
      {"other mode", {1, "detections", "driveway", "edge", "replay"}, expected, false},
      // Equal but not positive: a zero binding (a record read from null) never
      // matches, not even another zero binding.
      {"both version 0",
       {0, "detections", "driveway", "edge", "ingest"},
       {0, "detections", "driveway", "edge", "ingest"},
       false},
      {"both empty", {}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.stored.matches(c.expected), c.matches) << c.name;
  }
}

TEST(FeedBinding, WritesSourceOnlyWhenSet) {
  EXPECT_EQ(encode(detectionFeedBinding("driveway", "")),
            R"({"version":1,"resource":"detections","camera_id":"driveway","mode":"ingest"})");
  EXPECT_EQ(
      encode(detectionFeedBinding("driveway", "edge")),
      R"({"version":1,"resource":"detections","camera_id":"driveway","source":"edge","mode":"ingest"})");
}

TEST(FeedBinding, ReadsBackWhatItWrites) {
  for (const char* source : {"", "edge"}) {
    const FeedBinding written = detectionFeedBinding("driveway", source);
    FeedBinding read;
    ASSERT_TRUE(base::json::readOne(encode(written), read.jsonSlot()).has_value()) << source;
    EXPECT_EQ(read, written) << source;
    EXPECT_TRUE(read.matches(written)) << source;
  }
}

TEST(FeedBinding, StoredWithoutOrWithEmptySourceMatchesNoSource) {
  const FeedBinding expected = detectionFeedBinding("driveway", "");
  // An absent, empty or null source reads as no source. The third text also shows that key order
  // does not matter and that an unknown key is skipped, nested values and all.
  for (
      const char* text : {
          R"({"version":1,"resource":"detections","camera_id":"driveway","mode":"ingest"})",
          R"({"version":1,"resource":"detections","camera_id":"driveway","source":"","mode":"ingest"})",
          R"({"mode":"ingest","source":null,"camera_id":"driveway","resource":"detections","version":1,"x":[{}]})",
      }) {
    FeedBinding stored;
    ASSERT_TRUE(base::json::readOne(text, stored.jsonSlot()).has_value()) << text;
    EXPECT_TRUE(stored.matches(expected)) << text;
  }
}

TEST(FeedBinding, ReadRefusesWrongTypes) {
  // The version must be written as a plain integer: 1e0 equals 1 but is refused for its form.
  // Types are not converted either, so "1" is no version and 7 no camera id.
  for (const char* text : {
           R"({"version":"1"})",
           R"({"version":1.5})",
           R"({"version":1e0})",
           R"({"camera_id":7})",
           R"({"source":["edge"]})",
       }) {
    FeedBinding stored;
    EXPECT_FALSE(base::json::readOne(text, stored.jsonSlot()).has_value()) << text;
  }
}

}  // namespace
}  // namespace recorder
