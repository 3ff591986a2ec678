#include "soak/verdict.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace soak {
namespace {

constexpr std::size_t kExamples = 8;

std::string seconds(TimePoint t, TimePoint start) {
  char text[32];
  std::snprintf(text, sizeof text, "+%.3fs", std::chrono::duration<double>(t - start).count());
  return text;
}

}  // namespace

Verdict judge(const std::vector<Delivery>& deliveries, std::int64_t detections,
              const std::function<std::optional<TimePoint>(std::int64_t)>& firstServed,
              const std::vector<TimePoint>& replayFaults, TimePoint start) {
  Verdict v;
  std::vector<bool> seen(static_cast<std::size_t>(detections) + 1, false);
  std::int64_t highest = 0;
  std::size_t examples[3] = {0, 0, 0};  // unknown, out of order, unexplained
  const auto note = [&](std::size_t kind, std::string text) {
    if (examples[kind]++ < kExamples) v.problems.push_back(std::move(text));
  };

  for (const Delivery& d : deliveries) {
    const auto served = d.id >= 1 && d.id <= detections ? firstServed(d.id) : std::nullopt;
    if (!served || *served > d.at) {
      ++v.unknown;
      note(0, "row " + std::to_string(d.id) + " arrived at " + seconds(d.at, start) +
                  " but the recorder had not sent it whole before");
      continue;
    }
    const auto index = static_cast<std::size_t>(d.id);
    if (!seen[index]) {
      seen[index] = true;
      ++v.delivered;
      if (d.id < highest) {
        ++v.outOfOrder;
        note(1, "row " + std::to_string(d.id) + " first arrived at " + seconds(d.at, start) + " after row " +
                    std::to_string(highest));
      }
      highest = std::max(highest, d.id);
      continue;
    }
    ++v.duplicates;
    const auto fault = std::upper_bound(replayFaults.begin(), replayFaults.end(), *served);
    if (fault == replayFaults.end() || *fault >= d.at) {
      ++v.unexplained;
      note(2, "row " + std::to_string(d.id) + " arrived again at " + seconds(d.at, start) +
                  " with no sidecar kill or broker restart since it was first sent at " +
                  seconds(*served, start));
    }
  }
  v.lost = detections - v.delivered;
  std::int64_t listed = 0;
  for (std::int64_t id = 1; id <= detections && listed < static_cast<std::int64_t>(kExamples); ++id) {
    if (!seen[static_cast<std::size_t>(id)]) {
      v.problems.push_back("row " + std::to_string(id) + " never arrived");
      ++listed;
    }
  }
  return v;
}

BirthVerdict judgeBirths(const std::vector<TimePoint>& births, const std::vector<StatusSeen>& seen,
                         std::vector<TimePoint> breaks, TimePoint end, TimePoint start) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  BirthVerdict v;
  v.births = static_cast<std::int64_t>(births.size());
  std::sort(breaks.begin(), breaks.end());

  // Where sessions begin (announcements) and end, and the records that are
  // no announcement, each with the "online" that came next if any.
  struct Bound {
    TimePoint at;
    bool begins = false;
  };
  std::vector<Bound> bounds;
  for (const TimePoint b : breaks) bounds.push_back({b, false});
  bounds.push_back({end, false});
  struct Answer {
    TimePoint record;
    std::optional<TimePoint> online;
    // The session had said "online" before this record: the answer's own
    // "online" is due 1 s after it. Otherwise it waits for the session's first
    // successful poll.
    bool sessionOnline = false;
  };
  std::vector<Answer> answers;
  std::size_t examples = 0;
  const auto note = [&](std::string text) {
    if (examples++ < kExamples) v.problems.push_back(std::move(text));
  };
  bool ended = true;           // no session since the last end seen
  bool sessionOnline = false;  // the session has said its first "online"
  const auto begins = [&](TimePoint at) {
    bounds.push_back({at, true});
    v.announcements.push_back(at);
    ended = false;
    sessionOnline = false;
  };
  std::optional<TimePoint> before;  // the arrival of the message before
  for (std::size_t i = 0; i < seen.size();) {
    const StatusSeen& m = seen[i];
    const StatusSeen* next = i + 1 < seen.size() ? &seen[i + 1] : nullptr;
    // A break since the message before.
    const auto lost = std::upper_bound(breaks.begin(), breaks.end(), before.value_or(TimePoint::min()));
    const bool broke = lost != breaks.end() && *lost <= m.at;
    ended = ended || broke;
    before = m.at;
    ++i;
    if (m.what == StatusSeen::What::record) {
      // Where a session may begin: its announcement. Its "online" may follow
      // at once or much later, or never (when no poll of it succeeds).
      if (ended) {
        begins(m.at);
        continue;
      }
      // Within a session: the answer to a birth, with the "online" that
      // comes next.
      Answer a{m.at, std::nullopt, sessionOnline};
      if (next != nullptr && next->what == StatusSeen::What::online) {
        a.online = next->at;
        before = next->at;
        ++i;
        // The session's first "online", brought by a poll's first answer
        // while the answer waited its 1 s, and then the answer's own.
        const StatusSeen* also = i < seen.size() ? &seen[i] : nullptr;
        if (!sessionOnline && also != nullptr && also->what == StatusSeen::What::online &&
            also->at - m.at <= kAnswerOnlineWithin) {
          before = also->at;
          ++i;
        }
        sessionOnline = true;
      }
      answers.push_back(a);
      continue;
    }
    if (m.what == StatusSeen::What::offline) {
      bounds.push_back({m.at, false});
      ended = true;
      continue;
    }
    if (broke) {
      // An "online" with no record before it since a break: the rest of an
      // announcement whose record went by while the watcher was away.
      begins(m.at);
      sessionOnline = true;
    } else if (!ended && !sessionOnline) {
      // The session's first "online", after its first successful poll.
      sessionOnline = true;
    } else {
      ++v.unexplainedOnline;
      note("\"online\" at " + seconds(m.at, start) + " follows no discovery record" +
           (ended ? " and no session" : ", and its session had said \"online\" already"));
    }
  }
  std::sort(bounds.begin(), bounds.end(), [](const Bound& a, const Bound& b) { return a.at < b.at; });
  const auto boundBetween = [&](TimePoint from, TimePoint to) {
    const auto b = std::upper_bound(bounds.begin(), bounds.end(), from,
                                    [](TimePoint t, const Bound& x) { return t < x.at; });
    return b != bounds.end() && b->at < to;
  };

  // Each record answers the earliest birth not yet answered that reached the
  // same session at most kRecordWithin before it.
  std::vector<std::optional<std::size_t>> answerOf(births.size());
  for (std::size_t a = 0; a < answers.size(); ++a) {
    const TimePoint record = answers[a].record;
    bool matched = false;
    for (std::size_t b = 0; b < births.size() && births[b] < record; ++b) {
      if (answerOf[b] || record - births[b] > kRecordWithin || boundBetween(births[b], record)) continue;
      answerOf[b] = a;
      matched = true;
      break;
    }
    if (!matched) {
      ++v.unexplainedRecords;
      note("discovery record at " + seconds(record, start) + " is neither an announcement nor the answer " +
           "to a birth");
    }
  }

  bool first = true;
  for (std::size_t b = 0; b < births.size(); ++b) {
    const TimePoint t = births[b];
    const auto after = std::upper_bound(bounds.begin(), bounds.end(), t,
                                        [](TimePoint x, const Bound& y) { return x < y.at; });
    const Bound* prev = after == bounds.begin() ? nullptr : &*std::prev(after);
    const Bound* next = after == bounds.end() ? nullptr : &*after;
    const Answer* a = answerOf[b] ? &answers[*answerOf[b]] : nullptr;
    // The session had to last until the answer was due, or until it was in.
    TimePoint due = t + kOnlineWithin;
    if (a != nullptr && a->online) due = std::min(due, *a->online);
    if (prev == nullptr || !prev->begins) {
      ++v.noSession;
    } else if (t - prev->at < kSubscribeMargin) {
      ++v.justBegun;
    } else if (next != nullptr && next->at <= due) {
      ++v.cutShort;
    } else {
      ++v.judged;
      // An answer in a session whose polls had not yet succeeded: its
      // "online" comes with the first one that does, whenever that is.
      if (a != nullptr && !a->sessionOnline) {
        ++v.answered;
        ++v.awaitingPoll;
        continue;
      }
      if (a == nullptr || !a->online || *a->online > t + kOnlineWithin) {
        ++v.missed;
        note("birth at " + seconds(t, start) + ": " +
             (a == nullptr ? "no discovery record within " + std::to_string(kRecordWithin.count()) + " ms"
                           : "record at " + seconds(a->record, start) + ", but " +
                                 (a->online ? "\"online\" only at " + seconds(*a->online, start)
                                            : std::string("no \"online\" after it"))));
        continue;
      }
      ++v.answered;
      const auto toRecord = duration_cast<milliseconds>(a->record - t);
      const auto toOnline = duration_cast<milliseconds>(*a->online - a->record);
      v.recordMin = first ? toRecord : std::min(v.recordMin, toRecord);
      v.recordMax = first ? toRecord : std::max(v.recordMax, toRecord);
      v.onlineMin = first ? toOnline : std::min(v.onlineMin, toOnline);
      v.onlineMax = first ? toOnline : std::max(v.onlineMax, toOnline);
      first = false;
      continue;
    }
    if (a != nullptr) ++v.answeredUnjudged;
  }
  return v;
}

AvailabilityVerdict judgeAvailability(const std::vector<TimePoint>& offlines,
                                      const std::vector<Ending>& endings,
                                      const std::vector<TimePoint>& loggedEnds, TimePoint start) {
  AvailabilityVerdict v;
  std::size_t examples = 0;
  for (const TimePoint t : offlines) {
    ++v.offlines;
    if (std::ranges::any_of(endings,
                            [t](const Ending& e) { return e.signalled <= t && t <= e.over + kEndLag; })) {
      ++v.byEnding;
    } else if (std::ranges::any_of(
                   loggedEnds, [t](TimePoint l) { return l - kOfflineBeforeLog <= t && t <= l + kEndLag; })) {
      ++v.byLoggedEnd;
    } else {
      ++v.unexplained;
      if (examples++ < kExamples) {
        v.problems.push_back("\"offline\" at " + seconds(t, start) +
                             " with no stop, kill or logged session end of the camera's own sidecar near it");
      }
    }
  }
  return v;
}

OutageVerdict judgeOutages(const std::vector<StatusSeen>& seen, std::vector<TimePoint> breaks,
                           const std::vector<Outage>& outages, TimePoint start) {
  OutageVerdict v;
  v.outages = static_cast<std::int64_t>(outages.size());
  std::sort(breaks.begin(), breaks.end());
  std::size_t examples = 0;
  bool ended = true;
  std::optional<TimePoint> began;   // the current session's announcement
  std::optional<TimePoint> before;  // the arrival of the message before
  for (const StatusSeen& m : seen) {
    const auto lost = std::upper_bound(breaks.begin(), breaks.end(), before.value_or(TimePoint::min()));
    if (lost != breaks.end() && *lost <= m.at) ended = true;
    before = m.at;
    if (m.what == StatusSeen::What::offline) {
      ended = true;
      continue;
    }
    if (ended) {
      // A record, or an "online" whose record went by unseen: a session begins.
      began = m.at;
      ended = false;
    }
    if (m.what != StatusSeen::What::online) continue;
    const auto outage =
        std::ranges::find_if(outages, [&](const Outage& o) { return o.begin <= m.at && m.at <= o.end; });
    if (outage == outages.end()) continue;
    ++v.onlinesWithin;
    const bool inFlight = m.at <= outage->begin + kOnlineInFlight;
    const bool earlierSession = began && *began < outage->begin &&
                                (!outage->firstFailure || m.at <= *outage->firstFailure + kOnlineInFlight);
    if (inFlight || earlierSession) {
      ++v.allowed;
      continue;
    }
    ++v.unexplained;
    if (examples++ < kExamples) {
      v.problems.push_back(
          "\"online\" at " + seconds(m.at, start) + " while the camera's feed failed (" +
          seconds(outage->begin, start) + " to " + seconds(outage->end, start) +
          (outage->firstFailure ? ", first 503 at " + seconds(*outage->firstFailure, start) : "") +
          "), from a session begun at " + (began ? seconds(*began, start) : "?"));
    }
  }
  return v;
}

}  // namespace soak
