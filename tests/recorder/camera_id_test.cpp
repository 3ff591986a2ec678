// The camera id's rule: what may name a camera in the recorder's paths and in
// the topics and identifiers made of it.
#include "recorder/camera_id.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace recorder {
namespace {

TEST(SafeIdentifierTest, AsciiLettersDigitsDashUnderscoreDotWithALetterOrDigitAfterTrimming) {
  const std::pair<std::string, bool> cases[] = {
      {"front-door.cam_2", true},
      {"Cam_A", true},
      {"  front-door  ", true},
      {"_2", true},
      {"x", true},
      // Separators alone are no name, and "." and ".." step in paths.
      {".", false},
      {"..", false},
      {"...", false},
      {"-", false},
      {"_", false},
      {" -_. ", false},
      {"", false},
      {" \t ", false},
      {"front/door", false},
      {"front door", false},
      {"cam+1", false},
      {"cam#1", false},
      {"caf\u00E9", false},
      {"cam\xFF", false},
      {std::string("cam\0", 4), false},
  };
  for (const auto& [value, safe] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(safeIdentifier(value), safe);
  }
}

}  // namespace
}  // namespace recorder
