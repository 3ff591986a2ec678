/*
 * Pins down how saveCursor and loadCursor treat the cursor file: its exact text, when a stored
 * cursor is taken up, when a fresh one is returned instead, and which errors come back. A load
 * reads the file, checks its values, and then compares the stored binding with the configured
 * camera and source; a mismatch gives a fresh cursor at the initial time. A broken file is
 * therefore an error even if it belongs to another feed. The tests prepare files in a temporary
 * directory, load them, and often look at the disk again, because loading must leave it as it was.
 */
#include "recorder/cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace recorder {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kInitial = 1752729940000;  // where a fresh cursor starts in these tests

class CursorStore : public ::testing::Test {
 protected:
  // The temporary stream is flushed and closed at the end of the statement, so a load that follows
  // sees the whole content; opening it truncates what was there. Binary mode keeps the bytes as
  // given.
  void writeFile(const std::string& content) const { std::ofstream(path_, std::ios::binary) << content; }
  std::string readFile() const { return support::readFile(path_); }
  // Every name in the test directory, so that a file written by a load shows.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

  support::TempDir tempDir_{"cursor-test"};
  // Built from the member above and used by the one below: members initialise in declaration
  // order, so these three must keep theirs.
  const fs::path dir_ = tempDir_.path();
  const std::string path_ = (dir_ / "cursor.json").string();
};

TEST_F(CursorStore, SaveWritesOneCompactLine) {
  struct Case {
    Cursor cursor;
    std::string want;
  };
  // An empty source and an empty after_id are left out of the JSON rather than written as "": the
  // first case has no source, the second no after_id.
  const Case cases[] = {
      {{detectionFeedBinding("driveway", ""), 1752730000000, "42"},
       R"({"binding":{"version":1,"resource":"detections","camera_id":"driveway","mode":"ingest"},)"
       R"("from_ms":1752730000000,"after_id":"42"})"
       "\n"},
      {freshCursor("driveway", "edge", kInitial),
       R"({"binding":{"version":1,"resource":"detections","camera_id":"driveway","source":"edge","mode":"ingest"},)"
       R"("from_ms":1752729940000})"
       "\n"},
  };
  for (const Case& c : cases) {
    const auto saved = saveCursor(path_, c.cursor);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(readFile(), c.want);
  }
  // Two saves leave one name, so no temporary file stays behind.
  EXPECT_EQ(names(), std::vector<std::string>{"cursor.json"});
}

TEST_F(CursorStore, SavedCursorLoadsBackEqual) {
  // The last case starts at 0, not kInitial, so a load that wrongly fell back to a fresh cursor
  // would not compare equal. The second holds the largest signed 64-bit id.
  const Cursor cases[] = {
      {detectionFeedBinding("driveway", ""), 1752730000000, "42"},
      {detectionFeedBinding("driveway", "edge"), 1752730000000, "9223372036854775807"},
      freshCursor("driveway", "edge", 0),
  };
  for (const Cursor& cursor : cases) {
    ASSERT_TRUE(saveCursor(path_, cursor).has_value());
    const auto loaded = loadCursor(path_, "driveway", cursor.binding.source, kInitial);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, cursor) << readFile();
  }
}

TEST_F(CursorStore, MissingFileGivesAFreshCursorAndWritesNothing) {
  // A missing parent directory counts as a missing file too, not as a read error.
  for (const std::string& path : {path_, (dir_ / "no/such/dir/cursor.json").string()}) {
    const auto loaded = loadCursor(path, " driveway ", " edge ", kInitial);
    ASSERT_TRUE(loaded.has_value()) << path << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, (Cursor{detectionFeedBinding("driveway", "edge"), kInitial, ""})) << path;
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(CursorStore, StoredCursorOfTheSameFeedComesBackWhateverItsTime) {
  // From the epoch through a day (86'400'000 ms) either side of kInitial to the largest value: a
  // stored time is neither clamped to the initial time nor aged out.
  const std::int64_t times[] = {0, 1, kInitial - 86'400'000, kInitial + 86'400'000,
                                std::numeric_limits<std::int64_t>::max()};
  for (const std::int64_t fromMs : times) {
    const Cursor stored{detectionFeedBinding("driveway", ""), fromMs, "7"};
    ASSERT_TRUE(saveCursor(path_, stored).has_value());
    const auto loaded = loadCursor(path_, "driveway", "", kInitial);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, stored) << fromMs;
  }
}

TEST_F(CursorStore, StoredCursorOfAnotherFeedGivesAFreshOneAndStaysOnDisk) {
  struct Case {
    const char* content;
    const char* source;  // the source configured now
  };
  // The comparison is exact: "Edge" is not "edge", and a stored " driveway" is not trimmed
  // although a configured id is. A source on one side alone is a mismatch too. A missing or null
  // binding is well-formed JSON that names no feed, so it gives a fresh cursor and no error.
  const Case cases[] = {
      {R"({"binding":{"version":1,"resource":"detections","camera_id":"garden","mode":"ingest"},"from_ms":5,"after_id":"9"})",
       ""},
      {R"({"binding":{"version":1,"resource":"detections","camera_id":"driveway","source":"edge","mode":"ingest"},"from_ms":5})",
       "core"},
      {R"({"binding":{"version":1,"resource":"detections","camera_id":"driveway","source":"edge","mode":"ingest"},"from_ms":5})",
       ""},
      {R"({"binding":{"version":1,"resource":"detections","camera_id":"driveway","mode":"ingest"},"from_ms":5})",
       "edge"},
      {R"({"binding":{"version":1,"resource":"detections","camera_id":"driveway","source":"Edge","mode":"ingest"},"from_ms":5})",
       "edge"},
      {R"({"binding":{"version":1,"resource":"detections","camera_id":" driveway","mode":"ingest"},"from_ms":5})",
       ""},
      {R"({"binding":{"version":0,"resource":"detections","camera_id":"driveway","mode":"ingest"},"from_ms":5})",
       ""},
      {R"({"binding":{"version":2,"resource":"detections","camera_id":"driveway","mode":"ingest"},"from_ms":5})",
       ""},
      {R"({"binding":{"version":1,"resource":"events","camera_id":"driveway","mode":"ingest"},"from_ms":5})",
       ""},
      {R"({"from_ms":5,"after_id":"9"})", ""},
      {R"({"binding":null,"from_ms":5})", ""},
      {"null", ""},
      {"{}\n", ""},
  };
  for (const Case& c : cases) {
    writeFile(c.content);
    const auto loaded = loadCursor(path_, "driveway", c.source, kInitial);
    ASSERT_TRUE(loaded.has_value()) << c.content << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, freshCursor("driveway", c.source, kInitial)) << c.content << " / source " << c.source;
    // The other feed's position survives the load; it takes a later save to overwrite it.
    EXPECT_EQ(readFile(), c.content);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"cursor.json"});
}

TEST_F(CursorStore, StoredAfterIDIsKeptAsWrittenWhenItIsAPositiveInteger) {
  // Both "+42" and "0042" pass and keep their spelling, where decodeDetections refuses such forms
  // in a new row. An empty string means no after_id.
  for (const char* afterId : {"42", "+42", "0042", "9223372036854775807", ""}) {
    const std::string content =
        std::string(
            R"({"binding":{"version":1,"resource":"detections","camera_id":"driveway","mode":"ingest"},)") +
        R"("from_ms":1752730000000,"after_id":")" + afterId + "\"}\n";
    writeFile(content);
    const auto loaded = loadCursor(path_, "driveway", "", kInitial);
    ASSERT_TRUE(loaded.has_value()) << afterId << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, (Cursor{detectionFeedBinding("driveway", ""), 1752730000000, afterId}));
  }
}

TEST_F(CursorStore, BrokenStoredCursorIsAnErrorWhicheverFeedItBelongsTo) {
  const std::string driveway =
      R"({"binding":{"version":1,"resource":"detections","camera_id":"driveway","mode":"ingest"},)";
  // Not the feed the loads below ask for: its bad values must still be reported, which shows that
  // checking comes before comparing.
  const std::string garden =
      R"({"binding":{"version":1,"resource":"detections","camera_id":"garden","mode":"ingest"},)";
  // Every text names the file, so that a log line alone says which to mend.
  const std::string decode = "decode cursor " + path_ + ": ";
  const std::string badFromMs = decode + "from_ms must be non-negative";
  const std::string badAfterId = decode + "after_id must be a positive integer string";
  struct Case {
    std::string content;
    std::string want;  // the whole message, or its beginning when it ends in ": "
  };
  // The from_ms check comes before the after_id check, so -1 together with "abc" reports from_ms.
  // An after_id must fit a signed 64-bit integer: 9223372036854775807 passes in the test above,
  // one more fails here. Values of the wrong JSON type, such as "5" or 1.5 for from_ms, fail
  // earlier, in decoding.
  const Case cases[] = {
      {"", decode},
      {" \n", decode},
      {"{", decode},
      {driveway + R"("from_ms":"5"})", decode},
      {driveway + R"("from_ms":1.5})", decode},
      {driveway + R"("from_ms":5,"after_id":42})", decode},
      {R"({"binding":"driveway","from_ms":5})", decode},
      {driveway + R"("from_ms":-1})", badFromMs},
      {garden + R"("from_ms":-1})", badFromMs},
      {garden + R"("from_ms":-1,"after_id":"abc"})", badFromMs},
      {driveway + R"("from_ms":5,"after_id":"abc"})", badAfterId},
      {driveway + R"("from_ms":5,"after_id":"0"})", badAfterId},
      {driveway + R"("from_ms":5,"after_id":"-0"})", badAfterId},
      {driveway + R"("from_ms":5,"after_id":"-5"})", badAfterId},
      {driveway + R"("from_ms":5,"after_id":" 42"})", badAfterId},
      {driveway + R"("from_ms":5,"after_id":"42 "})", badAfterId},
      {driveway + R"("from_ms":5,"after_id":"+"})", badAfterId},
      {driveway + R"("from_ms":5,"after_id":"+-4"})", badAfterId},
      {driveway + R"("from_ms":5,"after_id":"4.0"})", badAfterId},
      {driveway + R"("from_ms":5,"after_id":"0x2a"})", badAfterId},
      {driveway + R"("from_ms":5,"after_id":"9223372036854775808"})", badAfterId},
      {driveway + R"("from_ms":5,"after_id":"-9223372036854775809"})", badAfterId},
      {garden + R"("from_ms":5,"after_id":"abc"})", badAfterId},
  };
  for (const Case& c : cases) {
    writeFile(c.content);
    const auto loaded = loadCursor(path_, "driveway", "", kInitial);
    ASSERT_FALSE(loaded.has_value()) << c.content;
    const std::string& message = loaded.error().message();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.want)) << c.content << " -> " << message;
      EXPECT_GT(message.size(), c.want.size()) << c.content << " -> " << message;
    } else {
      EXPECT_EQ(message, c.want) << c.content;
    }
    EXPECT_NE(loaded.error().cause(), nullptr) << c.content;
    EXPECT_EQ(readFile(), c.content);
  }
}

TEST_F(CursorStore, NegativeStartIsAnErrorUnlessTheFileCannotBeRead) {
  const Cursor stored{detectionFeedBinding("driveway", ""), 1752730000000, "42"};
  ASSERT_TRUE(saveCursor((dir_ / "kept/cursor.json").string(), stored).has_value());
  // A regular file in the place of a directory makes opening a path beneath it fail in another way
  // than absence does.
  std::ofstream((dir_ / "plain").string()) << "{}";
  fs::create_directory(dir_ / "dir.json");

  struct Case {
    std::string path;
    std::int64_t initial;
    std::string want;  // the whole message, or its beginning when it ends in ": "
  };
  const std::string dir = (dir_ / "dir.json").string();
  const std::string underPlain = (dir_ / "plain/cursor.json").string();
  // The file is read before the start is judged: with -1, an unreadable path reports the read
  // error, while a missing file or a good stored cursor reports the negative start, even though
  // the stored one would not need it.
  const Case cases[] = {
      {path_, -1, "initial from_ms must be non-negative"},
      {(dir_ / "kept/cursor.json").string(), -1, "initial from_ms must be non-negative"},
      {dir, -1, "read cursor " + dir + ": read: is a directory"},
      {dir, kInitial, "read cursor " + dir + ": read: is a directory"},
      {underPlain, -1, "read cursor " + underPlain + ": open: not a directory"},
      {underPlain, kInitial, "read cursor " + underPlain + ": open: not a directory"},
  };
  for (const Case& c : cases) {
    const auto loaded = loadCursor(c.path, "driveway", "", c.initial);
    ASSERT_FALSE(loaded.has_value()) << c.path << " " << c.initial;
    const std::string& message = loaded.error().message();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.want)) << c.path << " -> " << message;
      EXPECT_NE(loaded.error().cause(), nullptr);
    } else {
      EXPECT_EQ(message, c.want) << c.path;
      EXPECT_EQ(loaded.error().cause() != nullptr, c.want.starts_with("read cursor ")) << c.path;
    }
  }
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(CursorStore, SaveReportsTheStateFileErrorUnchanged) {
  // A directory at the target lets the temporary file be written but makes the final rename fail.
  fs::create_directory(path_);
  const auto saved = saveCursor(path_, freshCursor("driveway", "", kInitial));
  ASSERT_FALSE(saved.has_value());
  // The temporary file lies in the target's own directory; the rest of its name is left open, so
  // just the beginning of the message is compared.
  EXPECT_TRUE(saved.error().message().starts_with("replace cursor " + path_ + ": rename " + dir_.string() +
                                                  "/.cursor-"))
      << saved.error().message();
  EXPECT_TRUE(fs::is_directory(path_));
}

}  // namespace
}  // namespace recorder
