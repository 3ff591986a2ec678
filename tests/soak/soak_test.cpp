// The fault soak: the real sidecar binary exports a growing feed of 20,000
// detections through a persistent mosquitto while the test restarts the
// broker, makes the recorder fail (500s, hangs, bodies cut short, bodies
// that are not a page, refused connections) and kills the
// sidecar with SIGKILL, all at moments drawn from a seeded RNG. Then it lets
// things settle and checks the promise a consumer relies on: every detection
// arrives, the first arrivals keep the feed's order, and each repeat follows
// a fault that explains it (see soak/verdict.h); and the sidecar logs nothing
// but the warnings such faults call for. Meanwhile a stand-in for Home
// Assistant publishes its birth, a live "online" on its status topic, at
// moments of its own drawn from the same seed, and now and then an "offline"
// or a retained message there, which must bring nothing: each birth that
// reaches a session must be answered with the discovery record and then
// "online" within a few seconds, and no record or "online" may come
// unasked (see judgeBirths in soak/verdict.h).
//
// HAM_SOAK_SEED repeats a run's draw of faults, their kinds, details and gaps
// (the seed is printed; how they meet the sidecar's own timing still varies);
// HAM_SOAK_SECONDS sets how long the faults go on (90 by default; the feed is
// complete at four fifths of it). HAM_SOAK_TLS=1 runs the sidecar's MQTT over
// TLS: the broker also listens on TLS with a certificate from a test CA made
// at the start, and the sidecar trusts that CA; HAM_SOAK_TLS=client also
// makes the listener require a client certificate, which the sidecar
// presents. The consumer stays on the plain listener either way.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "soak/delivery_log.h"
#include "soak/recorder.h"
#include "soak/sidecar_log.h"
#include "soak/verdict.h"
#include "support/certs.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using soak::Clock;
using soak::Delivery;
using soak::TimePoint;

constexpr const char* kCamera = "driveway";
constexpr const char* kDetectionsTopic = "brisqomvale/nvr/cameras/driveway/detections";
constexpr const char* kStatusTopic = "brisqomvale/nvr/status";
constexpr const char* kDiscoveryTopic = "homeassistant/event/brisqomvale_nvr_driveway_detections/config";
constexpr const char* kHaStatusTopic = "homeassistant/status";
constexpr std::int64_t kDetections = 20'000;
constexpr auto kDefaultFaultPhase = 90s;
// From the end of the faults until everything must have arrived.
constexpr auto kDrainLimit = 60s;
// A hang this long outlasts the sidecar's 20 s limit on a recorder request.
constexpr auto kLongHang = 23s;
// One long hang is allowed per this much fault phase; shorter runs have none.
constexpr auto kLongHangEvery = 150s;

std::optional<std::uint64_t> envNumber(const char* name) {
  const char* text = ::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t n = 0;
  const char* end = text + std::char_traits<char>::length(text);
  const auto [at, ec] = std::from_chars(text, end, n);
  if (ec != std::errc() || at != end) {
    ADD_FAILURE() << name << " is not a whole number: " << text;
    return std::nullopt;
  }
  return n;
}

// How the sidecar reaches the broker, from HAM_SOAK_TLS.
enum class Transport { plain, tls, tlsClientCert };

Transport envTransport() {
  const char* text = ::getenv("HAM_SOAK_TLS");
  const std::string value = text == nullptr ? "" : text;
  if (value.empty() || value == "0") return Transport::plain;
  if (value == "1") return Transport::tls;
  if (value == "client") return Transport::tlsClientCert;
  ADD_FAILURE() << "HAM_SOAK_TLS is neither 0, 1 nor client: " << value;
  return Transport::plain;
}

const char* transportName(Transport t) {
  switch (t) {
    case Transport::plain:
      return "plain";
    case Transport::tls:
      return "tls";
    case Transport::tlsClientCert:
      return "tls+client-cert";
  }
  return "?";
}

// The broker's TLS listener and the sidecar's settings for it: a CA made for
// this run, a broker certificate for 127.0.0.1 (the address the sidecar
// dials, so the name check is the default one), and with a client
// certificate, one for the sidecar that the listener requires.
struct TlsSetup {
  support::TempDir dir{"ham-soak-pki"};
  support::TestCa ca{dir.path().string(), "soak"};
  support::PemFiles broker = ca.issue("broker", {.commonName = "soak broker", .ipAddresses = {"127.0.0.1"}});
  std::optional<support::PemFiles> client;

  explicit TlsSetup(bool clientCert) {
    if (clientCert) client = ca.issue("sidecar", {.commonName = "soak sidecar", .client = true});
  }

  support::MosquittoTls listener() const {
    return {.caFile = ca.certFile(),
            .certFile = broker.certFile,
            .keyFile = broker.keyFile,
            .requireCertificate = client.has_value()};
  }

  std::vector<std::string> sidecarEnv() const {
    std::vector<std::string> env{"MQTT_TLS=true", "MQTT_TLS_CA_FILE=" + ca.certFile()};
    if (client) {
      env.push_back("MQTT_TLS_CERT_FILE=" + client->certFile);
      env.push_back("MQTT_TLS_KEY_FILE=" + client->keyFile);
    }
    return env;
  }
};

double since(TimePoint start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Milliseconds since the Unix epoch, ten minutes ago: inside the look-back
// the sidecar is given, so a fresh start reads the feed from its beginning.
std::int64_t recentMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() - 600'000;
}

// The sidecar process, started again on the same settings (and so the same
// state directory) after each kill. Its standard error is kept across runs.
class Sidecar {
 public:
  // A run still going at the end is killed and reaped by its Process.
  explicit Sidecar(std::vector<std::string> env) : env_(std::move(env)) { start(); }

  void start() {
    process_ = std::make_unique<support::Process>(HAM_BINARY, env_);
    ++runs_;
  }

  // SIGKILL, then waits for the end. A run that had already ended by itself
  // is recorded as a crash.
  void kill() {
    if (!process_ || endedByItself()) return;
    process_->signal(SIGKILL);
    process_->wait(10s);
    collect();
  }

  // SIGTERM; the exit status, or nullopt when it still runs after `timeout`.
  std::optional<support::ExitStatus> stop(std::chrono::milliseconds timeout) {
    if (!process_ || endedByItself()) return std::nullopt;
    process_->signal(SIGTERM);
    auto status = process_->wait(timeout);
    collect();
    return status;
  }

  // True (and recorded) when the current run ended without being told to.
  bool endedByItself() {
    if (!process_) return false;
    const auto status = process_->wait(0ms);
    if (!status) return false;
    crashes_.push_back("run " + std::to_string(runs_) + " ended by itself: " +
                       (status->signaled ? "signal " : "exit status ") + std::to_string(status->code));
    collect();
    return true;
  }

  const std::vector<std::string>& log() const { return log_; }
  const std::vector<std::string>& crashes() const { return crashes_; }

 private:
  void collect() {
    std::istringstream in(process_->standardError());
    for (std::string line; std::getline(in, line);) log_.push_back(line);
    process_.reset();
  }

  std::vector<std::string> env_;
  std::unique_ptr<support::Process> process_;
  int runs_ = 0;
  std::vector<std::string> log_;
  std::vector<std::string> crashes_;
};

struct Tally {
  int brokerRestarts = 0;
  int refused = 0;
  int sidecarKills = 0;
};

void say(TimePoint start, const std::string& what) {
  std::printf("soak: +%.1fs %s\n", since(start), what.c_str());
  std::fflush(stdout);
}

// Draws the faults from a seeded RNG and applies them one at a time, keeping
// count, and the moments of those that explain a repeat (see soak/verdict.h).
class FaultInjector {
 public:
  FaultInjector(support::Mosquitto& broker, soak::Recorder& recorder, Sidecar& sidecar, std::uint64_t seed,
                TimePoint start, TimePoint end)
      : broker_(broker),
        recorder_(recorder),
        sidecar_(sidecar),
        rng_(seed ^ 0x9e3779b97f4a7c15ULL),
        start_(start),
        end_(end),
        longHangsLeft_(static_cast<int>((end - start) / kLongHangEvery)) {}

  // The wait before the next fault.
  std::chrono::milliseconds gap() { return uniformMs(2000, 6000); }

  void injectOne() {
    // Every failed request costs the sidecar its session and a 5 s pause;
    // faults queued behind one another would keep it down throughout.
    Kind kind = static_cast<Kind>(pick_(rng_));
    while (isRequestFault(kind) && recorder_.pending() > 0) kind = static_cast<Kind>(pick_(rng_));
    switch (kind) {
      case Kind::brokerRestart:
        return restartBroker();
      case Kind::recorderDown:
        return takeRecorderDown();
      case Kind::sidecarKill:
        return killSidecar();
      default:
        return queueRequestFault(kind);
    }
  }

  const Tally& tally() const { return tally_; }
  // When the faults that explain a repeat were over (see soak/verdict.h).
  const std::vector<TimePoint>& replayFaults() const { return replayFaults_; }
  // When they began, ending the sidecar's session.
  const std::vector<TimePoint>& breaks() const { return breaks_; }

 private:
  // In the order of the weights in pick_.
  enum class Kind { brokerRestart, http500, hang, truncated, malformed, recorderDown, sidecarKill };
  static bool isRequestFault(Kind k) {
    return k != Kind::brokerRestart && k != Kind::recorderDown && k != Kind::sidecarKill;
  }

  std::chrono::milliseconds uniformMs(int low, int high) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(rng_));
  }

  // Half of the kills and broker restarts fall while the sidecar publishes
  // a page (100 rows take some milliseconds), where a replay is likeliest.
  std::string when() {
    if (rng_() % 2 != 0) return "idle or busy";
    if (!recorder_.waitForPage(3s)) return "no page within 3 s";
    std::this_thread::sleep_for(uniformMs(0, 15));
    return "publishing";
  }

  void restartBroker() {
    const std::string moment = when();
    const auto down = uniformMs(0, 2000);
    say(start_, "broker restart (" + moment + "), down for " + std::to_string(down.count()) + " ms");
    breaks_.push_back(Clock::now());
    broker_.stop();
    std::this_thread::sleep_for(down);
    broker_.start();
    // A row the recorder sent while the broker was stopping may still have
    // gone in, and come again: the restart counts once the broker is back.
    replayFaults_.push_back(Clock::now());
    ++tally_.brokerRestarts;
  }

  void killSidecar() {
    const std::string moment = when();
    const auto pause = uniformMs(0, 1000);
    say(start_,
        "sidecar: SIGKILL (" + moment + "), started again after " + std::to_string(pause.count()) + " ms");
    breaks_.push_back(Clock::now());
    sidecar_.kill();
    replayFaults_.push_back(Clock::now());
    ++tally_.sidecarKills;
    std::this_thread::sleep_for(pause);
    sidecar_.start();
  }

  void takeRecorderDown() {
    const auto down = uniformMs(2000, 5000);
    say(start_, "recorder: down (refusing) for " + std::to_string(down.count()) + " ms");
    recorder_.down();
    std::this_thread::sleep_for(down);
    recorder_.up();
    ++tally_.refused;
  }

  void queueRequestFault(Kind kind) {
    soak::Fault fault;
    switch (kind) {
      case Kind::http500:
        fault.kind = soak::Fault::Kind::http500;
        say(start_, "recorder: HTTP 500 next");
        break;
      case Kind::hang:
        fault.kind = soak::Fault::Kind::hang;
        fault.hold = uniformMs(2000, 6000);
        // A hang that outlasts the sidecar's request limit holds up the
        // sidecar for long, so long runs have a few and short runs none.
        if (longHangsLeft_ > 0 && end_ - Clock::now() > kLongHang + 15s && rng_() % 3 == 0) {
          --longHangsLeft_;
          fault.hold = kLongHang;
        }
        say(start_, "recorder: hang for " + std::to_string(fault.hold.count()) + " ms next");
        break;
      case Kind::truncated:
        fault.kind = soak::Fault::Kind::truncated;
        fault.cut = std::uniform_real_distribution<double>(0.05, 0.95)(rng_);
        fault.chunked = rng_() % 2 == 0;
        say(start_,
            std::string("recorder: truncated ") + (fault.chunked ? "chunked" : "sized") + " body next");
        break;
      default:
        fault.kind = soak::Fault::Kind::malformed;
        fault.variant = static_cast<int>(rng_() % 16);
        say(start_, "recorder: malformed body " + std::to_string(fault.variant) + " next");
        break;
    }
    recorder_.inject(fault);
  }

  support::Mosquitto& broker_;
  soak::Recorder& recorder_;
  Sidecar& sidecar_;
  std::mt19937_64 rng_;
  // Relative weights, in the order of Kind.
  std::discrete_distribution<int> pick_{{4, 3, 2, 3, 3, 2, 4}};
  const TimePoint start_;
  const TimePoint end_;
  int longHangsLeft_;
  Tally tally_;
  std::vector<TimePoint> replayFaults_;
  std::vector<TimePoint> breaks_;
};

using Says = soak::HomeAssistant::Says;

const char* saysName(Says says) {
  switch (says) {
    case Says::online:
      return "online";
    case Says::offline:
      return "offline";
    case Says::retainedOnline:
      return "retained online";
    case Says::retainedOffline:
      return "retained offline";
  }
  return "?";
}

// Publishes on Home Assistant's status topic until `end`, at moments drawn
// from the seed: mostly births, sometimes an "offline" or a retained
// message. Nearly every fault ends the sidecar's session and costs it a 5 s
// pause, so few sessions stand for the 7 s an answer may take. Half of the
// messages are therefore aimed: such a message takes `faultTurn`, so that no
// fault comes meanwhile, and waits (up to 10 s) for a session that has been
// up 1.5 s with the recorder quiet; an aimed birth keeps the turn until its
// answer has arrived or is overdue. A gap of 6 s at least lets each answer
// (under 5 s) end before the next birth.
void injectBirths(const std::stop_token& stop, soak::HomeAssistant& ha, const soak::Recorder& recorder,
                  std::mutex& faultTurn, std::uint64_t seed, TimePoint start, TimePoint end) {
  std::mt19937_64 rng(seed ^ 0x5851f42d4c957f2dULL);
  // Relative weights, in the order of Says.
  std::discrete_distribution<int> pick{{5, 2, 2, 1}};
  std::mutex mu;
  std::condition_variable_any never;
  // False when the test is over.
  const auto pause = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !never.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  };
  for (;;) {
    const auto gap = std::chrono::milliseconds(std::uniform_int_distribution<int>(6000, 12000)(rng));
    const bool aimed = rng() % 2 == 0;
    const Says says = static_cast<Says>(pick(rng));
    if (Clock::now() + gap + soak::kOnlineWithin >= end || !pause(gap)) return;
    std::unique_lock turn(faultTurn, std::defer_lock);
    std::string moment = "any moment";
    if (aimed) {
      turn.lock();
      moment = "aimed, but no session up within 10 s";
      for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
        if (ha.sessionUpFor(1500ms) && recorder.quiet()) {
          moment = "aimed at a session";
          break;
        }
        if (!pause(100ms)) return;
      }
      if (moment != "aimed at a session") turn.unlock();
    }
    if (Clock::now() + soak::kOnlineWithin >= end) return;
    const auto said = ha.say(says);
    say(start, std::string("home assistant: ") + saysName(says) + " (" + moment + ")" +
                   (said.sent ? "" : ", not connected: not sent"));
    if (!turn.owns_lock() || (says != Says::online && says != Says::retainedOnline)) continue;
    while (!ha.answeredSince(said.at) && Clock::now() < said.at + soak::kOnlineWithin) {
      if (!pause(50ms)) return;
    }
  }
}

// --- The verdict's rules on small hand-made runs: a checker that passes
// everything would make the soak worthless.

struct VerdictCase {
  const char* name;
  std::vector<std::pair<std::int64_t, int>> arrivals;  // row id, arrival in ms
  std::vector<int> replayFaults;                       // ms
  std::int64_t lost, duplicates, unexplained, outOfOrder, unknown;
};

TEST(SoakVerdict, CountsLossesOrderAndExplainsRepeatsOnlyByFaultsAfterTheRowWasServed) {
  // Row r is first served at r*10 ms.
  const VerdictCase cases[] = {
      {"clean", {{1, 11}, {2, 21}, {3, 31}}, {}, 0, 0, 0, 0, 0},
      {"lost", {{1, 11}, {3, 31}}, {}, 1, 0, 0, 0, 0},
      {"repeat after a fault", {{1, 11}, {2, 21}, {2, 40}, {3, 41}}, {25}, 0, 1, 0, 0, 0},
      {"fault between serving and first arrival", {{1, 11}, {2, 30}, {2, 40}, {3, 41}}, {25}, 0, 1, 0, 0, 0},
      {"repeat with the fault before the serve", {{1, 11}, {2, 21}, {2, 40}, {3, 41}}, {15}, 0, 1, 1, 0, 0},
      {"repeat before the fault", {{1, 11}, {2, 21}, {2, 40}, {3, 41}}, {45}, 0, 1, 1, 0, 0},
      {"first arrivals out of order", {{2, 21}, {1, 22}, {3, 31}}, {}, 0, 0, 0, 1, 0},
      {"a row never served", {{1, 11}, {2, 21}, {3, 31}, {9, 95}}, {}, 0, 0, 0, 0, 1},
      {"a row before it was served", {{1, 11}, {2, 15}, {2, 21}, {3, 31}}, {}, 0, 0, 0, 0, 1},
  };
  const TimePoint start{};
  for (const VerdictCase& c : cases) {
    std::vector<Delivery> deliveries;
    for (const auto& [id, ms] : c.arrivals) deliveries.push_back({id, start + std::chrono::milliseconds(ms)});
    std::vector<TimePoint> faults;
    for (const int ms : c.replayFaults) faults.push_back(start + std::chrono::milliseconds(ms));
    const auto served = [&](std::int64_t id) -> std::optional<TimePoint> {
      if (id > 8) return std::nullopt;
      return start + std::chrono::milliseconds(id * 10);
    };
    const soak::Verdict v = soak::judge(deliveries, 3, served, faults, start);
    EXPECT_EQ(v.lost, c.lost) << c.name;
    EXPECT_EQ(v.duplicates, c.duplicates) << c.name;
    EXPECT_EQ(v.unexplained, c.unexplained) << c.name;
    EXPECT_EQ(v.outOfOrder, c.outOfOrder) << c.name;
    EXPECT_EQ(v.unknown, c.unknown) << c.name;
  }
}

TEST(SoakVerdict, JudgesEachBirthByTheSessionItReachedAndExplainsEveryRecordAndOnline) {
  // What Home Assistant saw live, at times in ms: 'r' the discovery record,
  // 'o' "online", 'x' "offline". A session's announcement is a record and
  // "online" 10 ms apart. Counted: births judged, answered, missed, just
  // begun, cut short, with no session; records and "online" unexplained.
  using Counts = std::array<std::int64_t, 8>;
  const struct {
    const char* name;
    std::vector<int> births;
    const char* seen;
    std::vector<int> breaks;
    Counts want;
  } cases[] = {
      {"answered", {5000}, "r0 o10 r8000 o9000", {}, {1, 1, 0, 0, 0, 0, 0, 0}},
      {"not answered", {5000}, "r0 o10", {}, {1, 0, 1, 0, 0, 0, 0, 0}},
      {"\"online\" too late", {5000}, "r0 o10 r8000 o12500", {}, {1, 0, 1, 0, 0, 0, 0, 0}},
      {"record too late", {5000}, "r0 o10 r11000 o12000", {}, {1, 0, 1, 0, 0, 0, 1, 0}},
      {"answered twice", {5000}, "r0 o10 r7000 o8000 r8500 o9500", {}, {1, 1, 0, 0, 0, 0, 1, 0}},
      {"answered without the pause", {5000}, "r0 o10 r7000 o7005", {}, {1, 1, 0, 0, 0, 0, 0, 0}},
      {"back to back within a session, unasked", {}, "r0 o10 r7000 o7005", {}, {0, 0, 0, 0, 0, 0, 1, 0}},
      {"a record nobody asked for", {}, "r0 o10 r2000 o3000", {}, {0, 0, 0, 0, 0, 0, 1, 0}},
      {"\"online\" with no record", {}, "r0 o10 o3000", {}, {0, 0, 0, 0, 0, 0, 0, 1}},
      {"before the subscription", {500}, "r0 o10", {}, {0, 0, 0, 1, 0, 0, 0, 0}},
      {"session closed before the answer was due", {5000}, "r0 o10 x8000", {}, {0, 0, 0, 0, 1, 0, 0, 0}},
      {"session broken before the answer was due", {5000}, "r0 o10", {7000}, {0, 0, 0, 0, 1, 0, 0, 0}},
      {"answered, then the session closed", {5000}, "r0 o10 r6000 o7000 x7100", {}, {1, 1, 0, 0, 0, 0, 0, 0}},
      {"record, then the session closed", {5000}, "r0 o10 r6000 x6500", {}, {0, 0, 0, 0, 1, 0, 0, 0}},
      {"no session", {5000}, "r0 o10 x2000", {}, {0, 0, 0, 0, 0, 1, 0, 0}},
      {"answered by the next session",
       {5000},
       "r0 o10 x6000 r7000 o7010 r9000 o10000",
       {},
       {0, 0, 0, 0, 1, 0, 1, 0}},
      {"announcement half seen after the watcher's reconnect",
       {6000},
       "o4000 r8000 o9000",
       {2000},
       {1, 1, 0, 0, 0, 0, 0, 0}},
  };
  const TimePoint start{};
  const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  for (const auto& c : cases) {
    std::vector<TimePoint> births, breaks;
    for (const int ms : c.births) births.push_back(at(ms));
    for (const int ms : c.breaks) breaks.push_back(at(ms));
    std::vector<soak::StatusSeen> seen;
    std::istringstream in(c.seen);
    for (std::string event; in >> event;) {
      using What = soak::StatusSeen::What;
      const What what = event[0] == 'r' ? What::record : event[0] == 'o' ? What::online : What::offline;
      seen.push_back({what, at(std::stoi(event.substr(1)))});
    }
    const soak::BirthVerdict v = soak::judgeBirths(births, seen, breaks, at(60'000), start);
    const Counts got{v.judged,    v.answered,           v.missed,           v.justBegun, v.cutShort,
                     v.noSession, v.unexplainedRecords, v.unexplainedOnline};
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SoakLog, OnlyWarningsThatAnInjectedFaultProducesBelong) {
  const std::string warn = "time=2025-01-02T03:04:05.678Z level=WARN ";
  const struct {
    std::string line;
    std::set<soak::Cause> injected;
    bool belongs;
    bool mqttOverTls = false;
  } cases[] = {
      {warn + R"(msg="broker session" err="fetch detections: HTTP 500")", {soak::Cause::http500}, true},
      {warn + R"(msg="broker session" err="fetch detections: HTTP 500")", {soak::Cause::malformed}, false},
      {warn + R"(msg="broker session" err="decode detections: json: cannot unmarshal object")",
       {soak::Cause::malformed},
       true},
      {warn + R"(msg="broker session" err="publish detection: mqtt PUBACK: EOF")",
       {soak::Cause::brokerRestart},
       true},
      {warn + R"(msg="broker session" err="save cursor: rename: No such file")",
       {soak::Cause::brokerRestart, soak::Cause::refused},
       false},
      {warn + R"(msg=heartbeat err="post heartbeat: POST http://x: Couldn't connect to server")",
       {soak::Cause::refused},
       true},
      {"time=2025-01-02T03:04:05.678Z level=ERROR msg=\"load cursor\" err=\"decode cursor: EOF\"",
       {soak::Cause::refused},
       false},
      {"terminate called after throwing an instance of 'std::bad_alloc'", {soak::Cause::refused}, false},
      // An answer to a birth logs nothing; neither a refused subscription
      // nor an answer that cannot be written is any fault's.
      {warn + R"(msg="home assistant status" topic=homeassistant/status err="the broker refused the )"
              R"(subscription; Home Assistant restarts go unanswered")",
       {soak::Cause::brokerRestart, soak::Cause::refused},
       false},
      // A restart that cuts a birth's answer or the subscription short.
      {warn +
           R"(msg="broker session" err="answer home assistant birth: publish discovery: mqtt PUBACK: EOF")",
       {soak::Cause::brokerRestart},
       true},
      {warn + R"(msg="broker session" err="subscribe home assistant status: mqtt SUBACK: connection reset )"
              R"(by peer")",
       {soak::Cause::brokerRestart},
       true},
      {warn + R"(msg="broker session" err="answer home assistant birth: encode discovery: bad")",
       {soak::Cause::brokerRestart, soak::Cause::malformed},
       false},
      // Over TLS: a restart's losses of the connection belong, as on a plain
      // one; TLS failures that no restart causes do not.
      {warn + R"(msg="broker session" err="publish detection: mqtt PUBACK: EOF")",
       {soak::Cause::brokerRestart},
       true,
       true},
      {warn + R"(msg="broker session" err="mqtt dial: tls handshake with 127.0.0.1:4242: the broker closed )"
              R"(the connection during the handshake")",
       {soak::Cause::brokerRestart},
       true,
       true},
      {warn + R"(msg="broker session" err="mqtt dial: tls handshake with 127.0.0.1:4242: connection reset )"
              R"x(by peer (the broker's port may not speak TLS: check MQTT_TLS)")x",
       {soak::Cause::brokerRestart},
       true,
       true},
      {warn + R"(msg="broker session" err="mqtt dial: tls handshake with 127.0.0.1:4242: certificate verify )"
              R"(failed: certificate has expired")",
       {soak::Cause::brokerRestart},
       false,
       true},
      {warn + R"(msg="broker session" err="mqtt connect: write tcp 127.0.0.1:5->127.0.0.1:4242: the broker )"
              R"x(rejected the client certificate (sslv3 alert bad certificate)")x",
       {soak::Cause::brokerRestart},
       false,
       true},
      {warn + R"(msg="broker session" err="mqtt PUBACK: read tcp 127.0.0.1:5->127.0.0.1:4242: decryption )"
              R"(failed or bad record mac")",
       {soak::Cause::brokerRestart},
       false,
       true},
  };
  for (const auto& c : cases) {
    const soak::LogReport report = soak::readSidecarLog({c.line}, c.injected, c.mqttOverTls);
    EXPECT_EQ(report.unexpected.empty(), c.belongs) << c.line;
    EXPECT_EQ(report.kinds.size(), 1u) << c.line;
  }
}

// --- The soak itself.

TEST(Soak, EveryDetectionArrivesInOrderThroughBrokerRecorderAndSidecarFaults) {
  const std::uint64_t seed = envNumber("HAM_SOAK_SEED").value_or(std::random_device{}());
  const Transport transport = envTransport();
  const auto faultPhase = std::chrono::seconds(
      envNumber("HAM_SOAK_SECONDS")
          .value_or(static_cast<std::uint64_t>(std::chrono::seconds(kDefaultFaultPhase).count())));
  // The sidecar's log has wall-clock times; the soak's own lines count from
  // this moment.
  const auto wallStart = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const std::time_t wallSeconds = std::chrono::system_clock::to_time_t(wallStart);
  std::tm utc{};
  ::gmtime_r(&wallSeconds, &utc);
  std::printf(
      "soak: seed=%llu fault phase %llds, sidecar to broker %s (HAM_SOAK_SEED, HAM_SOAK_SECONDS, "
      "HAM_SOAK_TLS); +0s is %02d:%02d:%02d.%03dZ\n",
      static_cast<unsigned long long>(seed), static_cast<long long>(faultPhase.count()),
      transportName(transport), utc.tm_hour, utc.tm_min, utc.tm_sec,
      static_cast<int>(wallStart.time_since_epoch().count() % 1000));
  std::fflush(stdout);

  // Persistence and unlimited queues, restarted only gracefully: whatever
  // the broker acknowledged survives it, so every loss counted is the
  // sidecar's. A restart keeps both listeners on their ports.
  std::optional<TlsSetup> tls;
  if (transport != Transport::plain) tls.emplace(transport == Transport::tlsClientCert);
  support::Mosquitto broker(support::MosquittoOptions{
      .persistence = true,
      .unlimitedQueues = true,
      .tls = tls ? std::optional(tls->listener()) : std::nullopt,
  });
  soak::Recorder recorder(kCamera);
  soak::DeliveryLog consumer(broker.port(), kDetectionsTopic, kCamera);
  soak::HomeAssistant homeAssistant(broker.port(), kHaStatusTopic, kDiscoveryTopic, kStatusTopic);
  const support::TempDir state("ham-soak-state");
  std::vector<std::string> env{"NVR_BASE_URL=" + recorder.baseUrl(),
                               "MQTT_ADDR=" + (tls ? broker.tlsAddr() : broker.addr()),
                               std::string("CAMERA_ID=") + kCamera,
                               "NVR_PLUGIN_STATE_DIR=" + state.path().string(),
                               "POLL_SECONDS=1",
                               "LOOKBACK_SECONDS=3600",
                               "TZ=UTC"};
  if (tls) std::ranges::copy(tls->sidecarEnv(), std::back_inserter(env));
  Sidecar sidecar(std::move(env));

  const TimePoint start = Clock::now();
  const auto faultEnd = start + faultPhase;

  // The feed grows steadily to its full size at four fifths of the fault
  // phase. Some rows share a millisecond, so pages also end inside a run of
  // equal times.
  const auto growFor = faultPhase * 4 / 5;
  std::jthread grower([&recorder, start, growFor, seed](std::stop_token stop) {
    std::mt19937_64 rng(seed);
    std::int64_t timeMs = recentMs();
    for (std::int64_t next = 1; next <= kDetections && !stop.stop_requested();) {
      const double share = std::min(1.0, std::chrono::duration<double>(Clock::now() - start) / growFor);
      for (const auto target = static_cast<std::int64_t>(share * kDetections); next <= target; ++next) {
        timeMs += static_cast<std::int64_t>(rng() % 3);
        recorder.add(support::FeedRow{.id = next, .timeMs = timeMs});
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  // Taken by the fault injector for each fault, and by an aimed birth until
  // its answer is in.
  std::mutex faultTurn;
  std::jthread births([&homeAssistant, &recorder, &faultTurn, seed, start, faultEnd](std::stop_token stop) {
    injectBirths(stop, homeAssistant, recorder, faultTurn, seed, start, faultEnd);
  });

  FaultInjector faults(broker, recorder, sidecar, seed, start, faultEnd);
  for (;;) {
    const auto gap = faults.gap();
    if (Clock::now() + gap >= faultEnd) break;
    std::this_thread::sleep_for(gap);
    const std::lock_guard turn(faultTurn);
    if (Clock::now() >= faultEnd) break;
    if (sidecar.endedByItself()) {
      say(start, "the sidecar ended by itself; starting it again");
      sidecar.start();
    }
    faults.injectOne();
  }

  // The quiet drain: no new faults, the pending ones dropped, hangs let go.
  recorder.calm();
  grower.join();
  births.join();
  ASSERT_EQ(recorder.rows(), kDetections) << "the feed did not reach its full size";
  say(start, "faults over; draining");
  const auto drainEnd = Clock::now() + kDrainLimit;
  while (consumer.distinct() < kDetections && Clock::now() < drainEnd) {
    if (sidecar.endedByItself()) sidecar.start();
    std::this_thread::sleep_for(50ms);
  }
  // Repeats still on their way are counted too.
  std::this_thread::sleep_for(1s);
  say(start, "drained " + std::to_string(consumer.distinct()) + " of " + std::to_string(kDetections));
  const TimePoint stopping = Clock::now();
  const auto stopped = sidecar.stop(15s);

  const soak::FaultCounts spent = recorder.spent();
  const std::vector<Delivery> deliveries = consumer.deliveries();
  const soak::Verdict v = soak::judge(
      deliveries, kDetections, [&recorder](std::int64_t id) { return recorder.firstServed(id); },
      faults.replayFaults(), start);
  const Tally& tally = faults.tally();
  std::set<soak::Cause> injected;
  const std::pair<soak::Cause, int> met[] = {{soak::Cause::brokerRestart, tally.brokerRestarts},
                                             {soak::Cause::http500, spent.http500},
                                             {soak::Cause::hang, spent.hangs},
                                             {soak::Cause::truncated, spent.truncated},
                                             {soak::Cause::malformed, spent.malformed},
                                             {soak::Cause::refused, tally.refused}};
  for (const auto& [cause, count] : met) {
    if (count > 0) injected.insert(cause);
  }
  const soak::LogReport logged = soak::readSidecarLog(sidecar.log(), injected, tls.has_value());

  // Home Assistant's side: what it published, what it saw live, and what
  // else arrived on the two topics it watches.
  const std::vector<soak::HomeAssistant::Said> said = homeAssistant.said();
  const std::vector<soak::HomeAssistant::Seen> seen = homeAssistant.seen();
  std::map<Says, std::pair<int, int>> saidCounts;  // sent, not sent (not connected)
  std::vector<TimePoint> birthTimes;
  for (const auto& one : said) {
    auto& [sent, unsent] = saidCounts[one.says];
    ++(one.sent ? sent : unsent);
    if (one.sent && (one.says == Says::online || one.says == Says::retainedOnline))
      birthTimes.push_back(one.at);
  }
  std::vector<soak::StatusSeen> statusSeen;
  std::set<std::string> records;
  std::vector<std::string> oddStatus;
  for (const auto& m : seen) {
    if (m.topic == kDiscoveryTopic) records.insert(m.payload);
    if (m.topic == kStatusTopic && m.payload != "online" && m.payload != "offline") {
      oddStatus.push_back(m.topic + " " + m.payload);
    }
    if (m.retain || (m.topic != kDiscoveryTopic && m.topic != kStatusTopic)) continue;
    statusSeen.push_back({m.topic == kDiscoveryTopic ? soak::StatusSeen::What::record
                          : m.payload == "online"    ? soak::StatusSeen::What::online
                                                     : soak::StatusSeen::What::offline,
                          m.at});
  }
  std::vector<TimePoint> breaks = faults.breaks();
  std::ranges::copy(homeAssistant.disconnects(), std::back_inserter(breaks));
  const soak::BirthVerdict b = soak::judgeBirths(birthTimes, statusSeen, breaks, stopping, start);
  // Sessions that began while Home Assistant's status topic held a retained
  // "online": each was sent it as it subscribed, and had to let it be.
  int replays = 0;
  for (const TimePoint announced : b.announcements) {
    bool held = false;
    for (const auto& one : said) {
      if (one.at > announced) break;
      if (one.sent && one.says == Says::retainedOnline) held = true;
      if (one.sent && one.says == Says::retainedOffline) held = false;
    }
    replays += held ? 1 : 0;
  }

  std::printf(
      "soak: detections=%lld delivered=%lld lost=%lld duplicates=%lld unexplained=%lld out_of_order=%lld "
      "broker_restarts=%d http_500=%d hangs=%d truncated=%d malformed=%d refused=%d sidecar_kills=%d "
      "seconds=%.0f seed=%llu transport=%s\n",
      static_cast<long long>(kDetections), static_cast<long long>(v.delivered),
      static_cast<long long>(v.lost), static_cast<long long>(v.duplicates),
      static_cast<long long>(v.unexplained), static_cast<long long>(v.outOfOrder), tally.brokerRestarts,
      spent.http500, spent.hangs, spent.truncated, spent.malformed, tally.refused, tally.sidecarKills,
      since(start), static_cast<unsigned long long>(seed), transportName(transport));
  std::printf("soak: home assistant said:");
  for (const auto& [says, counts] : saidCounts) {
    std::printf(" %s=%d", saysName(says), counts.first);
    if (counts.second > 0) std::printf(" (+%d not sent)", counts.second);
  }
  std::printf(
      "\nsoak: births=%lld judged=%lld answered=%lld missed=%lld just_begun=%lld cut_short=%lld "
      "no_session=%lld "
      "answered_unjudged=%lld unexplained_records=%lld unexplained_online=%lld sessions_seen=%zu "
      "retained_replays=%d birth_to_record_ms=%lld..%lld record_to_online_ms=%lld..%lld\n",
      static_cast<long long>(b.births), static_cast<long long>(b.judged), static_cast<long long>(b.answered),
      static_cast<long long>(b.missed), static_cast<long long>(b.justBegun),
      static_cast<long long>(b.cutShort), static_cast<long long>(b.noSession),
      static_cast<long long>(b.answeredUnjudged), static_cast<long long>(b.unexplainedRecords),
      static_cast<long long>(b.unexplainedOnline), b.announcements.size(), replays,
      static_cast<long long>(b.recordMin.count()), static_cast<long long>(b.recordMax.count()),
      static_cast<long long>(b.onlineMin.count()), static_cast<long long>(b.onlineMax.count()));
  std::printf("soak: consumer reconnects=%d, heartbeats received=%zu; sidecar log, %zu lines:\n",
              consumer.reconnects(), recorder.heartbeats(), sidecar.log().size());
  for (const auto& [kind, count] : logged.kinds) std::printf("soak:   %5d  %s\n", count, kind.c_str());
  for (const auto& line : sidecar.log()) std::printf("soak: log %s\n", line.c_str());
  // What Home Assistant saw, when something about the births went wrong.
  if (b.missed + b.unexplainedRecords + b.unexplainedOnline > 0 || records.size() != 1 ||
      !oddStatus.empty()) {
    for (const auto& m : seen) {
      std::printf("soak: home assistant saw +%.3fs %s%s %.40s\n",
                  std::chrono::duration<double>(m.at - start).count(), m.retain ? "(retained) " : "",
                  m.topic.c_str(), m.payload.c_str());
    }
  }
  std::fflush(stdout);

  std::string problems;
  for (const auto& p : v.problems) problems += "\n  " + p;
  EXPECT_EQ(v.lost, 0) << problems;
  EXPECT_EQ(v.outOfOrder, 0) << problems;
  EXPECT_EQ(v.unexplained, 0) << problems;
  EXPECT_EQ(v.unknown, 0) << problems;
  const auto strays = consumer.strays();
  EXPECT_TRUE(strays.empty()) << strays.size()
                              << " messages that are no event of the camera, first: " << strays.front();
  std::string birthProblems;
  for (const auto& p : b.problems) birthProblems += "\n  " + p;
  EXPECT_EQ(b.missed, 0) << birthProblems;
  EXPECT_EQ(b.unexplainedRecords, 0) << birthProblems;
  EXPECT_EQ(b.unexplainedOnline, 0) << birthProblems;
  EXPECT_FALSE(b.announcements.empty()) << "Home Assistant's stand-in saw no session begin";
  EXPECT_EQ(records.size(), 1u) << "the discovery record changed during the run";
  EXPECT_TRUE(oddStatus.empty()) << oddStatus.size() << " status messages neither online nor offline, first: "
                                 << oddStatus.front();
  EXPECT_EQ(consumer.sessionsLost(), 0) << "the broker lost the consumer's session: a broker loss, not the "
                                           "sidecar's";
  for (const auto& crash : sidecar.crashes()) ADD_FAILURE() << crash;
  ASSERT_TRUE(stopped.has_value()) << "the sidecar did not stop within 15 s of SIGTERM";
  EXPECT_TRUE(stopped->exitedWith(0)) << "signaled=" << stopped->signaled << " code=" << stopped->code;
  for (const auto& line : logged.unexpected) ADD_FAILURE() << "unexpected in the sidecar's log: " << line;
}

}  // namespace
