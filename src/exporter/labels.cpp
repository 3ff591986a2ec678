#include "exporter/labels.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/text.h"

namespace exporter {

namespace {

// Announced when the operator configures no labels.
constexpr std::array<std::string_view, 4> kDefaultEventTypes = {"person", "vehicle", "animal", "motion"};
// Always announced, last; the type of every detection that fits no other.
constexpr std::string_view kOtherEventType = "other";

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

}  // namespace

std::string normalizedLabel(std::string_view label) {
  namespace text = base::text;
  const std::string_view trimmed = text::trim(label);
  std::string out;
  out.reserve(trimmed.size());
  bool lastUnderscore = false;
  for (std::size_t i = 0; i < trimmed.size();) {
    const text::Rune rune = text::decodeRune(trimmed, i);
    i += rune.size;
    // An invalid byte decodes to U+FFFD, which is neither letter nor
    // separator, so it is dropped like any other symbol.
    const char32_t r = text::toLower(rune.value);
    if (text::isLetter(r) || text::isDigit(r)) {
      text::appendRune(out, r);
      lastUnderscore = false;
    } else if (r == U'-' || r == U'_' || text::isSpace(r)) {
      // Separators only join two runs: none at the start, none doubled.
      if (!out.empty() && !lastUnderscore) {
        out.push_back('_');
        lastUnderscore = true;
      }
    }
    // Everything else (punctuation, symbols, other dashes, marks) vanishes
    // without ending a separator run, so "a-!-b" still has a single "_".
  }
  // A leading "_" is never written and "_" never doubles, so at most one
  // trails.
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::vector<std::string> LabelFilter::eventTypes() const {
  std::vector<std::string> types;
  const auto add = [&types](std::string_view label) {
    std::string type = normalizedLabel(label);
    if (type.empty() || type == kOtherEventType || contains(types, type)) return;
    types.push_back(std::move(type));
  };
  // A list holding only blank entries is still a configured list: it
  // announces "other" alone rather than the defaults.
  if (labels.empty()) {
    std::ranges::for_each(kDefaultEventTypes, add);
  } else {
    std::ranges::for_each(labels, add);
  }
  types.emplace_back(kOtherEventType);
  return types;
}

std::string LabelFilter::eventType(const recorder::Detection& detection) const {
  const std::vector<std::string> types = eventTypes();
  // The recorder's own label is more specific than its coarse event type.
  for (const std::string* candidate : {&detection.label, &detection.eventType}) {
    std::string type = normalizedLabel(*candidate);
    if (!type.empty() && contains(types, type)) return type;
  }
  return std::string(kOtherEventType);
}

bool LabelFilter::matches(const recorder::Detection& detection) const {
  if (detection.confidence < minimumConfidence) return false;
  if (labels.empty()) return true;
  // Only the label filters, never the recorder's event type: configuring
  // "vehicle" means detections labelled vehicle, not every car and truck.
  const std::string label = normalizedLabel(detection.label);
  return std::ranges::any_of(labels, [&label](const std::string& l) { return normalizedLabel(l) == label; });
}

}  // namespace exporter
