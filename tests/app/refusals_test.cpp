// What the broker refuses, as the log and the health text say it.
#include "app/refusals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/health.h"
#include "base/text.h"
#include "mqtt/packet.h"
#include "support/log_sink.h"

namespace app {
namespace {

using support::LogSink;

// What the broker refuses is said once per stretch: the first refusal at
// ERROR, the first message the broker then takes on that topic at INFO, and
// nothing in between, whatever else fails or goes through meanwhile. The
// health text carries the refusal while it lasts, before the note on the
// position, and the sidecar reports not ready meanwhile: its detections are
// held back.
TEST(BrokerRefusals, SayEachStretchOnceAndCarryItInTheHealthText) {
  LogSink sink;
  base::Logger log(sink.fd(), base::Level::kInfo);
  DeliveryHealth health;
  health.set(true, kHealthConnected);
  BrokerRefusals refusals;

  const std::string detections = "cams/driveway/detections";
  const std::string refusal = "mqtt puback: the broker refused the message: Not authorized (0x87)";
  const base::Status refused = base::fail(refusal, base::ErrorKind::kRefused);
  const base::Status lost = base::fail("mqtt read: EOF");
  const base::Status taken{};
  const std::string refusing =
      std::string(kHealthConnected) + "; the broker refuses messages on " + detections + ": " + refusal;
  const std::string began =
      "level=ERROR msg=\"broker refuses\" topic=" + detections + " err=\"" + refusal + "\"";
  const std::string ended = "level=INFO msg=\"broker accepts again\" topic=" + detections;
  struct Step {
    const char* what;
    std::string topic;
    base::Status result;
    std::vector<std::string> said;
    std::string health;
  };
  const Step steps[] = {
      {"a failure that is no refusal", detections, lost, {}, std::string(kHealthConnected)},
      {"the first refusal", detections, refused, {began}, refusing},
      {"the same refusal in the next session", detections, refused, {}, refusing},
      {"a message taken on another topic", "cams/driveway/status", taken, {}, refusing},
      {"a session lost meanwhile", detections, lost, {}, refusing},
      {"the refused topic taken again", detections, taken, {ended}, std::string(kHealthConnected)},
      {"the next message taken", detections, taken, {}, std::string(kHealthConnected)},
      {"a refusal after the stretch ended", detections, refused, {began}, refusing},
  };
  std::size_t read = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    refusals.reportOutcome(log, health, step.topic, step.result);
    const auto lines = sink.lines();
    std::vector<std::string> said;
    for (; read < lines.size(); ++read) said.push_back(lines[read].substr(lines[read].find(" level=") + 1));
    EXPECT_EQ(said, step.said);
    EXPECT_EQ(health.snapshot(), (DeliveryHealth::Snapshot{step.health == kHealthConnected, step.health}));
  }
  health.setPositionSaved(false);
  EXPECT_EQ(health.snapshot(),
            (DeliveryHealth::Snapshot{false, refusing + std::string(kHealthPositionUnsaved)}));
}

// A broker's Reason String may be 65,535 bytes long, and the health text goes
// to the recorder every 5 s while the refusal lasts: the refusal's record and
// the health text carry only its start. So does an error text that some
// other path left whole.
TEST(BrokerRefusals, ALongReasonIsCutInTheLogAndTheHealthText) {
  const std::string prefix = "mqtt puback: the broker refused the message: ";
  const std::string huge(65535, 'r');
  const struct {
    const char* what;
    std::string error;
    std::string shown;
  } cases[] = {
      {"the broker's Reason String", prefix + mqtt::reasonText(0x87, huge),
       prefix + "Not authorized (0x87): " + std::string(base::text::kMaxQuoted, 'r') + "..."},
      {"a whole error text", prefix + huge,
       prefix + std::string(base::text::kMaxErrorText - prefix.size(), 'r') + "..."},
  };
  const std::string topic = "cams/driveway/detections";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogSink sink;
    base::Logger log(sink.fd(), base::Level::kInfo);
    DeliveryHealth health;
    health.set(true, kHealthConnected);
    BrokerRefusals refusals;
    refusals.reportOutcome(log, health, topic, base::fail(c.error, base::ErrorKind::kRefused));
    EXPECT_EQ(health.snapshot().health,
              std::string(kHealthConnected) + "; the broker refuses messages on " + topic + ": " + c.shown);
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" err=\"" + c.shown + "\"")) << lines[0].size() << " bytes";
  }
}

}  // namespace
}  // namespace app
