// The recorder's answer decoder on arbitrary bytes. Besides not crashing: a
// page decodes only when nlohmann, reading the first value the same way (white
// space, one value, whatever follows ignored, bad UTF-8 repaired as our reader
// does), finds an array or null (no rows); every element of the array is then
// an object that made one row, and the fields that nlohmann sees with a value
// equal the row's. An array of objects that hold a positive integer id, a
// time_ms that is not negative and none of our other keys always decodes,
// unless an element names a key twice: nlohmann keeps only the last value of
// such a key, while our reader reads each in turn, and a bad one fails the
// page even where the last is good.
// Every row of a page that decodes can stand in the cursor: the cursor the
// poll moves to it is saved and loads back as the same cursor, so no answer
// can leave a cursor file that stops the next start. nlohmann refuses a \u
// escape of half a surrogate pair, which our reader takes as U+FFFD; the
// reference text has them replaced the same way first, by a lexer of its own
// that follows the strings. A label, event type or source beyond the
// decoder's cap arrives cut: the start of nlohmann's text, then "...".
#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "base/text.h"
#include "exporter/exporter.h"
#include "property.h"
#include "recorder/cursor.h"
#include "recorder/detection.h"
#include "scratch.h"

namespace {

constexpr std::array<std::string_view, 8> kKeys = {"id",         "time_ms", "playback_ms", "channel",
                                                   "event_type", "label",   "confidence",  "source"};

// The first JSON value of `text`, as nlohmann's non-strict parse reads it, or
// a discarded value when there is none.
nlohmann::json firstValue(const std::string& text) {
  std::istringstream in(text);
  nlohmann::json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return doc;
}

// Whether an element of the first value (an array's element, an object's
// member) names one key twice; nlohmann's non-strict SAX reading of the first
// value, as firstValue() reads it.
class RepeatedKeys : public nlohmann::json_sax<nlohmann::json> {
 public:
  static bool in(const std::string& text) {
    RepeatedKeys sax;
    nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
    return sax.repeated_;
  }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (++depth_ == 2) keys_.clear();
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 2 && !keys_.insert(k).second) repeated_ = true;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  std::set<std::string> keys_;
  bool repeated_ = false;
};

// An object holding a usable id and time and none of our other keys.
bool isPlainRow(const nlohmann::json& element) {
  if (!element.is_object()) return false;
  const auto id = element.find("id");
  if (id == element.end() || !id->is_string() || !recorder::isDetectionIdText(id->get<std::string>())) {
    return false;
  }
  const auto time = element.find("time_ms");
  if (time == element.end() || !time->is_number_integer()) return false;
  if (time->is_number_unsigned() ? time->get<std::uint64_t>() > INT64_MAX : time->get<std::int64_t>() < 0) {
    return false;
  }
  for (const std::string_view key : kKeys) {
    if (key != "id" && key != "time_ms" && element.contains(key) && !element[std::string(key)].is_null()) {
      return false;
    }
  }
  return true;
}

fuzz::Scratch& scratch() {
  static fuzz::Scratch s("detections");
  return s;
}

constexpr std::int64_t kInitialFromMs = 1752730000000;

// The cursor the poll moves to `row` is saved and loads back unchanged.
void cursorStands(const recorder::Detection& row) {
  static const std::string path = scratch().path("cursor.json");
  const recorder::Cursor moved =
      exporter::cursorAfter(recorder::freshCursor("front", "", kInitialFromMs), row);
  const auto saved = recorder::saveCursor(path, moved);
  fuzz::require(saved.has_value(), "the cursor after a row can be saved",
                {{"error", saved ? std::string_view() : saved.error().message()}});
  const auto loaded = recorder::loadCursor(path, "front", "", kInitialFromMs);
  fuzz::require(loaded.has_value(), "the cursor after a row loads",
                {{"after_id", row.id}, {"error", loaded ? std::string_view() : loaded.error().message()}});
  fuzz::require(*loaded == moved, "the cursor after a row loads as saved", {{"after_id", row.id}});
}

// `text` with each \u escape of a surrogate that is not half of a pair, in a
// string, written as \ufffd. Outside strings nothing is changed.
std::string withLoneSurrogatesReplaced(std::string text) {
  const auto unit = [&](std::size_t at) -> long {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    const std::string hex = text.substr(at + 2, 4);
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
    return std::stol(hex, nullptr, 16);
  };
  const auto high = [](long u) { return u >= 0xD800 && u <= 0xDBFF; };
  const auto low = [](long u) { return u >= 0xDC00 && u <= 0xDFFF; };
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!inString) {
      inString = text[i] == '"';
    } else if (text[i] == '"') {
      inString = false;
    } else if (text[i] == '\\') {
      const long u = unit(i);
      if (u < 0) {
        ++i;  // the escaped character
      } else if (high(u) && low(unit(i + 6))) {
        i += 11;
      } else {
        if (high(u) || low(u)) text.replace(i, 6, "\\ufffd");
        i += 5;
      }
    }
  }
  return text;
}

void checkText(const nlohmann::json& element, const char* key, const std::string& got, bool capped) {
  const auto it = element.find(key);
  if (it == element.end() || it->is_null()) return;
  fuzz::require(it->is_string(), "a decoded text field was a string", {{"key", key}});
  const std::string& want = it->get_ref<const std::string&>();
  if (!capped || want.size() <= recorder::kMaxRowTextBytes) {
    fuzz::require(want == got, "a decoded text field kept its value",
                  {{"key", key}, {"got", got}, {"want", want}});
    return;
  }
  // Cut before the last character that does not fit whole: at most 3 bytes
  // back from the room left before "...".
  const std::string_view kept =
      std::string_view(got).substr(0, got.size() - std::min<std::size_t>(got.size(), 3));
  fuzz::require(got.size() <= recorder::kMaxRowTextBytes && got.ends_with("...") &&
                    kept.size() + 3 + 3 >= recorder::kMaxRowTextBytes && want.starts_with(kept),
                "a long text field was cut to its start and \"...\"", {{"key", key}, {"got", got}});
}

void checkInteger(const nlohmann::json& element, const char* key, std::int64_t got) {
  const auto it = element.find(key);
  if (it == element.end() || it->is_null()) return;
  const bool integer =
      it->is_number_integer() && (it->is_number_unsigned() ? it->get<std::uint64_t>() <= INT64_MAX : true);
  fuzz::require(integer, "a decoded integer field was an int64", {{"key", key}});
  fuzz::require(it->get<std::int64_t>() == got, "a decoded integer field kept its value", {{"key", key}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::bytes(data, size);
  const auto rows = recorder::decodeDetections(body);

  const std::string valid = withLoneSurrogatesReplaced(base::text::toValidUtf8(body));
  const nlohmann::json doc = firstValue(valid);
  if (!rows) {
    fuzz::require(!rows.error().message().empty(), "a failure says why");
    if (doc.is_array() && !RepeatedKeys::in(valid)) {
      bool plain = true;
      for (const auto& element : doc) plain = plain && isPlainRow(element);
      fuzz::require(!plain, "an array of plain rows decodes", {{"error", rows.error().message()}});
    }
    return 0;
  }

  fuzz::require(!doc.is_discarded(), "nlohmann finds a first value where rows decoded");
  if (doc.is_null()) {
    fuzz::require(rows->empty(), "a null page has no rows");
    return 0;
  }
  fuzz::require(doc.is_array(), "the first value is an array or null where rows decoded");
  fuzz::require(rows->size() == doc.size(), "one row per array element");
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const nlohmann::json& element = doc[i];
    const recorder::Detection& row = (*rows)[i];
    fuzz::require(element.is_object(), "every element that decoded is an object");
    fuzz::require(element.contains("id") && element.contains("time_ms"),
                  "every row that decoded has an id and a time");
    checkText(element, "id", row.id, false);
    checkText(element, "event_type", row.eventType, true);
    checkText(element, "label", row.label, true);
    checkText(element, "source", row.source, true);
    checkInteger(element, "time_ms", row.timeMs);
    checkInteger(element, "playback_ms", row.playbackMs);
    checkInteger(element, "channel", row.channel);
    if (const auto it = element.find("confidence"); it != element.end() && !it->is_null()) {
      fuzz::require(it->is_number(), "a decoded confidence was a number");
      fuzz::require(it->get<double>() == row.confidence, "a decoded confidence kept its value");
    }
    cursorStands(row);
  }
  return 0;
}
