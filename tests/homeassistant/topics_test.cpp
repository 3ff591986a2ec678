// The names of one camera's export: the topic prefixes as they are checked
// and normalised, the topics a broker refuses, the checked values and the
// identifiers made from them, and every topic and identifier made at once.
#include "homeassistant/topics.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace homeassistant {
namespace {

constexpr const char* kNoWildcards = "must be a non-empty MQTT topic without wildcards";
constexpr const char* kEmptyLevel = "must not contain empty topic levels";

TEST(NormalizeTopicPrefixTest, TrimsThenStripsSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {" /brisqomvale/nvr// ", "brisqomvale/nvr"},
      {"homeassistant", "homeassistant"},
      {"///a///", "a"},
      // White space uncovered by removing a slash stays, as does inner space.
      {"/ a", " a"},
      {"a /b c", "a /b c"},
      {"\u3000\t/x/\n", "x"},
  };
  for (const auto& [prefix, want] : cases) {
    SCOPED_TRACE(prefix);
    const auto got = normalizeTopicPrefix(prefix);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

TEST(NormalizeTopicPrefixTest, RejectsEmptyWildcardsNulAndEmptyLevels) {
  const std::pair<std::string, const char*> cases[] = {
      {"", kNoWildcards},
      {" \t\u00A0", kNoWildcards},
      {"///", kNoWildcards},
      {" / / ", kEmptyLevel},
      {"+", kNoWildcards},
      {"a/+/b", kNoWildcards},
      {"a+b", kNoWildcards},
      {"#", kNoWildcards},
      {"a/#", kNoWildcards},
      {"home#assistant", kNoWildcards},
      {std::string("a\0b", 3), kNoWildcards},
      {"a//b", kEmptyLevel},
      {"a/ /b", kEmptyLevel},
      {"a/\u3000/b", kEmptyLevel},
      {"/ /a", kEmptyLevel},
  };
  for (const auto& [prefix, want] : cases) {
    SCOPED_TRACE(prefix);
    const auto got = normalizeTopicPrefix(prefix);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(), want);
    EXPECT_EQ(got.error().cause(), nullptr);
  }
}

// What a broker refuses in a topic, or takes and hands to nobody; what it
// takes passes, whatever script it is in.
TEST(CheckBrokerTopicTest, RefusesWhatABrokerDropsOrClosesTheConnectionFor) {
  constexpr const char* kUtf8 = "must be valid UTF-8";
  constexpr const char* kControl = "must not contain control characters or Unicode noncharacters";
  constexpr const char* kDollar = "must not start with $, which marks the broker's own topics";
  const std::pair<std::string, const char*> cases[] = {
      {"site/nvr", nullptr},     {"caf\u00e9/\u30ab\u30e1\u30e9/\U0001F4F7", nullptr},
      {"a/$SYS", nullptr},       {"a$", nullptr},
      {"\u00a0x", nullptr},  // U+00A0 is no control character
      {"\uFFFD", nullptr},       {"cam\xFF", kUtf8},
      {"a\xC0\xAF", kUtf8},      // an overlong "/"
      {"a\xED\xA0\x80", kUtf8},  // a surrogate
      {"a\xE2\x82", kUtf8},      // cut off
      {"a\x01b", kControl},      {"a\x1B[31m", kControl},
      {"a\tb", kControl},        {"a\x7F", kControl},
      {"a\u0085b", kControl},    {"a\u009F", kControl},
      {"a\uFDD0", kControl},     {"a\uFFFE", kControl},
      {"a\U0010FFFF", kControl}, {"$SYS/x", kDollar},
      {"$share/g", kDollar},     {"$", kDollar},
  };
  for (const auto& [topic, want] : cases) {
    SCOPED_TRACE(topic.substr(0, 40));
    const auto got = checkBrokerTopic(topic);
    if (want == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), want);
    }
  }
}

// The checked values hold what their checks let through, trimmed and
// normalised, and fail with the checks' own texts, which the settings put
// behind the variable's name.
TEST(CheckedNamesTest, CameraIdAndTopicPrefixHoldOnlyWhatTheirChecksTake) {
  const auto id = recorder::CameraId::make(" front-door.cam_2\t");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(id->text(), "front-door.cam_2");
  for (const char* unsafe : {"front door", "..", "", "caf\u00e9"}) {
    SCOPED_TRACE(unsafe);
    const auto got = recorder::CameraId::make(unsafe);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), recorder::kSafeIdentifierRule);
    EXPECT_EQ(got.error().cause(), nullptr);
  }

  const auto prefix = TopicPrefix::make(" /site 2/nvr// ");
  ASSERT_TRUE(prefix.has_value()) << prefix.error().message();
  EXPECT_EQ(prefix->text(), "site 2/nvr");
  const std::pair<std::string, const char*> refused[] = {
      {"a//b", kEmptyLevel},
      {"site/+", kNoWildcards},
      {"site\x1b[0m/nvr", "must not contain control characters or Unicode noncharacters"},
      {"site/nvr\xff", "must be valid UTF-8"},
      // Normalised first: a "$" uncovered by the slashes is refused too.
      {" /$SYS", "must not start with $, which marks the broker's own topics"},
  };
  for (const auto& [value, want] : refused) {
    SCOPED_TRACE(value);
    const auto got = TopicPrefix::make(value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), want);
    EXPECT_EQ(got.error().cause(), nullptr);
  }
}

TEST(ObjectSlugTest, ReplacesDotsAndDashesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"front-door.cam", "front_door_cam"},
      {"Cam_A", "Cam_A"},
      {"--..", "____"},
      {"", ""},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(objectSlug(value), want) << value;
  }
  // These cameras share one discovery topic; only their cameras/ topics differ.
  EXPECT_EQ(objectSlug("front-door"), "front_door");
  EXPECT_EQ(objectSlug("front.door"), "front_door");
  EXPECT_EQ(objectSlug("front_door"), "front_door");
}

TEST(IdentifierPrefixTest, KeepsASCIILettersAndDigitsAndReplacesEachOtherCharacterOnce) {
  struct Case {
    std::string prefix;
    const char* underscored;
    const char* dashed;
  };
  const Case cases[] = {
      {"brisqomvale/nvr", "brisqomvale_nvr", "brisqomvale-nvr"},
      {"Site2/NVR", "Site2_NVR", "Site2-NVR"},
      {"a_b-c.d e", "a_b_c_d_e", "a-b-c-d-e"},
      // Two, three and four bytes: one replacement each.
      {"\u00E9\u3000\U0001F4F7x", "___x", "---x"},
      // Invalid bytes, a cut-off sequence among them: one per byte.
      {"a\xFF\xE2\x82z", "a___z", "a---z"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(identifierPrefix(c.prefix, '_'), c.underscored);
    EXPECT_EQ(identifierPrefix(c.prefix, '-'), c.dashed);
  }
}

// The topics of checked values, as the settings make them.
Topics topicsOf(std::string_view prefix, std::string_view discovery, std::string_view camera) {
  return Topics::make(TopicPrefix::make(prefix).value(), TopicPrefix::make(discovery).value(),
                      recorder::CameraId::make(camera).value())
      .value();
}

// Every topic and identifier of a camera comes from one place.
TEST(TopicsTest, AllNamesFromThePrefixesAndTheCamera) {
  const Topics def = topicsOf(" /brisqomvale/nvr/ ", "homeassistant", "front-door.cam");
  EXPECT_EQ(def.cameraId(), "front-door.cam");
  EXPECT_EQ(def.topicPrefix(), "brisqomvale/nvr");
  EXPECT_EQ(def.discoveryPrefix(), "homeassistant");
  EXPECT_EQ(def.status(), "brisqomvale/nvr/cameras/front-door.cam/status");
  EXPECT_EQ(def.detections(), "brisqomvale/nvr/cameras/front-door.cam/detections");
  EXPECT_EQ(def.latestDetection(), "brisqomvale/nvr/cameras/front-door.cam/latest_detection");
  EXPECT_EQ(def.discovery(), "homeassistant/event/brisqomvale_nvr_front_door_cam_detections/config");
  EXPECT_EQ(def.uniqueId(), "brisqomvale_nvr_front_door_cam_detections");
  EXPECT_EQ(def.deviceId(), "brisqomvale_nvr_front_door_cam");
  EXPECT_EQ(def.clientId(), "brisqomvale-nvr-front-door.cam");

  const Topics site2 = topicsOf("site2/nvr", "ha/x", "1");
  EXPECT_EQ(site2.discovery(), "ha/x/event/site2_nvr_1_detections/config");
  EXPECT_EQ(site2.clientId(), "site2-nvr-1");
  EXPECT_NE(site2, def);
}

// A client id or topic beyond the 65535 bytes of an MQTT string could never
// be sent; it is laid to the longest setting it is made of. With an ASCII
// prefix the discovery topic is the longest: the discovery prefix, the
// prefix, the camera id and 26 bytes around them.
TEST(TopicsTest, NamesTooLongForMqttAreLaidToTheLongestSetting) {
  const std::string camera = "cam";
  const std::string fits(65535 - 26 - camera.size() - 2, 'p');
  EXPECT_EQ(topicsOf(fits, "ha", camera).discovery().size(), 65535u);
  EXPECT_EQ(findOversize(fits, "ha", camera), std::nullopt);

  struct Case {
    std::string prefix;
    std::string discovery;
    std::string camera;
    TopicSetting blamed;
    std::string want;
  };
  const std::string big(70000, 'p');
  const Case cases[] = {
      {big, "ha", camera, TopicSetting::kTopicPrefix,
       "topic_prefix is too long: the MQTT client id would be 70004 bytes, and MQTT carries at most 65535"},
      {fits + "p", "ha", camera, TopicSetting::kTopicPrefix,
       "topic_prefix is too long: the discovery topic would be 65536 bytes, and MQTT carries at most 65535"},
      // Two bytes a character in the topics, one in the identifiers: the
      // client id, the discovery and the status topic fit, the
      // latest_detection topic (29 bytes beyond the prefix) does not.
      {[] {
         std::string wide;
         for (int i = 0; i < 32755; ++i) wide += "\u00e9";
         return wide;
       }(),
       "ha", camera, TopicSetting::kTopicPrefix,
       "topic_prefix is too long: the latest_detection topic would be 65539 bytes, and MQTT carries at most "
       "65535"},
      {"nvr", "ha", std::string(70000, 'c'), TopicSetting::kCameraId,
       "camera_id is too long: the MQTT client id would be 70004 bytes, and MQTT carries at most 65535"},
      // The camera's own topics fit; the discovery topic adds the discovery
      // prefix to the prefix and the camera.
      {std::string(30000, 'p'), std::string(40000, 'd'), camera, TopicSetting::kDiscoveryPrefix,
       "discovery_prefix is too long: the discovery topic would be 70029 bytes, and MQTT carries at most "
       "65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const auto found = findOversize(c.prefix, c.discovery, c.camera);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->blamed, c.blamed);
    EXPECT_EQ(found->describe("X"), "X" + c.want.substr(c.want.find(" is too long")));
    // The checked values' topics fail as the same Oversize.
    const auto got = Topics::make(TopicPrefix::make(c.prefix).value(), TopicPrefix::make(c.discovery).value(),
                                  recorder::CameraId::make(c.camera).value());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().blamed, c.blamed);
    EXPECT_EQ(got.error().describe(c.want.substr(0, c.want.find(" is too long"))), c.want);
  }
}

// Any camera's availability under the prefix, the sidecar's own or another's;
// nothing shallower, deeper or under another prefix.
TEST(TopicsTest, CameraStatusTopicsUnderThePrefix) {
  const std::pair<const char*, bool> cases[] = {
      {"brisqomvale/nvr/cameras/front-door/status", true},
      {"brisqomvale/nvr/cameras/x/status", true},
      {"brisqomvale/nvr/status", false},
      {"brisqomvale/nvr/cameras/status", false},
      {"brisqomvale/nvr/cameras/a/b/status", false},
      {"brisqomvale/nvr/cameras/a/status/x", false},
      {"brisqomvale/nvr2/cameras/a/status", false},
      {"site/brisqomvale/nvr/cameras/a/status", false},
      {"homeassistant/status", false},
  };
  for (const auto& [topic, want] : cases) {
    EXPECT_EQ(isCameraStatusTopic(topic, "brisqomvale/nvr"), want) << topic;
  }
}

}  // namespace
}  // namespace homeassistant
