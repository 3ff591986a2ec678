#include "exporter/bridge.h"

#include <algorithm>
#include <cstddef>

#include "base/text.h"
#include "exporter/topics.h"

namespace exporter {
namespace {

bool isAsciiLetterOrDigit(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<base::Error> Bridge::validate() const {
  if (base::text::trim(nvrBaseUrl).empty()) return base::Error("nvr_base_url is required");
  if (!safeIdentifier(cameraId)) return base::Error("camera_id is invalid");
  // Written so that NaN fails as well.
  if (!(minimumConfidence >= 0 && minimumConfidence <= 1)) {
    return base::Error("minimum_confidence must be between 0 and 1");
  }
  // The prefixes' errors are those of building the topics from them.
  if (auto topics = Topics::make(topicPrefix, discoveryPrefix, cameraId); !topics) {
    return std::move(topics.error());
  }
  return std::nullopt;
}

PageBounds Bridge::pageBounds() const {
  PageBounds bounds;
  if (pageSize >= 1 && pageSize <= 200) bounds.pageSize = pageSize;
  if (maxPagesPerPoll >= 1 && maxPagesPerPoll <= 100) bounds.maxPages = maxPagesPerPoll;
  return bounds;
}

sidecar::Runtime Bridge::runtime() const {
  return sidecar::Runtime{.client = client, .baseUrl = nvrBaseUrl, .token = nvrToken};
}

base::Result<std::string> normalizeTopicPrefix(std::string_view prefix) {
  std::string_view p = base::text::trim(prefix);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
    return base::fail("must be a non-empty MQTT topic without wildcards");
  }
  for (std::size_t start = 0;;) {
    const std::size_t slash = p.find('/', start);
    const std::string_view level = p.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (base::text::trim(level).empty()) return base::fail("must not contain empty topic levels");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(p);
}

bool safeIdentifier(std::string_view value) {
  const std::string_view v = base::text::trim(value);
  return !v.empty() && std::ranges::all_of(v, [](char c) {
    return isAsciiLetterOrDigit(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

std::string objectSlug(std::string_view value) {
  std::string slug(value);
  std::ranges::replace_if(
      slug, [](char c) { return c == '.' || c == '-'; }, '_');
  return slug;
}

std::string identifierPrefix(std::string_view normalizedTopicPrefix, char replacement) {
  std::string out;
  out.reserve(normalizedTopicPrefix.size());
  // Character by character, so a multi-byte character gives one replacement
  // rather than one per byte.
  for (std::size_t at = 0; at < normalizedTopicPrefix.size();) {
    const base::text::Rune r = base::text::decodeRune(normalizedTopicPrefix, at);
    out += isAsciiLetterOrDigit(r.value) ? static_cast<char>(r.value) : replacement;
    at += r.size;
  }
  return out;
}

}  // namespace exporter
