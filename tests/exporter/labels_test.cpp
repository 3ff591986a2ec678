#include "exporter/labels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace exporter {
namespace {

using Labels = std::vector<std::string>;

LabelFilter withLabels(Labels labels, double minimumConfidence = 0) {
  return LabelFilter{.labels = std::move(labels), .minimumConfidence = minimumConfidence};
}

recorder::Detection detection(std::string label, std::string eventType = "", double confidence = 0.9) {
  return recorder::Detection{
      .eventType = std::move(eventType), .label = std::move(label), .confidence = confidence};
}

TEST(NormalizedLabelTest, KeepsLettersAndDigitsJoinedBySingleUnderscores) {
  const std::pair<const char*, const char*> cases[] = {
      {"Person", "person"},
      {"  Delivery Truck  ", "delivery_truck"},
      {"dog--cat", "dog_cat"},
      {"--car--", "car"},
      {"a - b", "a_b"},
      {"Pick-up (4x4)", "pick_up_4x4"},
      {"a!b", "ab"},
      {"a\u2013b", "ab"},  // en dash: not a separator
      {"PERSON\t2", "person_2"},
      {"Stra\u00DFe", "stra\u00DFe"},
      {"x\u00B2", "x"},  // superscript two is not a decimal digit
      {"!!!", ""},
      {"", ""},
      // The same label however it is written.
      {"Delivery-Truck", "delivery_truck"},
      {"delivery truck", "delivery_truck"},
      {"DELIVERY_TRUCK", "delivery_truck"},
      // A dropped character does not end a run of separators, nor start one.
      {"a-!-b", "a_b"},
      {"!-a", "a"},
      {"a!-", "a"},
      {"_ -a_ -", "a"},
      // Unicode: any letter and Nd digit, any white space as separator, marks
      // dropped.
      {"\u00C4PFEL", "\u00E4pfel"},
      {"\u0394\u0395\u039B\u03A4\u0391", "\u03B4\u03B5\u03BB\u03C4\u03B1"},
      {"\u732B\u3000\u72AC", "\u732B_\u72AC"},
      {"\u00A0cam\u00A0\u0663\u00A0", "cam_\u0663"},
      {"e\u0301t\u00E9", "et\u00E9"},
      // Invalid bytes read as U+FFFD and are dropped like the character itself.
      {"a\377b", "ab"},
      {"\xC3-car", "car"},
      {"car \xE2\x82", "car"},
      {"a\uFFFDb", "ab"},
  };
  for (const auto& [label, want] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(normalizedLabel(label), want);
  }
}

TEST(EventTypesTest, ConfiguredLabelsNormalisedOnceEachThenOther) {
  const std::pair<Labels, Labels> cases[] = {
      {{}, {"person", "vehicle", "animal", "motion", "other"}},
      {{"Car", "car", "other", "Delivery Truck", "!!"}, {"car", "delivery_truck", "other"}},
      {{"other"}, {"other"}},
      {{"OTHER", "Person"}, {"person", "other"}},
      // One blank entry is a configured list, not an empty one.
      {{""}, {"other"}},
      {{"zebra", "Ant", "ZEBRA", "ant"}, {"zebra", "ant", "other"}},
  };
  for (const auto& [labels, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(labels));
    EXPECT_EQ(withLabels(labels).eventTypes(), want);
  }
}

TEST(EventTypeTest, LabelFirstThenRecorderEventTypeThenOther) {
  struct Case {
    Labels labels;
    const char* label;
    const char* eventType;
    const char* want;
  };
  const Case cases[] = {
      {{}, "Person", "", "person"},
      {{}, "Truck", "vehicle", "vehicle"},
      {{}, "Dog", "", "other"},
      {{}, "Dog", "Animal", "animal"},
      {{}, "person", "vehicle", "person"},
      {{}, "!!", " Motion ", "motion"},
      {{}, "Dog", "cat", "other"},
      {{"Car", "Delivery Truck"}, "delivery-truck", "vehicle", "delivery_truck"},
      {{"Car", "Delivery Truck"}, "person", "CAR", "car"},
      {{"Car", "Delivery Truck"}, "person", "vehicle", "other"},
      {{"other"}, "Other", "", "other"},
      {{"other"}, "person", "person", "other"},
      // An empty label is never a type, even where the configured list has a
      // blank entry.
      {{""}, "", "", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " / " + c.eventType);
    const LabelFilter filter = withLabels(c.labels);
    const std::string got = filter.eventType(detection(c.label, c.eventType));
    EXPECT_EQ(got, c.want);
    EXPECT_THAT(filter.eventTypes(), ::testing::Contains(got));
  }
}

TEST(MatchesTest, ConfiguredLabelsFilterOnTheNormalisedLabelOnly) {
  struct Case {
    Labels labels;
    const char* label;
    const char* eventType;
    bool want;
  };
  const Case cases[] = {
      // No labels: everything passes, also what then gets "other".
      {{}, "Dog", "", true},
      {{}, "", "", true},
      // The recorder's event type is not looked at.
      {{"vehicle"}, "Truck", "vehicle", false},
      {{"vehicle"}, " VEHICLE ", "", true},
      {{"Delivery Truck"}, "delivery-truck", "", true},
      {{"Delivery Truck"}, "delivery", "", false},
      {{"other"}, "Other", "", true},
      {{"other"}, "dog", "", false},
      {{"Car", "Person"}, "person", "", true},
      // A blank entry lets through exactly the labels that normalise to nothing.
      {{""}, "", "", true},
      {{""}, "!!", "", true},
      {{""}, "a", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.labels) + " " + c.label);
    EXPECT_EQ(withLabels(c.labels).matches(detection(c.label, c.eventType)), c.want);
  }
}

TEST(MatchesTest, ConfidenceEqualToTheMinimumPassesJustBelowDoesNot) {
  for (const Labels& labels : {Labels{}, Labels{"person"}}) {
    SCOPED_TRACE(::testing::PrintToString(labels));
    const LabelFilter filter = withLabels(labels, 0.6);
    EXPECT_TRUE(filter.matches(detection("person", "", 0.6)));
    EXPECT_TRUE(filter.matches(detection("person", "", 1)));
    EXPECT_FALSE(filter.matches(detection("person", "", std::nextafter(0.6, 0.0))));
    EXPECT_FALSE(filter.matches(detection("person", "", 0)));
  }
  // A minimum of zero lets every row through, even one without confidence.
  EXPECT_TRUE(withLabels({}, 0).matches(detection("dog", "", 0)));
}

}  // namespace
}  // namespace exporter
