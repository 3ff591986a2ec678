// LOG_LEVEL against a real broker and recorder: which records each level lets
// through in one run that has a bit of everything (a failed heartbeat, rows
// to deliver, Home Assistant's birth, SIGTERM).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sidecar.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using e2e::Rig;
using support::Process;

// "LEVEL msg" of each line, once each.
std::set<std::string> records(const std::string& log) {
  std::set<std::string> out;
  for (const auto& line : e2e::lines(log)) {
    const auto level = line.find(" level=");
    const auto msg = line.find(" msg=");
    if (level == std::string::npos || msg == std::string::npos) {
      out.insert("unreadable: " + line);
      continue;
    }
    std::string text = line.substr(msg + 5);
    // A quoted message ends at its closing quote, a bare one at a space.
    const auto end = text.starts_with('"') ? text.find('"', 1) + 1 : text.find(' ');
    out.insert(line.substr(level + 7, msg - level - 7) + " " + text.substr(0, end));
  }
  return out;
}

TEST(LogLevel, EachLevelWritesItsRecordsAndTheOnesAbove) {
  const std::set<std::string> warn = {"WARN heartbeat"};
  std::set<std::string> info = warn;
  info.insert({"INFO started", "INFO \"broker connected\"", "INFO subscribed", "INFO \"readiness reported\"",
               "INFO \"home assistant birth answered\"", "INFO \"shutting down\"",
               "INFO \"broker disconnected\"", "INFO \"shut down\""});
  std::set<std::string> debug = info;
  debug.insert({"DEBUG heartbeat", "DEBUG poll", "DEBUG \"mqtt publish\""});
  const struct {
    const char* level;
    std::set<std::string> want;
  } cases[] = {
      {"error", {}},
      {"", warn},  // the default
      {"info", info},
      {"DEBUG", debug},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("LOG_LEVEL=") + c.level);
    Rig rig;
    // The first heartbeat fails: one WARN record.
    std::atomic<int> heartbeats{0};
    rig.recorder.route("POST", e2e::kHeartbeatPath, [&](const support::RecordedRequest&) {
      return support::Answer{.status = heartbeats.fetch_add(1) == 0 ? 503 : 204};
    });
    rig.addRows(1, 2);
    support::Subscriber live(rig.broker.port(), "#");
    Process p(e2e::sidecarBinary(), rig.env({std::string("LOG_LEVEL=") + c.level}));
    ASSERT_EQ(e2e::nextDetections(live, 2), (std::vector<std::int64_t>{1, 2})) << p.standardError();
    // Home Assistant starts: the announcement comes again, then "online".
    support::publishOnce(rig.broker.port(), "homeassistant/status", "online");
    ASSERT_TRUE(e2e::nextOn(live, e2e::kDiscoveryTopic, 10s).has_value()) << p.standardError();
    ASSERT_TRUE(e2e::nextOn(live, e2e::kStatusTopic, 5s).has_value()) << p.standardError();
    // The second heartbeat, 5 s after the first, is the first accepted.
    ASSERT_TRUE(rig.waitForHeartbeats(2, 15s));
    // Records are written just after what they tell of.
    std::this_thread::sleep_for(200ms);

    ASSERT_TRUE(e2e::stopsCleanly(p, "the sidecar", 5s));
    EXPECT_EQ(records(p.standardError()), c.want) << p.standardError();
    EXPECT_EQ(p.standardOutput(), "");
    if (!c.want.contains("INFO started")) continue;
    // The first record is the start, the last the end of the shutdown.
    const auto lines = e2e::lines(p.standardError());
    const auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find(" level=INFO ") != std::string::npos;
    });
    ASSERT_NE(it, lines.end());
    EXPECT_NE(it->find(" msg=started camera=driveway cursor_ms="), std::string::npos) << *it;
    EXPECT_NE(lines.back().find(" msg=\"shut down\" cursor_ms=" + std::to_string(rig.rowTimeMs(2)) +
                                " cursor_id=2"),
              std::string::npos)
        << lines.back();
  }
}

// What the recorder answers and what NVR_BASE_URL carries reach the log only
// as far as no secret can: a page past the size limit is refused, naming the
// limit, with the value of the base URL's own query parameter shown as "***"
// (the sidecar's parameters stay readable), and a string that a page breaks
// off in is not quoted (a server that echoes the request's headers would
// echo the token). On loopback, plain http is not worth a line.
TEST(LogLevel, BadAnswersAreSaidWithoutTheSecretsAroundThem) {
  Rig rig;
  auto served = std::make_shared<std::atomic<int>>(0);  // outlives the recorder's threads
  rig.recorder.route(
      "GET", std::string("/api/plugin/detections/") + e2e::kCamera,
      [served](const support::RecordedRequest&) {
        switch (served->fetch_add(1)) {
          case 0:
            return support::Answer{.body = "[" + std::string(std::size_t{5} << 20, ' ') + "]"};
          case 1:
            return support::Answer{.body = "[{\"id\":\"1\",\"label\":\"Bearer tok-SECRET\n\"}]"};
          default:
            return support::Answer{.body = "[]"};
        }
      });
  Process p(e2e::sidecarBinary(), rig.env({"NVR_BASE_URL=" + rig.recorder.baseUrl() + "/?key=key-SECRET",
                                           "NVR_API_TOKEN=tok-SECRET", "LOG_LEVEL=info"}));
  ASSERT_TRUE(e2e::waitUntil([&] { return e2e::logLines(p, e2e::kSessionWarning).size() >= 2; }, 15s))
      << p.standardError();
  const auto warnings = e2e::logLines(p, e2e::kSessionWarning);
  const std::string request =
      "fetch detections: GET " + rig.recorder.baseUrl() + "/api/plugin/detections/" + e2e::kCamera + "?";
  EXPECT_NE(warnings[0].find(request), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("&key=***&"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("&limit=100&order=asc: the answer is larger than the limit of 4 MiB\""),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("decode detections: parse error at line "), std::string::npos) << warnings[1];
  EXPECT_TRUE(warnings[1].ends_with("; last read: a string (its text not shown)\"")) << warnings[1];
  ASSERT_TRUE(e2e::stopsCleanly(p, "the sidecar", 5s));
  EXPECT_EQ(p.standardError().find("SECRET"), std::string::npos) << p.standardError();
  EXPECT_EQ(p.standardError().find("token sent unencrypted"), std::string::npos) << p.standardError();
  EXPECT_NE(p.standardError().find(" msg=started "), std::string::npos) << p.standardError();
}

// A setting the start refuses is said at ERROR whatever LOG_LEVEL says, and a
// LOG_LEVEL the start refuses is said like any other setting.
TEST(LogLevel, RefusedSettingsAreSaidWhateverTheLevel) {
  const struct {
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {{"LOG_LEVEL=error", "POLL_SECONDS=0"}, "err=\"POLL_SECONDS must be a positive integer\""},
      {{"LOG_LEVEL=debug", "CAMERA_ID="}, "err=\"CAMERA_ID is required\""},
      {{"LOG_LEVEL=verbose"}, "err=\"LOG_LEVEL must be one of error, warn, info, debug\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    e2e::StateDir state;
    const auto env =
        e2e::withSettings({"NVR_BASE_URL=http://127.0.0.1:9", "MQTT_ADDR=127.0.0.1:1", "CAMERA_ID=driveway",
                           "NVR_PLUGIN_STATE_DIR=" + state.path(), "TZ=UTC"},
                          c.env);
    Process p(e2e::sidecarBinary(), env);
    const auto status = p.wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exitedWith(2));
    const auto lines = e2e::lines(p.standardError());
    ASSERT_EQ(lines.size(), 1u) << p.standardError();
    EXPECT_NE(lines[0].find(" level=ERROR msg=config " + c.err), std::string::npos) << lines[0];
  }
}

}  // namespace
