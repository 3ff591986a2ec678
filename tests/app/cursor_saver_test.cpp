// How cursor.json keeps up with the position the sessions reach: a write only
// when the position moved past what the file holds, and a run of failed
// writes said once as it starts and once as it ends, with the health text
// carrying it meanwhile.
#include "app/cursor_saver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/health.h"
#include "support/files.h"
#include "support/log_sink.h"
#include "support/temp_dir.h"

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kStartMs = 1'699'999'999'000;

// A state directory of its own under a temporary one, so that a test can put
// a regular file in its place: no write goes through that, also for root,
// whom a directory's permissions would not stop.
class CursorSaverTest : public ::testing::Test {
 protected:
  CursorSaverTest() { fs::create_directory(dir_); }

  // The fresh cursor, which stands for a missing file.
  static recorder::Cursor fresh() { return recorder::freshCursor("driveway", "", kStartMs); }
  // The position after row `id`.
  static recorder::Cursor after(std::int64_t id) {
    recorder::Cursor cursor = fresh();
    cursor.fromMs = kStartMs + id;
    cursor.afterId = std::to_string(id);
    return cursor;
  }

  std::optional<recorder::Cursor> stored() const {
    if (!fs::exists(path_)) return std::nullopt;
    auto loaded = recorder::loadCursor(path_, "driveway", "", kStartMs);
    if (!loaded) return std::nullopt;
    return *loaded;
  }

  // Writes fail from now on: a regular file stands where the directory was.
  void breakDirectory() {
    fs::remove_all(dir_);
    std::ofstream(dir_, std::ios::binary) << "not a directory";
  }
  void mendDirectory() {
    fs::remove(dir_);
    fs::create_directory(dir_);
  }

  // The lines logged since the last call, from " level=" on.
  std::vector<std::string> newLines() {
    const auto lines = sink_.lines();
    std::vector<std::string> out;
    for (; read_ < lines.size(); ++read_)
      out.push_back(lines[read_].substr(lines[read_].find(" level=") + 1));
    return out;
  }

  support::TempDir tmp_{"ham-cursor-saver"};
  const fs::path dir_ = tmp_.path() / "state";
  const std::string path_ = (dir_ / "cursor.json").string();
  support::LogSink sink_;
  base::Logger log_{sink_.fd(), base::Level::kInfo};
  DeliveryHealth health_;
  CursorSaver saver_{path_, fresh(), log_, health_};

 private:
  std::size_t read_ = 0;
};

// What the file holds is never written again: not the fresh cursor of a
// missing file, nor a position saved before, even when the file was changed
// behind the saver's back since (it believes the file, which only it writes).
TEST_F(CursorSaverTest, KeepWritesOnlyAPositionTheFileDoesNotHold) {
  saver_.saveIfMoved(fresh());
  EXPECT_FALSE(fs::exists(path_)) << "the fresh cursor was written";

  saver_.saveIfMoved(after(3));
  EXPECT_EQ(stored(), after(3));

  std::ofstream(path_, std::ios::binary) << "left alone";
  saver_.saveIfMoved(after(3));
  EXPECT_EQ(support::readFile(path_), "left alone") << "an unchanged position was written again";

  saver_.saveIfMoved(after(5));
  EXPECT_EQ(stored(), after(5));
  EXPECT_EQ(sink_.text(), "");
  EXPECT_EQ(health_.snapshot(), (DeliveryHealth::Snapshot{false, std::string(kHealthConnecting)}));
}

// However many saves of a run fail, one ERROR says it as it starts, and the
// save that ends it one INFO with how long the file lagged and the position
// it now holds; the health text says the position is not saved meanwhile,
// and the readiness stays, since detections still go out. The next run is
// said again.
TEST_F(CursorSaverTest, ARunOfFailedSavesIsSaidOnceAsItStartsAndOnceAsItEnds) {
  health_.set(true, kHealthConnected);
  const DeliveryHealth::Snapshot healthy{true, std::string(kHealthConnected)};
  const DeliveryHealth::Snapshot unsaved{true,
                                         std::string(kHealthConnected) + std::string(kHealthPositionUnsaved)};
  const std::string failed = "level=ERROR msg=\"save cursor\" err=\"create cursor directory " +
                             dir_.string() + ": mkdir: not a directory\"";

  for (const std::int64_t first : {1, 4}) {
    SCOPED_TRACE(first == 1 ? "the first run of failures" : "the next run");
    breakDirectory();
    saver_.saveIfMoved(after(first));
    const auto said = newLines();
    EXPECT_EQ(said, std::vector<std::string>{failed});
    EXPECT_EQ(health_.snapshot(), unsaved);

    // Every later save of the run fails in silence; the file holds nothing.
    saver_.saveIfMoved(after(first + 1));
    saver_.saveIfMoved(after(first + 2));
    EXPECT_EQ(newLines(), std::vector<std::string>{});
    EXPECT_EQ(health_.snapshot(), unsaved);
    EXPECT_FALSE(fs::exists(path_));

    // The first save that goes through writes the latest position and ends
    // the run; the next one, of the same position, says nothing.
    mendDirectory();
    saver_.saveIfMoved(after(first + 2));
    EXPECT_EQ(stored(), after(first + 2));
    const auto ended = newLines();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        ended[0],
        std::regex("level=INFO msg=\"cursor saved again\" lagged_ms=[0-9]+ "
                   "cursor_ms=" +
                   std::to_string(kStartMs + first + 2) + " cursor_id=" + std::to_string(first + 2))))
        << ended[0];
    EXPECT_EQ(health_.snapshot(), healthy);
    saver_.saveIfMoved(after(first + 2));
    EXPECT_EQ(newLines(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace app
