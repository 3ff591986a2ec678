// The cursor file and the feed binding on arbitrary bytes. Besides not
// crashing: a cursor that loads belongs to the feed asked for and holds a
// usable position, and saved and loaded again it is the same cursor; a
// binding that reads is written and read back unchanged.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "property.h"
#include "recorder/cursor.h"
#include "recorder/feed_binding.h"
#include "scratch.h"

namespace {

// Built on the first call and kept for the life of the process, so every input reuses the same
// paths.
fuzz::Scratch& scratch() {
  static fuzz::Scratch s("cursor");
  return s;
}

const std::string& inputPath() {
  static const std::string path = scratch().path("cursor.json");
  return path;
}

// Kept apart from inputPath(), so that saving during the first loadSaveLoad() leaves the input in
// place for the second.
const std::string& savedPath() {
  static const std::string path = scratch().path("saved/cursor.json");
  return path;
}

// Mode "wb" truncates, so a short input leaves no tail of a longer one before it.
void writeFile(const std::string& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fuzz::violated("the input file can be written", {{"path", path}});
  const bool whole = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose() comes first in the condition so that the file is closed even after a short write;
  // buffered data that can't be written may only show up here.
  if (std::fclose(f) != 0 || !whole) fuzz::violated("the input file can be written", {{"path", path}});
}

constexpr std::int64_t kInitialFromMs = 1752730000000;

void loadSaveLoad(std::string_view source) {
  const auto loaded = recorder::loadCursor(inputPath(), "front", source, kInitialFromMs);
  // Arbitrary bytes may be refused; the checks below bind only a cursor that loads.
  if (!loaded) return;
  const auto expected = recorder::detectionFeedBinding("front", source);
  fuzz::require(loaded->binding.matches(expected), "a loaded cursor belongs to the feed asked for",
                {{"source", source}});
  fuzz::require(loaded->fromMs >= 0, "a loaded cursor starts at a non-negative time");
  // An empty after_id is allowed; "0" or "-5" would fail here.
  if (!loaded->afterId.empty()) {
    const auto id = base::text::parseInt64(loaded->afterId);
    fuzz::require(id && *id > 0, "a loaded after_id is a positive integer", {{"after_id", loaded->afterId}});
  }

  const auto saved = recorder::saveCursor(savedPath(), *loaded);
  // The details are built even when the check holds, so error() is read only after a failure.
  fuzz::require(saved.has_value(), "a loaded cursor can be saved",
                {{"error", saved ? std::string_view() : saved.error().message()}});
  // The initial time differs by one, so a load that ignored the file and started fresh would give
  // 1752730000001 where the first gave 1752730000000, and the comparison below would fail.
  const auto again = recorder::loadCursor(savedPath(), "front", source, kInitialFromMs + 1);
  fuzz::require(again.has_value(), "a saved cursor loads",
                {{"error", again ? std::string_view() : again.error().message()}});
  fuzz::require(*again == *loaded, "a saved cursor loads as the same cursor",
                {{"source", source}, {"after_id", loaded->afterId}, {"after_id again", again->afterId}});
}

void bindingRoundTrip(std::string_view text) {
  recorder::FeedBinding binding;
  if (!base::json::readOne(text, binding.jsonSlot())) return;
  base::json::Writer out;
  binding.writeJson(out);
  auto written = std::move(out).finish();
  fuzz::require(written.has_value(), "a binding that was read can be written");
  recorder::FeedBinding back;
  const auto read = base::json::readOne(*written, back.jsonSlot());
  fuzz::require(read.has_value(), "a written binding reads", {{"text", *written}});
  // Compares the values, not the text, as the input may be spaced differently from what the writer
  // produces.
  fuzz::require(back == binding, "a binding reads back as it was written", {{"text", *written}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes(data, size);
  writeFile(inputPath(), bytes);
  // Both runs read the file just written, so writeFile() must come first.
  loadSaveLoad("");
  loadSaveLoad("main");
  bindingRoundTrip(bytes);
  return 0;
}
