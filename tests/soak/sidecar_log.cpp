#include "soak/sidecar_log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string_view>

namespace soak {
namespace {

constexpr std::string_view kSaveFailed = "save cursor";
constexpr std::string_view kSavedAgain = "cursor saved again";

// The key=value fields of one record; nullopt when the line is not one.
std::optional<std::map<std::string, std::string>> fields(std::string_view line) {
  std::map<std::string, std::string> out;
  while (!line.empty()) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    const std::string key(line.substr(0, eq));
    line.remove_prefix(eq + 1);
    std::string value;
    if (line.starts_with('"')) {
      std::size_t i = 1;
      for (; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;  // kept as the escaped character
        value += line[i];
      }
      if (i == line.size()) return std::nullopt;  // no closing quote
      line.remove_prefix(i + 1);
    } else {
      const auto end = line.find(' ');
      value = line.substr(0, end);
      line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    out[key] = std::move(value);
    if (line.starts_with(' ')) line.remove_prefix(1);
  }
  return out;
}

std::string digitsAsN(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
      out += text[i];
      continue;
    }
    out += 'N';
    while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) != 0) ++i;
  }
  return out;
}

// A record's time, "2025-01-02T03:04:05.678Z" or with an offset such as
// "+01:00" in place of the Z; nullopt when it is neither.
std::optional<std::chrono::system_clock::time_point> logTime(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0, used = 0;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%n", &year, &month, &day, &hour, &minute, &second,
                  &milli, &used) != 7 ||
      used != 23) {
    return std::nullopt;
  }
  std::chrono::minutes offset{0};
  const std::string_view zone = text.substr(23);
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int h = 0, m = 0;
    if (std::sscanf(copy.c_str() + 24, "%2d:%2d", &h, &m) != 2) return std::nullopt;
    offset = std::chrono::minutes((zone[0] == '-' ? -1 : 1) * (h * 60 + m));
  } else if (zone != "Z") {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(milli) - offset;
}

bool holds(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [text](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// A connection to the broker lost, as the client over TLS words it: a
// refused dial, a handshake the broker hung up on, a read or a write that met
// the end of the stream or a reset. A hang-up before the broker said a word
// of TLS also carries the hint that the port may not speak it: a broker
// going down mid-handshake does that too.
bool connectionLost(std::string_view err) {
  constexpr std::string_view kHint = " (the broker's port may not speak TLS: check MQTT_TLS)";
  // An MQTT 5 connect that met the end of the stream before its CONNACK
  // says that a broker of 3.1.1 alone would do that too.
  constexpr std::string_view kVersionHint =
      " (a broker that does not speak MQTT 5 may close the connection so: set MQTT_PROTOCOL=3.1.1 for one "
      "that speaks only 3.1.1)";
  if (err.ends_with(kVersionHint)) err.remove_suffix(kVersionHint.size());
  if (err.ends_with(kHint)) err.remove_suffix(kHint.size());
  // An MQTT 5 broker going down gracefully says so before it closes.
  if (err.find("mqtt DISCONNECT from the broker: Server shutting down (0x8b)") != std::string_view::npos) {
    return true;
  }
  const auto colon = err.rfind(": ");
  const std::string_view last = colon == std::string_view::npos ? err : err.substr(colon + 2);
  constexpr std::string_view kLosses[] = {"EOF",
                                          "unexpected EOF",
                                          "connection refused",
                                          "connection reset by peer",
                                          "broken pipe",
                                          "the broker closed the connection during the handshake"};
  return std::ranges::find(kLosses, last) != std::end(kLosses);
}

// The faults that make a sidecar log `err` under `msg`; empty for none. The
// texts are libcurl's and the MQTT client's.
std::set<Cause> causes(std::string_view msg, std::string_view err, bool mqttOverTls) {
  // The recorder gone, or going while a request was under way.
  const bool gone = holds(err, {"Couldn't connect to server", "Empty reply from server", "Recv failure",
                                "Connection reset by peer", "connection reset by peer"});
  if (msg == "heartbeat") {
    if (err.starts_with("post heartbeat: ") && gone) return {Cause::refused};
    return {};
  }
  // Sessions closed soon after they connected, three in a row: in the soak
  // no other client shares a camera's client id, so only restarts of the
  // broker, each within 20 s of a connect, bring it.
  if (msg == "client id shared") return {Cause::brokerRestart};
  if (msg != "broker session") return {};
  // The broker's failures reach the log bare, or under what was being sent:
  // a detection, the announcement, the subscription or a birth's answer.
  const bool fromBroker =
      err.starts_with("mqtt ") ||
      ((err.starts_with("publish ") || err.starts_with("subscribe home assistant status: ") ||
        err.starts_with("answer home assistant birth: ")) &&
       holds(err, {": mqtt "}));
  if (fromBroker) {
    if (mqttOverTls && !connectionLost(err)) return {};
    return {Cause::brokerRestart};
  }
  if (err.starts_with("decode detections: ")) return {Cause::malformed};
  if (!err.starts_with("fetch detections: ")) return {};
  if (err == "fetch detections: HTTP 500") return {Cause::http500};
  if (err == "fetch detections: HTTP 503") return {Cause::feedOutage};
  if (gone) return {Cause::refused};
  // A length not met (a cut or a released hang) or a chunked body cut short.
  if (holds(err, {"transfer closed with"})) return {Cause::truncated, Cause::hang};
  if (holds(err, {"Timeout was reached", "timed out"})) return {Cause::hang};
  return {};
}

}  // namespace

LogReport readSidecarLog(const std::vector<std::string>& lines, const std::set<Cause>& injected,
                         bool mqttOverTls) {
  LogReport report;
  for (const std::string& line : lines) {
    const auto f = fields(line);
    if (!f || !f->contains("time") || !f->contains("level") || !f->contains("msg")) {
      report.unexpected.push_back(line);
      ++report.kinds["(not a log record)"];
      continue;
    }
    const std::string& level = f->at("level");
    const std::string& msg = f->at("msg");
    const auto err = f->find("err");
    const std::string kind =
        level + " " + msg + ": " + (err == f->end() ? std::string("(no err)") : digitsAsN(err->second));
    ++report.kinds[kind];
    const std::set<Cause> possible =
        err == f->end() ? std::set<Cause>{} : causes(msg, err->second, mqttOverTls);
    const bool explained =
        std::any_of(possible.begin(), possible.end(), [&](Cause c) { return injected.contains(c); });
    const bool stateFault = injected.contains(Cause::stateFault);
    bool belongs = false;
    if (level == "INFO") {
      belongs = msg != kSavedAgain || stateFault;
    } else if (level == "ERROR") {
      belongs = msg == kSaveFailed && err != f->end() && stateFault;
    } else if (level == "WARN") {
      belongs = explained;
    }
    if (!belongs) report.unexpected.push_back(line);
  }
  return report;
}

std::map<std::string, int> protocolsSpoken(const std::vector<std::string>& lines) {
  std::map<std::string, int> spoken;
  for (const std::string& line : lines) {
    const auto f = fields(line);
    if (!f || !f->contains("level") || !f->contains("msg")) continue;
    if (f->at("level") != "INFO" || f->at("msg") != "broker connected") continue;
    const auto protocol = f->find("protocol");
    ++spoken[protocol == f->end() ? "(none)" : protocol->second];
  }
  return spoken;
}

std::vector<std::chrono::system_clock::time_point> sessionEnds(const std::vector<std::string>& lines) {
  std::vector<std::chrono::system_clock::time_point> ends;
  for (const std::string& line : lines) {
    const auto f = fields(line);
    if (!f) continue;
    const auto field = [&f](const char* key) {
      const auto it = f->find(key);
      return it == f->end() ? std::string_view() : std::string_view(it->second);
    };
    if (field("level") != "WARN" || field("msg") != "broker session") continue;
    if (const auto at = logTime(field("time"))) ends.push_back(*at);
  }
  return ends;
}

SaveVerdict judgeCursorSaves(const std::vector<std::string>& lines, const std::vector<std::size_t>& runStarts,
                             const std::vector<WallWindow>& faults) {
  SaveVerdict v;
  std::size_t examples = 0;
  const auto note = [&](std::string text) {
    if (examples++ < 8) v.problems.push_back(std::move(text));
  };
  for (std::size_t run = 0; run < runStarts.size(); ++run) {
    const std::size_t from = runStarts[run];
    const std::size_t to = run + 1 < runStarts.size() ? runStarts[run + 1] : lines.size();
    bool failing = false;                              // an ERROR not yet followed by an INFO
    std::vector<bool> faultMet(faults.size(), false);  // this run's ERRORs, by fault
    for (std::size_t i = from; i < to && i < lines.size(); ++i) {
      const auto f = fields(lines[i]);
      if (!f || !f->contains("level") || !f->contains("msg") || !f->contains("time")) continue;
      const std::string& level = f->at("level");
      const std::string& msg = f->at("msg");
      const std::string where = "run " + std::to_string(run + 1) + ", " + f->at("time");
      if (level == "INFO" && msg == kSavedAgain) {
        ++v.savedAgain;
        if (!failing) {
          ++v.unpaired;
          note(where + ": \"cursor saved again\" with no failed save before it");
        }
        failing = false;
        continue;
      }
      if (level != "ERROR" || msg != kSaveFailed) continue;
      ++v.failed;
      const auto at = logTime(f->at("time"));
      std::optional<std::size_t> within;
      for (std::size_t k = 0; at && k < faults.size(); ++k) {
        if (faults[k].begin - kSaveMargin <= *at && *at <= faults[k].end + kSaveMargin) within = k;
      }
      if (!within) {
        ++v.outsideFault;
        note(where + ": \"save cursor\" outside every fault of the state directory");
      }
      if (failing || (within && faultMet[*within])) {
        ++v.repeated;
        note(where + (failing ? ": \"save cursor\" again, with no successful save since the last"
                              : ": a second \"save cursor\" in one fault of the state directory"));
      }
      if (within) faultMet[*within] = true;
      failing = true;
    }
    if (failing && run + 1 == runStarts.size()) {
      ++v.unrecovered;
      note("run " + std::to_string(run + 1) +
           ": the last \"save cursor\" was never followed by a successful save");
    }
  }
  return v;
}

}  // namespace soak
