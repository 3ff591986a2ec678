// The feed that a stored reading position belongs to. A plug-in keeps its
// position together with the binding it was read under and, at start, uses it
// again only when the binding that its current settings produce is the same;
// a change of camera or source filter therefore starts the feed afresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace recorder {

struct FeedBinding {
  std::int64_t version = 0;  // bindings made here carry 1; 0 or less never matches
  std::string resource;      // the kind of record read: "detections"
  std::string cameraId;      // the recorder's camera identifier, trimmed
  std::string source;        // the source filter, trimmed; empty for every source
  std::string mode;          // how the feed is read: "ingest"

  // True when this (stored) binding equals `expected` field for field, byte
  // for byte, and its version is positive. Nothing is trimmed or folded here:
  // a stored binding that differs in any way belongs to another feed.
  [[nodiscard]] bool matches(const FeedBinding& expected) const;

  // {"version":..,"resource":..,"camera_id":..,"source":..,"mode":..}, the
  // "source" key only when the source is not empty.
  void writeJson(base::json::Writer& out) const;
  // Where each key of that object goes when a binding is read back; an absent
  // key or null leaves its field as it was.
  [[nodiscard]] base::json::Slot jsonSlot();

  bool operator==(const FeedBinding&) const = default;
};

// The version of the bindings made here; stored bindings of another version
// belong to another layout and never match.
inline constexpr std::int64_t kFeedBindingVersion = 1;

// A binding of the current version for the feed of `resource`, read in
// `mode`, of one camera and source (both trimmed).
[[nodiscard]] FeedBinding feedBinding(std::string_view resource, std::string_view cameraId,
                                      std::string_view source, std::string_view mode);

}  // namespace recorder
