// The process log: one line of key=value fields per record on a file
// descriptor (standard error), "time", "level" and "msg" first, then the
// record's attributes in order. Records below the threshold are dropped. Each
// line is built whole and written with one write under the logger's lock, so
// lines of different threads never interleave.
//
// A record's attributes are made before the call, so a caller whose record is
// likely to be dropped (a DEBUG record on a hot path) asks enabled() first:
// below the threshold, a record then costs one comparison.
//
// A value longer than text::kMaxErrorText bytes is cut to its first bytes and
// "..." (base::text::shortened). A value is written bare unless it is empty or holds a space, '=', '"', an
// ASCII control, a Unicode space, an unprintable character or bytes that are
// not UTF-8; then it is quoted, with \" \\ \a \b \f \n \r \t \v escapes,
// \xNN for a control below U+0080 or a byte that is not UTF-8, and \uNNNN or
// \UNNNNNNNN for other unprintable characters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/mutex.h"

namespace base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "error", "warn", "info" or "debug" as a level; nullopt for anything else.
// The caller trims and lower-cases.
std::optional<Level> levelFromName(std::string_view name);

// One attribute of a record; the value is kept as its text.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  template <class N>
    requires std::is_integral_v<N> && (!std::is_same_v<N, bool>)
  Attr(std::string_view k, N n) : key(k), value(std::to_string(n)) {}
  // Exactly a bool, written true or false; a pointer or a number never
  // becomes one on the way.
  template <class B>
    requires std::is_same_v<B, bool>
  Attr(std::string_view k, B b) : key(k), value(b ? "true" : "false") {}

  std::string_view key;
  std::string value;
};

class Logger {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  // The zone's offset from UTC at a given time.
  using ZoneOffset = std::function<std::chrono::seconds(std::chrono::system_clock::time_point)>;

  // Writes to `fd` in the process's local time zone. WARN is the default
  // threshold: a healthy process writes nothing.
  explicit Logger(int fd, Level threshold = Level::kWarn);
  Logger(int fd, Level threshold, WallClock clock, ZoneOffset zone);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Records below `threshold` are dropped from now on. Safe beside threads
  // that log; the process sets it once, before they start.
  void setThreshold(Level threshold) { threshold_.store(threshold, std::memory_order_relaxed); }
  // Whether a record at `level` would be written.
  bool enabled(Level level) const { return level >= threshold_.load(std::memory_order_relaxed); }

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::kDebug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::kInfo, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::kWarn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::kError, msg, attrs); }

 private:
  int fd_;
  std::atomic<Level> threshold_;
  WallClock clock_;
  ZoneOffset zone_;
  Mutex writeMu_;  // one line is written at a time
};

// The time as RFC 3339 with three fraction digits, truncated, and the zone as
// "Z" or ±hh:mm.
std::string formatLogTime(std::chrono::system_clock::time_point t, std::chrono::seconds offset);
// Appends `value` as a log value, quoted when it needs to be.
void appendLogValue(std::string& out, std::string_view value);

}  // namespace base
