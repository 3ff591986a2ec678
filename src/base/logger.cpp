/*
 * Turns each log call that passes the threshold into one line of key=value text and writes it to a
 * file descriptor. A line opens with time, level and msg, and the attributes follow in the order
 * given. The clock and the zone offset are functions held by the logger, so the time text depends
 * on them alone. Message, keys and values all go through the same quoting step, which keeps
 * spaces, line breaks and '=' inside a value from being read as structure.
 */
#include "base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/text.h"

namespace base {

namespace {

// Seconds east of UTC at the moment `t`, so daylight saving is that of `t`. A failed conversion
// gives 0, which formatLogTime shows as 'Z'.
std::chrono::seconds localOffset(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// An empty value is quoted so that it shows as "" after the '='. A backslash alone does not call
// for quotes: a\b is written bare, and doubled only when something else in the value forces
// quoting.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == 0x7f || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    // A literal U+FFFD is quoted too, so that it cannot pass for a
    // replaced byte.
    const text::Rune r = text::decodeRune(s, i);
    if (r.value == text::kReplacement || text::isSpace(r.value) || !text::isPrint(r.value)) {
      return true;
    }
    i += r.size;
  }
  return false;
}

// Fixed width, highest digit first: 0x1b with two digits takes shift 4, then 0, and gives \x1b.
void appendHex(std::string& out, char prefix, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::decodeRune(s, i);
    // Size 1 marks a byte that did not decode; a genuine U+FFFD takes three bytes and goes on to
    // the switch.
    if (r.value == text::kReplacement && r.size == 1) {
      appendHex(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else {
      switch (r.value) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (text::isPrint(r.value)) {
            out.append(s.substr(i, r.size));
          } else if (r.value < 0x80) {
            appendHex(out, 'x', r.value, 2);
          } else if (r.value < 0x10000) {
            appendHex(out, 'u', r.value, 4);
          } else {
            appendHex(out, 'U', r.value, 8);
          }
      }
    }
    i += r.size;
  }
  out.push_back('"');
}

// write may take only part of the data, so the loop goes on with the rest. An interrupted call is
// repeated; another error drops what is left.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Logger::Logger(int fd, Level threshold)
    : Logger(fd, threshold, [] { return std::chrono::system_clock::now(); }, localOffset) {}

Logger::Logger(int fd, Level threshold, WallClock clock, ZoneOffset zone)
    : fd_(fd), threshold_(threshold), clock_(std::move(clock)), zone_(std::move(zone)) {}

// Exact lower-case match: "INFO", as levelName spells it, gives nullopt.
std::optional<Level> levelFromName(std::string_view name) {
  if (name == "error") return Level::kError;
  if (name == "warn") return Level::kWarn;
  if (name == "info") return Level::kInfo;
  if (name == "debug") return Level::kDebug;
  return std::nullopt;
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!enabled(level)) return;
  // One instant serves both the time and its offset, so the two agree even when the zone changes
  // between calls.
  const auto now = clock_();
  std::string line;
  line.reserve(96);
  line += "time=";
  line += formatLogTime(now, zone_(now));
  line += " level=";
  line += levelName(level);
  line += " msg=";
  appendLogValue(line, msg);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    appendLogValue(line, a.key);
    line.push_back('=');
    // An error can carry what a peer sent; cut here, no path that forgot to
    // cut it makes a line of megabytes, once per poll.
    if (a.value.size() > text::kMaxErrorText) {
      appendLogValue(line, text::shortened(a.value, text::kMaxErrorText));
    } else {
      appendLogValue(line, a.value);
    }
  }
  line.push_back('\n');
  // The line is built before locking, so threads wait only for the write. The lock spans the whole
  // of writeAll, since a line may take several writes and another thread's could land between
  // them. Lines can therefore appear slightly out of time order.
  const MutexLock lock(writeMu_);
  writeAll(fd_, line);
}

std::string formatLogTime(std::chrono::system_clock::time_point t, std::chrono::seconds offset) {
  using namespace std::chrono;
  // Adding the offset makes the calendar fields below read as local time. floor rounds towards the
  // past, also before 1970: half a millisecond before the epoch becomes -1 ms, shown in UTC as
  // 23:59:59.999 on 1969-12-31.
  const auto local = floor<milliseconds>(t) + offset;
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(local - day);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (offset == seconds(0)) {
    out.push_back('Z');
  } else {
    // The sign is written separately, so the division works on a positive value: -12600 s gives
    // 210 minutes, hence -03:30. Odd seconds are dropped.
    const auto abs = offset < seconds(0) ? -offset : offset;
    const auto mins = duration_cast<minutes>(abs).count();
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < seconds(0) ? '-' : '+',
                      static_cast<int>(mins / 60), static_cast<int>(mins % 60));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void appendLogValue(std::string& out, std::string_view value) {
  if (needsQuoting(value)) {
    appendQuoted(out, value);
  } else {
    out.append(value);
  }
}

}  // namespace base
