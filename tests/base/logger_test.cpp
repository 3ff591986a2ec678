#include "base/logger.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "support/log_sink.h"

namespace base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using support::LogSink;

system_clock::time_point at(sys_days day, nanoseconds sinceMidnight) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(day.time_since_epoch() + sinceMidnight));
}

TEST(Logger, WritesTheRecordAsOneKeyValueLine) {
  LogSink sink;
  // 02:04:05.678999 UTC is 03:04:05.678 at +01:00: the fraction is truncated.
  const auto t = at(2025y / 1 / 2, 2h + 4min + 5s + 678999us);
  Logger log(sink.fd(), Level::kInfo, [t] { return t; }, [](auto) { return 1h; });
  log.error("config", {{"err", Error("NVR_BASE_URL is required")}});
  EXPECT_EQ(sink.text(),
            "time=2025-01-02T03:04:05.678+01:00 level=ERROR msg=config err=\"NVR_BASE_URL is required\"\n");
}

TEST(Logger, AttributesInOrderAndBelowThresholdDropped) {
  LogSink sink;
  const auto t = at(2026y / 12 / 31, 23h + 59min + 59s + 999ms);
  Logger log(sink.fd(), Level::kInfo, [t] { return t; }, [](auto) { return 0s; });
  log.debug("poll", {{"cursor_ms", std::int64_t{1752730000000}}, {"cursor_id", "42"}});
  log.info("started");
  log.warn("heartbeat", {{"cursor_ms", -7}, {"cursor_id", ""}, {"err", "HTTP 503"}});
  EXPECT_EQ(sink.text(),
            "time=2026-12-31T23:59:59.999Z level=INFO msg=started\n"
            "time=2026-12-31T23:59:59.999Z level=WARN msg=heartbeat cursor_ms=-7 cursor_id=\"\" err=\"HTTP "
            "503\"\n");
}

TEST(Logger, EachThresholdLetsThroughItsLevelAndTheOnesAbove) {
  struct Case {
    std::string_view name;
    std::string_view written;
  };
  const Case cases[] = {
      {"error", "E"},
      {"warn", "WE"},
      {"info", "IWE"},
      {"debug", "DIWE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto level = levelFromName(c.name);
    ASSERT_TRUE(level.has_value());
    LogSink sink;
    Logger log(sink.fd(), Level::kError, [] { return system_clock::time_point(); }, [](auto) { return 0s; });
    log.setThreshold(*level);
    std::string enabled;
    for (const auto& [l, letter] : {std::pair{Level::kDebug, "D"}, std::pair{Level::kInfo, "I"},
                                    std::pair{Level::kWarn, "W"}, std::pair{Level::kError, "E"}}) {
      if (log.enabled(l)) enabled += letter;
      log.log(l, letter);
    }
    EXPECT_EQ(enabled, c.written);
    std::string written;
    for (const char letter : std::string("DIWE")) {
      if (sink.text().find(std::string(" msg=") + letter + "\n") != std::string::npos) written += letter;
    }
    EXPECT_EQ(written, c.written) << sink.text();
  }
  // The caller trims and lower-cases; nothing else is a level.
  for (const std::string_view name : {"", "Warn", " warn", "warning", "trace", "fatal", "0"}) {
    EXPECT_FALSE(levelFromName(name).has_value()) << name;
  }
}

TEST(Logger, BooleansAreWrittenAsWords) {
  LogSink sink;
  Logger log(sink.fd(), Level::kInfo, [] { return system_clock::time_point(); }, [](auto) { return 0s; });
  log.info("flags", {{"on", true}, {"off", false}, {"count", 1}});
  EXPECT_EQ(sink.text(), "time=1970-01-01T00:00:00.000Z level=INFO msg=flags on=true off=false count=1\n");
}

TEST(Logger, TimeInTheZone) {
  const auto t = at(2025y / 1 / 1, 1h + 500us);
  EXPECT_EQ(formatLogTime(t, 0s), "2025-01-01T01:00:00.000Z");
  EXPECT_EQ(formatLogTime(t, -(3h + 30min)), "2024-12-31T21:30:00.000-03:30");
  EXPECT_EQ(formatLogTime(t, 5h + 45min), "2025-01-01T06:45:00.000+05:45");
}

TEST(Logger, QuotesValuesThatNeedIt) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},  // a backslash alone does not quote
      {"back\\slash here", "\"back\\\\slash here\""},
      {"http://user:***@nvr:8080/x?y=1", "\"http://user:***@nvr:8080/x?y=1\""},
      {"a\a\b\f\n\r\t\vz", "\"a\\a\\b\\f\\n\\r\\t\\vz\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"del\x7f", "\"del\\x7f\""},
      {"café€😀", "café€😀"},
      {"no\u00a0break", "\"no\\u00a0break\""},
      {"ideographic\u3000space", "\"ideographic\\u3000space\""},
      {"line\u2028sep", "\"line\\u2028sep\""},
      {"zero\u200bwidth", "\"zero\\u200bwidth\""},
      {"private\U000F0000use", "\"private\\U000f0000use\""},
      {"bad\xff", "\"bad\\xff\""},
      {"cut\xe2\x82", "\"cut\\xe2\\x82\""},
      {"lit\uFFFD", "\"lit\uFFFD\""},  // quoted, kept as it is
  };
  for (const auto& c : cases) {
    std::string out;
    appendLogValue(out, c.in);
    EXPECT_EQ(out, c.want) << testing::PrintToString(c.in);
  }
}

// However long a value, an error's above all, the line carries its first
// kMaxErrorText bytes: a peer that slips a long text past the places that
// cut it still cannot write a megabyte per record.
TEST(Logger, CutsALongValue) {
  LogSink sink;
  const auto t = at(2026y / 1 / 1, 0s);
  Logger log(sink.fd(), Level::kInfo, [t] { return t; }, [](auto) { return 0s; });
  const std::string fits(text::kMaxErrorText, 'f');
  log.warn("broker session", {{"err", Error("mqtt:" + std::string(1 << 20, 'x'))}, {"v", fits}});
  EXPECT_EQ(sink.text(), "time=2026-01-01T00:00:00.000Z level=WARN msg=\"broker session\" err=mqtt:" +
                             std::string(text::kMaxErrorText - 5, 'x') + "... v=" + fits + "\n");
}

TEST(Logger, LinesOfTwoThreadsNeverInterleave) {
  LogSink sink;
  Logger log(sink.fd());
  constexpr int kLines = 2000;
  const std::string payload(300, 'x');
  auto writer = [&](const char* who) {
    for (int i = 0; i < kLines; ++i) log.warn("broker session", {{"who", who}, {"i", i}, {"err", payload}});
  };
  {
    std::jthread a(writer, "a");
    std::jthread b(writer, "b");
  }
  const auto lines = sink.lines();
  for (const std::string& line : lines) {
    ASSERT_EQ(line.rfind("time=", 0), 0u) << line;
    ASSERT_NE(line.find(" level=WARN msg=\"broker session\" who="), std::string::npos) << line;
    ASSERT_EQ(line.substr(line.size() - payload.size() - 5), " err=" + payload) << line;
  }
  EXPECT_EQ(lines.size(), std::size_t{2 * kLines});
}

}  // namespace
}  // namespace base
