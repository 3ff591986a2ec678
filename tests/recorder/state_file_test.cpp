#include "recorder/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "recorder/feed_binding.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace recorder {
namespace {

namespace fs = std::filesystem;
using support::readFile;

// A record shaped like the ones stored in practice: a nested binding, an
// integer, an optional text and a float (which can fail to encode).
struct Note {
  FeedBinding binding;
  std::int64_t count = 0;
  std::string text;
  double ratio = 0;

  void writeJson(base::json::Writer& out) const {
    out.beginObject();
    out.key("binding");
    binding.writeJson(out);
    out.key("count").value(count);
    if (!text.empty()) out.key("text").value(text);
    out.key("ratio").value(ratio);
    out.endObject();
  }

  base::json::Slot jsonSlot() {
    return base::json::Slot::object([this](std::string_view key) -> std::optional<base::json::Slot> {
      if (key == "binding") return binding.jsonSlot();
      if (key == "count") return base::json::Slot::integer(count);
      if (key == "text") return base::json::Slot::text(text);
      if (key == "ratio") return base::json::Slot::number(ratio);
      return std::nullopt;
    });
  }

  bool operator==(const Note&) const = default;
};

const Note kSample{feedBinding("detections", "driveway", "edge", "ingest"), 42, "a<b", 0.5};
constexpr char kSampleText[] =
    R"({"binding":{"version":1,"resource":"detections","camera_id":"driveway","source":"edge","mode":"ingest"},)"
    R"("count":42,"text":"a\u003cb","ratio":0.5})"
    "\n";

// Sets the file-creation mask for one test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class StateFile : public ::testing::Test {
 protected:
  std::string at(const std::string& relative) const { return (dir_ / relative).string(); }

  static void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  // Every name below the test directory, so a stray temporary file shows.
  std::vector<std::string> tree() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      names.push_back(fs::relative(entry.path(), dir_).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  support::TempDir tempDir_{"state-file-test"};
  const fs::path dir_ = tempDir_.path();
};

TEST_F(StateFile, MissingFileOrDirectoryLoadsAsNotFound) {
  for (const std::string& path : {at("cursor.json"), at("no/such/dir/cursor.json")}) {
    Note note = kSample;
    const auto found = loadJson(path, "cursor", note);
    ASSERT_TRUE(found.has_value()) << path << ": " << found.error().message();
    EXPECT_FALSE(*found) << path;
    EXPECT_EQ(note, kSample) << path;
  }
  EXPECT_TRUE(tree().empty());
}

TEST_F(StateFile, LoadKeepsWhatTheTextLeavesOut) {
  struct Case {
    const char* content;
    Note want;
  };
  Note counted = kSample;
  counted.count = 7;
  const Case cases[] = {
      {"null", kSample},
      {" \n null\n", kSample},
      {R"({"count":7,"text":null,"binding":null,"extra":[1,{"ratio":"x"}]})"
       "\n",
       counted},
  };
  for (const Case& c : cases) {
    writeFile(at("cursor.json"), c.content);
    Note note = kSample;
    const auto found = loadJson(at("cursor.json"), "cursor", note);
    ASSERT_TRUE(found.has_value()) << c.content << ": " << found.error().message();
    EXPECT_TRUE(*found) << c.content;
    EXPECT_EQ(note, c.want) << c.content;
  }
}

TEST_F(StateFile, LoadFailsToDecodeAnythingButOneValue) {
  for (const char* content : {"", " \n\t ", R"({"count":1} x)", R"({"count":1}{"count":2})", "{\"count\":1",
                              R"({"count":"1"})", R"({"count":1.5})", R"({"binding":{"version":"1"}})"}) {
    writeFile(at("cursor.json"), content);
    Note note;
    const auto found = loadJson(at("cursor.json"), "cursor", note);
    ASSERT_FALSE(found.has_value()) << "[" << content << "]";
    const base::Error& error = found.error();
    const std::string prefix = "decode cursor " + at("cursor.json") + ": ";
    EXPECT_TRUE(error.message().starts_with(prefix)) << error.message();
    ASSERT_NE(error.cause(), nullptr);
    EXPECT_EQ(prefix + error.cause()->message(), error.message());
  }
}

// Only a regular file of a sane size is read: a FIFO without a writer would
// hold the start for ever and a device that never ends would fill the
// memory, so both are refused before a byte is read.
TEST_F(StateFile, LoadFailsToReadWhatIsNotAFile) {
  writeFile(at("plain"), "{}");
  fs::create_directory(at("cursor.json"));
  ASSERT_EQ(::mkfifo(at("fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", at("zero.json"));
  fs::create_symlink(at("nowhere"), at("dangling.json"));
  writeFile(at("huge.json"), std::string(1024 * 1024 + 1, ' '));
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {at("plain/cursor.json"), "read cursor " + at("plain/cursor.json") + ": open: not a directory"},
      {at("cursor.json"), "read cursor " + at("cursor.json") + ": read: is a directory"},
      {at("fifo.json"), "read cursor " + at("fifo.json") + ": read: is a FIFO, not a regular file"},
      {at("zero.json"),
       "read cursor " + at("zero.json") + ": read: is a character device, not a regular file"},
      {at("huge.json"), "read cursor " + at("huge.json") + ": read: is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    Note note = kSample;
    const auto found = loadJson(c.path, "cursor", note);
    ASSERT_FALSE(found.has_value()) << c.path;
    EXPECT_EQ(found.error().message(), c.want);
    EXPECT_NE(found.error().cause(), nullptr);
    EXPECT_EQ(note, kSample);
  }
  // A link to nothing is a missing file, and the largest file allowed is read.
  Note note = kSample;
  const auto dangling = loadJson(at("dangling.json"), "cursor", note);
  ASSERT_TRUE(dangling.has_value()) << dangling.error().message();
  EXPECT_FALSE(*dangling);
  writeFile(at("largest.json"), std::string(1024 * 1024 - 4, ' ') + "null");
  const auto largest = loadJson(at("largest.json"), "cursor", note);
  ASSERT_TRUE(largest.has_value()) << largest.error().message();
  EXPECT_TRUE(*largest);
}

// What a save cut short leaves, ".<label>-" and digits, goes at start; every
// other name stays, that of another label's save among them.
TEST_F(StateFile, StaleTemporaryFilesOfTheLabelAreRemoved) {
  const std::string path = at("state/cursor.json");
  ASSERT_TRUE(saveJsonAtomic(path, "cursor", kSample).has_value());
  const std::vector<std::string> stale = {".cursor-1", ".cursor-2779163018"};
  const std::vector<std::string> kept = {".cursor-",   ".cursor-12x", "cursor-1",       ".cursor.json-1",
                                         ".other-123", "notes.json",  ".cursor-1.json", "..cursor-1"};
  for (const auto& name : stale) writeFile(at("state/" + name), "{\"from_ms\":");
  for (const auto& name : kept) writeFile(at("state/" + name), "x");
  fs::create_directory(at("state/.cursor-3"));  // not ours to remove

  removeStaleTempFiles(path, "cursor");
  std::vector<std::string> want = {"state", "state/.cursor-3", "state/cursor.json"};
  for (const auto& name : kept) want.push_back("state/" + name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(tree(), want);
  EXPECT_EQ(readFile(path), kSampleText);

  // A missing directory has nothing to remove.
  removeStaleTempFiles(at("none/cursor.json"), "cursor");
  EXPECT_EQ(tree(), want);
}

TEST_F(StateFile, SaveWritesOneCompactLineThatLoadsBack) {
  const std::string path = at("a/b/cursor.json");
  ASSERT_TRUE(saveJsonAtomic(path, "cursor", kSample).has_value());
  EXPECT_EQ(readFile(path), kSampleText);

  Note loaded;
  const auto found = loadJson(path, "cursor", loaded);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_TRUE(*found);
  EXPECT_EQ(loaded, kSample);

  // A second save replaces the whole file; an empty text leaves its key out.
  Note next = kSample;
  next.text.clear();
  next.count = 43;
  ASSERT_TRUE(saveJsonAtomic(path, "cursor", next).has_value());
  EXPECT_EQ(readFile(path),
            R"({"binding":{"version":1,"resource":"detections","camera_id":"driveway","source":"edge",)"
            R"("mode":"ingest"},"count":43,"ratio":0.5})"
            "\n");
  EXPECT_EQ(tree(), (std::vector<std::string>{"a", "a/b", "a/b/cursor.json"}));
}

TEST_F(StateFile, SaveCreatesDirectoriesAndAPrivateFileUnderTheUmask) {
  struct Case {
    mode_t umask;
    mode_t directory;
    mode_t file;
  };
  for (const Case c :
       {Case{022, 0755, 0600}, Case{0, 0755, 0600}, Case{077, 0700, 0600}, Case{027, 0750, 0600}}) {
    SCOPED_TRACE(c.umask);
    const std::string top = at("m" + std::to_string(c.umask));
    const std::string path = top + "/state/cursor.json";
    {
      ScopedUmask mask(c.umask);
      ASSERT_TRUE(saveJsonAtomic(path, "cursor", kSample).has_value());
    }
    EXPECT_EQ(modeOf(top), c.directory);
    EXPECT_EQ(modeOf(top + "/state"), c.directory);
    EXPECT_EQ(modeOf(path), c.file);
  }

  // An older file with looser permissions is replaced, not rewritten in place.
  const std::string path = at("old.json");
  writeFile(path, "{}\n");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ScopedUmask mask(0);
  ASSERT_TRUE(saveJsonAtomic(path, "cursor", kSample).has_value());
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(readFile(path), kSampleText);
}

// Each failure leaves the target as it was and no temporary file behind, and
// names the target (its directory for the steps on that) once, and the file
// or directory the failing call was made on when that is another.
TEST_F(StateFile, FailedSaveLeavesTheTargetAndNoTemporaryFile) {
  writeFile(at("plain"), "plain\n");
  writeFile(at("old.json"), "old\n");
  fs::create_directories(at("taken.json/inside"));

  Note nan = kSample;
  nan.ratio = std::nan("");
  Note infinite = kSample;
  infinite.ratio = -std::numeric_limits<double>::infinity();
  const std::string longLabel(300, 'x');  // a temporary name beyond what a directory entry holds

  struct Case {
    std::string path;
    std::string label;
    Note value;
    std::string want;  // regular expression for the whole message
  };
  const auto quoted = [](const std::string& s) {
    return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  const Case cases[] = {
      {at("plain/cursor.json"), "cursor", kSample,
       "create cursor directory " + quoted(at("plain")) + ": mkdir: not a directory"},
      {at("plain/deeper/cursor.json"), "cursor", kSample,
       "create cursor directory " + quoted(at("plain/deeper")) + ": mkdir " + quoted(at("plain")) +
           ": not a directory"},
      {at("old.json"), longLabel, kSample,
       "create " + longLabel + " file " + quoted(at("old.json")) + ": open " + quoted(at("." + longLabel)) +
           "-[0-9]+: file name too long"},
      {at("old.json"), "cursor", nan,
       "encode cursor " + quoted(at("old.json")) + ": json: unsupported value: NaN"},
      {at("old.json"), "cursor", infinite,
       "encode cursor " + quoted(at("old.json")) + ": json: unsupported value: -Inf"},
      {at("taken.json"), "cursor", kSample,
       "replace cursor " + quoted(at("taken.json")) + ": rename " + quoted(at(".cursor-")) +
           "[0-9]+: is a directory"},
  };
  const std::vector<std::string> before = tree();
  for (const Case& c : cases) {
    const auto saved = saveJsonAtomic(c.path, c.label, c.value);
    ASSERT_FALSE(saved.has_value()) << c.want;
    EXPECT_TRUE(std::regex_match(saved.error().message(), std::regex(c.want))) << saved.error().message();
    EXPECT_NE(saved.error().cause(), nullptr);
    EXPECT_EQ(tree(), before) << c.want;
  }
  EXPECT_EQ(readFile(at("plain")), "plain\n");
  EXPECT_EQ(readFile(at("old.json")), "old\n");
}

TEST_F(StateFile, LabelNamesTheMessagesAndTheTemporaryFile) {
  // A directory at the target makes the save fail at the rename, whose
  // message shows both the label and the temporary file's name.
  fs::create_directory(at("taken.json"));
  struct Case {
    const char* label;
    const char* want;
  };
  const Case cases[] = {
      {"cursor", "cursor"},
      {"  cursor\t\n", "cursor"},
      {"\u00a0Cursor_2-b ", "Cursor_2-b"},
      {"my cursor", "state"},
      {"a/b", "state"},
      {"../cursor", "state"},
      {"cursor.json", "state"},
      {"curs\u00f6r", "state"},
      {"\xff", "state"},
      {" \t ", "state"},
      {"", "state"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stateLabel(c.label), c.want) << c.label;
    const auto saved = saveJsonAtomic(at("taken.json"), c.label, kSample);
    ASSERT_FALSE(saved.has_value()) << c.label;
    const std::string want =
        std::string("replace ") + c.want + " " + at("taken.json") + ": rename " + at(".") + c.want + "-";
    EXPECT_TRUE(saved.error().message().starts_with(want)) << saved.error().message();

    writeFile(at("plain"), "");
    Note note;
    const auto found = loadJson(at("plain"), c.label, note);
    ASSERT_FALSE(found.has_value()) << c.label;
    EXPECT_TRUE(
        found.error().message().starts_with(std::string("decode ") + c.want + " " + at("plain") + ": "))
        << found.error().message();
  }
  EXPECT_EQ(tree(), (std::vector<std::string>{"plain", "taken.json"}));
}

}  // namespace
}  // namespace recorder
