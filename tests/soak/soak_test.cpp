// The fault soak: three real sidecar processes, one per camera, each with a
// state directory of its own, export growing feeds of 20,000 detections in
// all, served by one recorder, through a persistent mosquitto, while the test
// restarts the broker and makes the recorder fail (500s, hangs, bodies cut
// short, bodies that are not a page, refused connections), which every
// camera meets, and stops one camera's sidecar with SIGTERM or SIGKILL and
// starts it again, makes one camera's state directory fail for a few seconds
// (ENOSPC or EROFS, through soak/state_fault_shim.cpp), or one camera's feed
// alone (503s for several seconds), all at moments drawn from a seeded RNG.
// Then it lets things settle and checks, camera by camera, the promise a
// consumer relies on: every detection arrives, the first arrivals keep the
// feed's order, and each repeat follows a fault that explains it (see
// soak/verdict.h: a failed save of the cursor explains none); that the
// camera's status topic said "offline" only as that camera's own session
// ended, never "online" while the camera's feed failed, and holds "online"
// at the end; and that each sidecar logs nothing but the warnings such
// faults call for, and the one ERROR and INFO of each failed and recovered
// save (see soak/sidecar_log.h). Meanwhile a stand-in for Home
// Assistant publishes its birth, a live "online" on its status topic, at
// moments of its own drawn from the same seed, and now and then an "offline"
// or a retained message there, which must bring nothing: each birth that
// reaches a camera's session must be answered with that camera's discovery
// record and then "online" on its status topic within a few seconds (unless
// the session has not yet said "online": then that waits for a successful
// poll), and no record or "online" may come unasked (see judgeBirths in
// soak/verdict.h).
//
// HAM_SOAK_SEED repeats a run's draw of faults, their kinds, targets, details
// and gaps (the seed is printed; how they meet the sidecars' own timing
// still varies); HAM_SOAK_SECONDS sets how long the faults go on (90 by
// default; the feeds are complete at four fifths of it). HAM_SOAK_TLS=1 runs
// the sidecars' MQTT over TLS: the broker also listens on TLS with a
// certificate from a test CA made at the start, and the sidecars trust that
// CA; HAM_SOAK_TLS=client also makes the listener require a client
// certificate, which the sidecars present. The soak's own clients stay on the
// plain listener either way. The seed also chooses which camera runs on
// which setting of MQTT_PROTOCOL, so that every run has each of them: the
// default (unset, auto), which finds that this broker speaks 5 and must keep
// speaking 5 through every restart, kill and stop (a restart that cuts a
// CONNECT short before its CONNACK is no broker of 3.1.1 alone, so it must
// not make the camera fall back for good), a pinned 3.1.1, where the broker
// cannot say that it refuses a message and the PUBACK alone carries the
// promise, and a pinned 5, which never tries 3.1.1. Every session of each
// camera must speak the version its setting gives (see protocolsSpoken in
// soak/sidecar_log.h).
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

// One sidecar per camera, all under the default topic prefix; "front-door"
// has a discovery slug that differs from its id.
constexpr std::array<const char*, 3> kCameraIds{"driveway", "front-door", "garden"};
constexpr const char* kTopicPrefix = "brisqomvale/nvr";
constexpr const char* kHaStatusTopic = "homeassistant/status";
// The settings of MQTT_PROTOCOL, one camera each ("" leaves it unset), and
// the version every session must speak with it to this mosquitto.
struct ProtocolSetting {
  const char* value;
  const char* spoken;
};
constexpr std::array<ProtocolSetting, 3> kProtocols{{{"", "5"}, {"3.1.1", "3.1.1"}, {"5", "5"}}};
// What the stand-in for Home Assistant watches: every discovery record and
// every camera's status topic, and the status topic that all sidecars once
// shared, where nothing may come any more.
constexpr std::array<const char*, 3> kWatched{"homeassistant/event/+/config",
                                              "brisqomvale/nvr/cameras/+/status", "brisqomvale/nvr/status"};
// Over all cameras, split evenly.
constexpr std::int64_t kDetections = 20'000;
constexpr auto kDefaultFaultPhase = 90s;
// From the end of the faults until everything must have arrived.
constexpr auto kDrainLimit = 60s;
// From the drain until every camera's session is up again: a failed session
// costs its sidecar a 5 s pause.
constexpr auto kSettleLimit = 15s;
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

// How the sidecars reach the broker, from HAM_SOAK_TLS.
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

// The broker's TLS listener and the sidecars' settings for it: a CA made for
// this run, a broker certificate for 127.0.0.1 (the address the sidecars
// dial, so the name check is the default one), and with a client
// certificate, one for the sidecars that the listener requires.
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

// A verdict's problems, one an indented line, for a failure's message.
std::string listed(const std::vector<std::string>& problems) {
  std::string text;
  for (const auto& p : problems) text += "\n  " + p;
  return text;
}

double since(TimePoint start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Milliseconds since the Unix epoch, ten minutes ago: inside the look-back
// the sidecars are given, so a fresh start reads a feed from its beginning.
std::int64_t recentMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() - 600'000;
}

// One camera's sidecar process, started again on the same settings (and so
// the same state directory) after each kill or stop. Its standard error is
// kept across runs.
class Sidecar {
 public:
  explicit Sidecar(std::vector<std::string> env) : env_(std::move(env)) {}

  // A run still going at the end is killed and reaped by its Process.
  void start() {
    process_ = std::make_unique<support::Process>(HAM_BINARY, env_);
    ++runs_;
  }

  // SIGKILL, then waits for the end. A run that had already ended by itself
  // is recorded as a crash.
  void kill() {
    if (!process_ || endedByItself()) return;
    const TimePoint signalled = Clock::now();
    process_->signal(SIGKILL);
    process_->wait(10s);
    endings_.push_back({signalled, Clock::now()});
    collect();
  }

  // SIGTERM, then waits for the end, which must be exit status 0 within
  // `timeout`; anything else is recorded as a crash (and a run still going is
  // killed).
  void stop(std::chrono::milliseconds timeout) {
    if (!process_ || endedByItself()) return;
    const TimePoint signalled = Clock::now();
    process_->signal(SIGTERM);
    const auto status = process_->wait(timeout);
    if (!status) {
      crashes_.push_back("run " + std::to_string(runs_) + " did not stop within " +
                         std::to_string(timeout.count()) + " ms of SIGTERM");
      process_->signal(SIGKILL);
      process_->wait(10s);
    } else if (!status->exitedWith(0)) {
      crashes_.push_back("run " + std::to_string(runs_) + " stopped by SIGTERM ended with " +
                         (status->signaled ? "signal " : "exit status ") + std::to_string(status->code));
    }
    endings_.push_back({signalled, Clock::now()});
    collect();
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
  // Where each run's lines begin in log(), one per run collected.
  const std::vector<std::size_t>& runStarts() const { return runStarts_; }
  const std::vector<std::string>& crashes() const { return crashes_; }
  // Every stop and kill, the last stop included.
  const std::vector<soak::Ending>& endings() const { return endings_; }

 private:
  void collect() {
    runStarts_.push_back(log_.size());
    std::istringstream in(process_->standardError());
    for (std::string line; std::getline(in, line);) log_.push_back(line);
    process_.reset();
  }

  std::vector<std::string> env_;
  std::unique_ptr<support::Process> process_;
  int runs_ = 0;
  std::vector<std::string> log_;
  std::vector<std::size_t> runStarts_;
  std::vector<std::string> crashes_;
  std::vector<soak::Ending> endings_;
};

std::string discoverySlug(std::string id) {
  std::ranges::replace_if(id, [](char c) { return c == '-' || c == '.'; }, '_');
  return id;
}

// One camera's part of the soak: its share of the detections, its topics,
// the consumer of its events, and its sidecar with a state directory of its
// own (started by start(), once everything that watches it is up).
struct Camera {
  Camera(std::string cameraId, std::int64_t rows, int brokerPort, std::vector<std::string> env)
      : id(std::move(cameraId)),
        detections(rows),
        topics{.discovery = "homeassistant/event/brisqomvale_nvr_" + discoverySlug(id) + "_detections/config",
               .status = std::string(kTopicPrefix) + "/cameras/" + id + "/status"},
        consumer(brokerPort, std::string(kTopicPrefix) + "/cameras/" + id + "/detections", id),
        sidecar([&] {
          env.push_back("CAMERA_ID=" + id);
          env.push_back("NVR_PLUGIN_STATE_DIR=" + state.path().string());
          // The state directory fails while stateFaultControl() exists (see
          // soak/state_fault_shim.cpp).
          env.push_back(std::string("LD_PRELOAD=") + HAM_SOAK_STATE_SHIM);
          env.push_back("HAM_SOAK_STATE_DIR=" + state.path().string());
          env.push_back("HAM_SOAK_STATE_FAULT=" + stateFaultControl());
          return std::move(env);
        }()) {}

  std::string stateFaultControl() const { return (control.path() / "state-fault").string(); }

  const std::string id;
  const std::int64_t detections;
  const soak::CameraTopics topics;
  support::TempDir state{"ham-soak-state"};
  // Outside the state directory: the state fault's control file.
  support::TempDir control{"ham-soak-control"};
  soak::DeliveryLog consumer;
  Sidecar sidecar;
  // The faults aimed at this camera alone. The outages of its feed the
  // recorder keeps.
  int kills = 0;
  int stops = 0;
  struct StateFault {
    TimePoint begin;
    TimePoint end;
    bool readOnly = false;  // EROFS, else ENOSPC
    bool killed = false;    // its sidecar was SIGKILLed and started again meanwhile
  };
  std::vector<StateFault> stateFaults;
  // Its setting of MQTT_PROTOCOL.
  ProtocolSetting protocol{};
};

using Cameras = std::vector<std::unique_ptr<Camera>>;

// The faults every camera meets that the recorder does not count.
struct Tally {
  int brokerRestarts = 0;
  int refused = 0;
};

void say(TimePoint start, const std::string& what) {
  std::printf("soak: +%.1fs %s\n", since(start), what.c_str());
  std::fflush(stdout);
}

// Draws the faults from a seeded RNG and applies them one at a time, keeping
// count, and the moments of the broker restarts, which explain a repeat of
// any camera (see soak/verdict.h). The recorder's faults hit every camera;
// a SIGKILL or a SIGTERM hits one camera's sidecar, drawn too, which keeps
// its own record of them.
class FaultInjector {
 public:
  FaultInjector(support::Mosquitto& broker, soak::Recorder& recorder, const Cameras& cameras,
                std::uint64_t seed, TimePoint start, TimePoint end)
      : broker_(broker),
        recorder_(recorder),
        cameras_(cameras),
        rng_(seed ^ 0x9e3779b97f4a7c15ULL),
        start_(start),
        end_(end),
        longHangsLeft_(static_cast<int>((end - start) / kLongHangEvery)) {}

  // The wait before the next fault.
  std::chrono::milliseconds gap() { return uniformMs(2000, 6000); }

  void injectOne() {
    // Every failed request costs the sidecars their sessions and a 5 s
    // pause; faults queued behind one another would keep them down
    // throughout.
    Kind kind = static_cast<Kind>(pick_(rng_));
    while (isRequestFault(kind) && recorder_.pending() > 0) kind = static_cast<Kind>(pick_(rng_));
    switch (kind) {
      case Kind::brokerRestart:
        return restartBroker();
      case Kind::recorderDown:
        return takeRecorderDown();
      case Kind::sidecarKill:
        return killSidecar(*cameras_[rng_() % cameras_.size()]);
      case Kind::sidecarStop:
        return stopSidecar(*cameras_[rng_() % cameras_.size()]);
      case Kind::stateFault:
        return failStateDirectory(*cameras_[rng_() % cameras_.size()]);
      case Kind::feedOutage:
        return failFeed(*cameras_[rng_() % cameras_.size()]);
      default:
        return queueRequestFault(kind);
    }
  }

  const Tally& tally() const { return tally_; }
  // When the broker was back from each restart (see soak/verdict.h).
  const std::vector<TimePoint>& restartsOver() const { return restartsOver_; }
  // When each restart began, ending every session.
  const std::vector<TimePoint>& restartsBegun() const { return restartsBegun_; }

 private:
  // In the order of the weights in pick_.
  enum class Kind {
    brokerRestart,
    http500,
    hang,
    truncated,
    malformed,
    recorderDown,
    sidecarKill,
    sidecarStop,
    stateFault,
    feedOutage
  };
  static bool isRequestFault(Kind k) {
    return k == Kind::http500 || k == Kind::hang || k == Kind::truncated || k == Kind::malformed;
  }

  std::chrono::milliseconds uniformMs(int low, int high) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(rng_));
  }

  // Half of the broker restarts, kills and stops fall while a sidecar (for a
  // kill or a stop, the one concerned) publishes a page (100 rows take some
  // milliseconds), where a replay is likeliest.
  std::string when(const std::string& camera = {}) {
    if (rng_() % 2 != 0) return "idle or busy";
    if (!recorder_.waitForPage(3s, camera)) return "no page within 3 s";
    std::this_thread::sleep_for(uniformMs(0, 15));
    return "publishing";
  }

  void restartBroker() {
    const std::string moment = when();
    const auto down = uniformMs(0, 2000);
    say(start_, "broker restart (" + moment + "), down for " + std::to_string(down.count()) + " ms");
    restartsBegun_.push_back(Clock::now());
    broker_.stop();
    std::this_thread::sleep_for(down);
    broker_.start();
    // A row the recorder sent while the broker was stopping may still have
    // gone in, and come again: the restart counts once the broker is back.
    restartsOver_.push_back(Clock::now());
    ++tally_.brokerRestarts;
  }

  void killSidecar(Camera& camera) {
    const std::string moment = when(camera.id);
    const auto pause = uniformMs(0, 1000);
    say(start_, camera.id + " sidecar: SIGKILL (" + moment + "), started again after " +
                    std::to_string(pause.count()) + " ms");
    camera.sidecar.kill();
    ++camera.kills;
    std::this_thread::sleep_for(pause);
    camera.sidecar.start();
  }

  // An orderly stop, as the recorder stops a sidecar, then a start on the
  // same state directory.
  void stopSidecar(Camera& camera) {
    const std::string moment = when(camera.id);
    const auto pause = uniformMs(0, 1000);
    say(start_, camera.id + " sidecar: SIGTERM (" + moment + "), started again after " +
                    std::to_string(pause.count()) + " ms");
    camera.sidecar.stop(15s);
    ++camera.stops;
    std::this_thread::sleep_for(pause);
    camera.sidecar.start();
  }

  // Writes into the camera's state directory fail for 2 to 6 s, as on a
  // full file system (ENOSPC) or a read-only one (EROFS). In a third of them
  // the camera's sidecar is SIGKILLed meanwhile and started again while the
  // directory still fails: it resumes from the position the file holds.
  void failStateDirectory(Camera& camera) {
    Camera::StateFault fault;
    fault.readOnly = rng_() % 2 == 0;
    const auto lasts = uniformMs(2000, 6000);
    fault.killed = rng_() % 3 == 0;
    const auto killAt = uniformMs(0, static_cast<int>(lasts.count()));
    const auto pause = uniformMs(0, 1000);
    say(start_, camera.id + " state directory: " + (fault.readOnly ? "EROFS" : "ENOSPC") + " for " +
                    std::to_string(lasts.count()) + " ms" +
                    (fault.killed ? ", SIGKILL after " + std::to_string(killAt.count()) + " ms" : ""));
    const std::string control = camera.stateFaultControl();
    if (std::FILE* f = std::fopen(control.c_str(), "w")) {
      std::fputs(fault.readOnly ? "EROFS\n" : "ENOSPC\n", f);
      std::fclose(f);
    } else {
      ADD_FAILURE() << "cannot write " << control;
      return;
    }
    fault.begin = Clock::now();
    auto left = lasts;
    if (fault.killed) {
      std::this_thread::sleep_for(killAt);
      camera.sidecar.kill();
      ++camera.kills;
      std::this_thread::sleep_for(pause);
      camera.sidecar.start();
      left -= std::min(left, killAt + pause);
    }
    std::this_thread::sleep_for(left);
    std::remove(control.c_str());
    fault.end = Clock::now();
    camera.stateFaults.push_back(fault);
  }

  // The camera's feed alone fails for 7 to 12 s (every request of it
  // answered 503), long enough for a session of its sidecar to begin during
  // it after the 5 s pause that the failed poll costs.
  void failFeed(Camera& camera) {
    const auto lasts = uniformMs(7000, 12000);
    say(start_, camera.id + " feed: 503 for " + std::to_string(lasts.count()) + " ms");
    recorder_.failFeed(camera.id);
    std::this_thread::sleep_for(lasts);
    recorder_.restoreFeed(camera.id);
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
        // A hang that outlasts the sidecars' request limit holds them up for
        // long, so long runs have a few and short runs none.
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
  const Cameras& cameras_;
  std::mt19937_64 rng_;
  // Relative weights, in the order of Kind: a kill or a stop hits one camera
  // of three, so together they come about as often as the faults every
  // camera meets, and each camera has a few of its own in a run; a failing
  // state directory or feed hits one camera too, and a run of 90 s has a few
  // of each.
  std::discrete_distribution<int> pick_{{4, 3, 2, 3, 3, 2, 6, 5, 8, 6}};
  const TimePoint start_;
  const TimePoint end_;
  int longHangsLeft_;
  Tally tally_;
  std::vector<TimePoint> restartsOver_;
  std::vector<TimePoint> restartsBegun_;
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
// message. Nearly every fault ends a session and costs its sidecar a 5 s
// pause, so few sessions stand for the 7 s an answer may take. Half of the
// messages are therefore aimed: such a message takes `faultTurn`, so that no
// fault comes meanwhile, and waits (up to 10 s) for every camera's session to
// have been up 1.5 s with the recorder quiet; an aimed birth keeps the turn
// until every camera's answer has arrived or is overdue. A gap of 6 s at
// least lets each answer (under 5 s) end before the next birth.
void injectBirths(const std::stop_token& stop, soak::HomeAssistant& ha, const soak::Recorder& recorder,
                  const std::vector<soak::CameraTopics>& cameras, std::mutex& faultTurn, std::uint64_t seed,
                  TimePoint start, TimePoint end) {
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
  const auto everyCamera = [&cameras](const auto& holds) { return std::ranges::all_of(cameras, holds); };
  for (;;) {
    const auto gap = std::chrono::milliseconds(std::uniform_int_distribution<int>(6000, 12000)(rng));
    const bool aimed = rng() % 2 == 0;
    const Says says = static_cast<Says>(pick(rng));
    if (Clock::now() + gap + soak::kOnlineWithin >= end || !pause(gap)) return;
    std::unique_lock turn(faultTurn, std::defer_lock);
    std::string moment = "any moment";
    if (aimed) {
      turn.lock();
      moment = "aimed, but not every session up within 10 s";
      for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
        if (recorder.quiet() &&
            everyCamera([&ha](const soak::CameraTopics& c) { return ha.sessionUpFor(c.status, 1500ms); })) {
          moment = "aimed at the sessions";
          break;
        }
        if (!pause(100ms)) return;
      }
      if (moment != "aimed at the sessions") turn.unlock();
    }
    if (Clock::now() + soak::kOnlineWithin >= end) return;
    const auto said = ha.say(says);
    say(start, std::string("home assistant: ") + saysName(says) + " (" + moment + ")" +
                   (said.sent ? "" : ", not connected: not sent"));
    if (!turn.owns_lock() || (says != Says::online && says != Says::retainedOnline)) continue;
    while (!everyCamera([&](const soak::CameraTopics& c) { return ha.answeredSince(c, said.at); }) &&
           Clock::now() < said.at + soak::kOnlineWithin) {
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

// What Home Assistant saw live, written as "r0 o10 x2000": 'r' the discovery
// record, 'o' "online", 'x' "offline", each at that many ms after `start`.
std::vector<soak::StatusSeen> statusSeen(const char* text, TimePoint start) {
  std::vector<soak::StatusSeen> seen;
  std::istringstream in(text);
  for (std::string event; in >> event;) {
    using What = soak::StatusSeen::What;
    const What what = event[0] == 'r' ? What::record : event[0] == 'o' ? What::online : What::offline;
    seen.push_back({what, start + std::chrono::milliseconds(std::stoi(event.substr(1)))});
  }
  return seen;
}

TEST(SoakVerdict, JudgesEachBirthByTheSessionItReachedAndExplainsEveryRecordAndOnline) {
  // What Home Assistant saw live, at times in ms: 'r' the discovery record,
  // 'o' "online", 'x' "offline". A session's announcement is its record; its
  // first "online" follows when a poll succeeds, here mostly 10 ms later.
  // Counted: births judged, answered, missed, just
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
      {"\"online\" only once a poll succeeded, 3 s on", {}, "r0 o3000", {}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"a session whose polls fail: its record, then its \"offline\"",
       {},
       "r0 x2000",
       {},
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"answered before the session's first successful poll, whose \"online\" comes later",
       {5000},
       "r0 r8000 o15000",
       {},
       {1, 1, 0, 0, 0, 0, 0, 0}},
      {"answered with a record alone in a session that had said \"online\"",
       {5000},
       "r0 o10 r8000",
       {},
       {1, 0, 1, 0, 0, 0, 0, 0}},
      {"the first poll's \"online\" within the answer's second, then the answer's",
       {5000},
       "r0 r8000 o8500 o9000",
       {},
       {1, 1, 0, 0, 0, 0, 0, 0}},
      {"... but a third", {5000}, "r0 r8000 o8500 o9000 o9100", {}, {1, 1, 0, 0, 0, 0, 0, 1}},
      {"two after an answer in a session that had said \"online\"",
       {5000},
       "r0 o10 r8000 o8500 o9000",
       {},
       {1, 1, 0, 0, 0, 0, 0, 1}},
      {"a second \"online\" of the session with no record",
       {},
       "r0 o3000 o5000",
       {},
       {0, 0, 0, 0, 0, 0, 0, 1}},
      {"\"online\" after the session's \"offline\"", {}, "r0 o10 x1000 o3000", {}, {0, 0, 0, 0, 0, 0, 0, 1}},
  };
  const TimePoint start{};
  const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  for (const auto& c : cases) {
    std::vector<TimePoint> births, breaks;
    for (const int ms : c.births) births.push_back(at(ms));
    for (const int ms : c.breaks) breaks.push_back(at(ms));
    const std::vector<soak::StatusSeen> seen = statusSeen(c.seen, start);
    const soak::BirthVerdict v = soak::judgeBirths(births, seen, breaks, at(60'000), start);
    const Counts got{v.judged,    v.answered,           v.missed,           v.justBegun, v.cutShort,
                     v.noSession, v.unexplainedRecords, v.unexplainedOnline};
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SoakVerdict, NoOnlineWhileTheFeedFailsBeyondTheMarginsOfAnEarlierSession) {
  // What Home Assistant saw live, as above; the feed fails from 10 s to 20 s,
  // the first request of the camera answered 503 at 11 s. Counted: "online"s
  // within the outage, allowed by a margin, unexplained.
  const struct {
    const char* name;
    const char* seen;
    std::vector<int> breaks;
    std::array<std::int64_t, 3> want;
  } cases[] = {
      {"a session begun in the outage says \"online\"", "r0 o10 x11100 r16500 o16510", {}, {1, 0, 1}},
      {"... before the first failure", "r0 o10 x10200 r10700 o10710", {}, {1, 0, 1}},
      {"... after the session before was killed", "r0 o10 r16500 o16510", {15000}, {1, 0, 1}},
      {"the answer to a poll just before the outage, in flight", "r9500 o10300", {}, {1, 1, 0}},
      {"a birth's answer of an earlier session before it met the outage",
       "r0 o10 r10600 o10900",
       {},
       {1, 1, 0}},
      {"a birth's answer of an earlier session after it met the outage",
       "r0 o10 r12000 o12500",
       {},
       {1, 0, 1}},
      {"a session begun in the outage waits for it to end",
       "r0 o10 x11100 r16500 x16600 r16700 o20100",
       {},
       {0, 0, 0}},
      {"the record alone in the outage", "r0 o10 x11100 r16500 x16600", {}, {0, 0, 0}},
  };
  const TimePoint start{};
  const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  for (const auto& c : cases) {
    std::vector<TimePoint> breaks;
    for (const int ms : c.breaks) breaks.push_back(at(ms));
    const std::vector<soak::StatusSeen> seen = statusSeen(c.seen, start);
    const soak::OutageVerdict v =
        soak::judgeOutages(seen, breaks, {{at(10'000), at(20'000), at(11'000)}}, start);
    EXPECT_EQ((std::array{v.onlinesWithin, v.allowed, v.unexplained}), c.want) << c.name;
  }
}

TEST(SoakVerdict, AcceptsAnOfflineOnlyNearTheCamerasOwnStopKillOrLoggedFailure) {
  // Times in ms. The camera's own stops and kills run from the signal to
  // the reaping; its logged failures are single moments.
  const struct {
    const char* name;
    std::vector<std::pair<int, int>> endings;
    std::vector<int> loggedEnds;
    int offline;
    std::array<std::int64_t, 3> want;  // by an ending, by a logged end, unexplained
  } cases[] = {
      {"closing message of its own stop", {{1000, 1100}}, {}, 1050, {1, 0, 0}},
      {"will just after its own kill was reaped", {{1000, 1010}}, {}, 2000, {1, 0, 0}},
      {"closing message just before its logged failure", {}, {5000}, 3500, {0, 1, 0}},
      {"another camera's kill: nothing of its own", {}, {}, 1050, {0, 0, 1}},
      {"before its own stop", {{1000, 1100}}, {}, 900, {0, 0, 1}},
      {"long after its own kill", {{1000, 1010}}, {}, 4000, {0, 0, 1}},
      {"long before its logged failure", {}, {5000}, 1000, {0, 0, 1}},
      {"long after its logged failure", {}, {5000}, 7000, {0, 0, 1}},
  };
  const TimePoint start{};
  const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  for (const auto& c : cases) {
    std::vector<soak::Ending> endings;
    for (const auto& [from, to] : c.endings) endings.push_back({at(from), at(to)});
    std::vector<TimePoint> logged;
    for (const int ms : c.loggedEnds) logged.push_back(at(ms));
    const soak::AvailabilityVerdict v = soak::judgeAvailability({at(c.offline)}, endings, logged, start);
    EXPECT_EQ((std::array{v.byEnding, v.byLoggedEnd, v.unexplained}), c.want) << c.name;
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
      // Three restarts in a row, each soon after a connect, look like a
      // second client on the camera's client id.
      {warn +
           R"(msg="client id shared" client_id=brisqomvale-nvr-driveway err="the broker closed 3 sessions")",
       {soak::Cause::brokerRestart},
       true},
      {warn +
           R"(msg="client id shared" client_id=brisqomvale-nvr-driveway err="the broker closed 3 sessions")",
       {soak::Cause::http500},
       false},
      // A cursor that cannot be saved no longer ends the session.
      {warn + R"(msg="broker session" err="save cursor: rename: No such file")",
       {soak::Cause::brokerRestart, soak::Cause::refused, soak::Cause::stateFault},
       false},
      {warn + R"(msg="broker session" err="fetch detections: HTTP 503")", {soak::Cause::feedOutage}, true},
      {warn + R"(msg="broker session" err="fetch detections: HTTP 503")", {soak::Cause::http500}, false},
      // The records of a state directory that fails, for the camera that met
      // that fault alone; INFO records of changes of state anywhere.
      {"time=2025-01-02T03:04:05.678Z level=ERROR msg=\"save cursor\" err=\"create cursor file "
       "x/cursor.json: open x/.cursor-1: No space left on device\"",
       {soak::Cause::stateFault},
       true},
      {"time=2025-01-02T03:04:05.678Z level=ERROR msg=\"save cursor\" err=\"create cursor file "
       "x/cursor.json: open x/.cursor-1: No space left on device\"",
       {soak::Cause::brokerRestart},
       false},
      {"time=2025-01-02T03:04:05.678Z level=INFO msg=\"cursor saved again\" lagged_ms=3012",
       {soak::Cause::stateFault},
       true},
      {"time=2025-01-02T03:04:05.678Z level=INFO msg=\"cursor saved again\" lagged_ms=3012",
       {soak::Cause::feedOutage},
       false},
      {"time=2025-01-02T03:04:05.678Z level=INFO msg=\"broker connected\" addr=127.0.0.1:N", {}, true},
      {"time=2025-01-02T03:04:05.678Z level=ERROR msg=\"load cursor\" err=\"decode cursor x/cursor.json: "
       "EOF\"",
       {soak::Cause::stateFault},
       false},
      {warn + R"(msg=heartbeat err="post heartbeat: POST http://x: Couldn't connect to server")",
       {soak::Cause::refused},
       true},
      {"time=2025-01-02T03:04:05.678Z level=ERROR msg=\"load cursor\" err=\"decode cursor x/cursor.json: "
       "EOF\"",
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
      // Over MQTT 5 a stopping broker says so, and a connect cut short
      // before its CONNACK carries the protocol hint: a restart, on either
      // transport. A refusal is no restart's doing.
      {warn + R"(msg="broker session" err="publish detection: mqtt DISCONNECT from the broker: Server )"
              R"x(shutting down (0x8b)")x",
       {soak::Cause::brokerRestart},
       true,
       true},
      {warn +
           R"x(msg="broker session" err="mqtt connack: EOF (a broker that does not speak MQTT 5 may close )x"
           R"x(the connection so: set MQTT_PROTOCOL=3.1.1 for one that speaks only 3.1.1)")x",
       {soak::Cause::brokerRestart},
       true,
       true},
      {warn + R"x(msg="broker session" err="mqtt DISCONNECT from the broker: Session taken over (0x8e): )x"
              R"x(another client connected with the same client id \"brisqomvale-nvr-porch\"")x",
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

TEST(SoakLog, SessionEndsAreTheTimesOfFailedSessionRecords) {
  const std::vector<std::string> lines{
      R"(time=2025-01-02T03:04:05.678Z level=WARN msg="broker session" err="fetch detections: HTTP 500")",
      R"(time=2025-01-02T03:04:06.000Z level=WARN msg=heartbeat err="post heartbeat: refused")",
      R"(time=2025-01-02T04:04:07.009+01:00 level=WARN msg="broker session" err="mqtt read: EOF")",
      R"(time=2025-01-01T21:34:08.010-05:30 level=WARN msg="broker session" err="mqtt read: EOF")",
      "terminate called after throwing an instance of 'std::bad_alloc'",
  };
  using namespace std::chrono;
  const sys_days day{2025y / January / 2};
  const std::vector<system_clock::time_point> want{day + 3h + 4min + 5s + 678ms, day + 3h + 4min + 7s + 9ms,
                                                   day + 3h + 4min + 8s + 10ms};
  EXPECT_EQ(soak::sessionEnds(lines), want);
}

TEST(SoakLog, ProtocolsSpokenAreTheVersionsOfTheBrokerConnectedRecords) {
  const std::string info = "time=2025-01-02T03:04:05.678Z level=INFO ";
  const std::vector<std::string> lines{
      info + R"(msg="broker connected" addr=127.0.0.1:4242 tls=false protocol=5 client_id=brisqomvale-nvr-x)",
      info +
          R"(msg="broker connected" addr=127.0.0.1:4242 tls=false protocol=3.1.1 client_id=brisqomvale-nvr-x)",
      info + R"(msg="broker connected" addr=127.0.0.1:4242 tls=true protocol=5 client_id=brisqomvale-nvr-x)",
      info + R"(msg="broker connected" addr=127.0.0.1:4242)",
      // Not a session that connected.
      info + R"(msg="mqtt falls back to 3.1.1" addr=127.0.0.1:4242 protocol=3.1.1)",
      R"(time=2025-01-02T03:04:06.000Z level=WARN msg="broker session" err="mqtt read: EOF" protocol=3.1.1)",
  };
  EXPECT_EQ(soak::protocolsSpoken(lines),
            (std::map<std::string, int>{{"(none)", 1}, {"3.1.1", 1}, {"5", 2}}));
}

TEST(SoakLog, OneFailedSaveRecordPerFaultAndRunAndASavedAgainAfterIt) {
  // Times in seconds of one day; the state directory fails from 4 s to 8 s.
  // 'E' the ERROR "save cursor", 'I' the INFO "cursor saved again", '|' the
  // start of a run. Counted: outside a fault, repeated, unpaired, unrecovered.
  const struct {
    const char* name;
    const char* log;
    std::array<std::int64_t, 4> want;
  } cases[] = {
      {"one failure, saved again after the fault", "E5 I9", {0, 0, 0, 0}},
      {"killed in the fault: the next run fails once and recovers", "E5 | E6 I9", {0, 0, 0, 0}},
      {"killed in the fault before it recovered, then no failure", "E5 | I9", {0, 0, 1, 0}},
      {"an ERROR per poll", "E5 E6 I9", {0, 1, 0, 0}},
      {"failed again in the same fault after a save", "E5 I6 E7 I9", {0, 1, 0, 0}},
      {"a failure outside the fault", "E5 I9 E20 I21", {1, 0, 0, 0}},
      {"never saved again", "E5", {0, 0, 0, 1}},
      {"saved again with no failure", "I9", {0, 0, 1, 0}},
  };
  using namespace std::chrono;
  const sys_days day{2025y / January / 2};
  for (const auto& c : cases) {
    std::vector<std::string> lines{"time=2025-01-02T00:00:01.000Z level=INFO msg=started"};
    std::vector<std::size_t> runStarts{0};
    std::istringstream in(c.log);
    for (std::string event; in >> event;) {
      if (event == "|") {
        runStarts.push_back(lines.size());
        continue;
      }
      char time[32];
      std::snprintf(time, sizeof time, "2025-01-02T00:00:%02d.000Z", std::stoi(event.substr(1)));
      lines.push_back("time=" + std::string(time) +
                      (event[0] == 'E' ? R"( level=ERROR msg="save cursor" err="no space")"
                                       : R"( level=INFO msg="cursor saved again" lagged_ms=4000)"));
    }
    const soak::SaveVerdict v = soak::judgeCursorSaves(lines, runStarts, {{day + 4s, day + 8s}});
    EXPECT_EQ((std::array{v.outsideFault, v.repeated, v.unpaired, v.unrecovered}), c.want) << c.name;
  }
}

// --- The soak itself.

// " 5=12 3.1.1=1": each key and its count.
std::string countsText(const std::map<std::string, int>& counts) {
  std::string out;
  for (const auto& [key, n] : counts) out += " " + key + "=" + std::to_string(n);
  return out;
}

// What the soak concludes about one camera.
struct CameraVerdict {
  soak::FaultCounts spent;
  soak::Verdict detections;
  soak::BirthVerdict births;
  int replays = 0;                     // sessions begun while a retained birth was held
  std::set<std::string> records;       // the distinct discovery records seen
  std::vector<std::string> oddStatus;  // status messages neither "online" nor "offline"
  soak::AvailabilityVerdict availability;
  soak::OutageVerdict outages;
  std::int64_t retainedOfflines = 0;  // replayed to the stand-in as it subscribed: not judged
  soak::LogReport log;
  soak::SaveVerdict saves;
  std::map<std::string, int> protocols;  // sessions by the version they spoke
  std::int64_t otherProtocol = 0;        // sessions that spoke another version than the setting gives
};

// The soak, phase by phase: each phase is a method of this fixture, the
// test is the list of them, and what one phase sets up the later ones use.
// The members are declared in the order the phases make them, so that they
// go in the reverse: the threads before what they use, the sidecars before
// the broker and the recorder.
class Soak : public ::testing::Test {
 protected:
  Soak()
      : seed_(envNumber("HAM_SOAK_SEED").value_or(std::random_device{}())),
        transport_(envTransport()),
        faultPhase_(std::chrono::seconds(
            envNumber("HAM_SOAK_SECONDS")
                .value_or(static_cast<std::uint64_t>(std::chrono::seconds(kDefaultFaultPhase).count())))) {}

  // Persistence and unlimited queues, restarted only gracefully: whatever
  // the broker acknowledged survives it, so every loss counted is a
  // sidecar's. A restart keeps both listeners on their ports.
  void startBrokerRecorderAndHomeAssistant() {
    if (transport_ != Transport::plain) tls_.emplace(transport_ == Transport::tlsClientCert);
    broker_.emplace(support::MosquittoOptions{
        .persistence = true,
        .unlimitedQueues = true,
        .tls = tls_ ? std::optional(tls_->listener()) : std::nullopt,
    });
    recorder_.emplace(std::vector<std::string>(kCameraIds.begin(), kCameraIds.end()));
    homeAssistant_.emplace(broker_->port(), kHaStatusTopic,
                           std::vector<std::string>(kWatched.begin(), kWatched.end()));
  }

  // One sidecar per camera, each on the setting of MQTT_PROTOCOL the seed
  // gives it.
  void startSidecars() {
    std::vector<std::string> env{"NVR_BASE_URL=" + recorder_->baseUrl(),
                                 "MQTT_ADDR=" + (tls_ ? broker_->tlsAddr() : broker_->addr()),
                                 "POLL_SECONDS=1", "LOOKBACK_SECONDS=3600", "TZ=UTC",
                                 // The INFO "cursor saved again" is judged too.
                                 "LOG_LEVEL=info"};
    if (tls_) std::ranges::copy(tls_->sidecarEnv(), std::back_inserter(env));
    for (std::size_t i = 0; i < kCameraIds.size(); ++i) {
      const auto n = static_cast<std::int64_t>(kCameraIds.size());
      const std::int64_t share = kDetections / n + (std::cmp_less(i, kDetections % n) ? 1 : 0);
      const ProtocolSetting protocol = kProtocols[(i + seed_) % kProtocols.size()];
      std::vector<std::string> cameraEnv = env;
      if (*protocol.value != '\0') cameraEnv.push_back(std::string("MQTT_PROTOCOL=") + protocol.value);
      protocols_ += (protocols_.empty() ? "" : ", ") + std::string(kCameraIds[i]) + " " +
                    (*protocol.value != '\0' ? protocol.value : "default");
      cameras_.push_back(
          std::make_unique<Camera>(kCameraIds[i], share, broker_->port(), std::move(cameraEnv)));
      cameras_.back()->protocol = protocol;
      topics_.push_back(cameras_.back()->topics);
    }
    for (const auto& c : cameras_) c->sidecar.start();
  }

  // +0s of the soak's own lines, and the settings of the run.
  void startTheClock() {
    start_ = Clock::now();
    faultEnd_ = start_ + faultPhase_;
    // The sidecars' logs have wall-clock times; the soak's own lines count
    // from `start_`, taken at the same moment.
    wallAtStart_ = std::chrono::system_clock::now();
    const auto wallMs = std::chrono::floor<std::chrono::milliseconds>(wallAtStart_);
    const std::time_t wallSeconds = std::chrono::system_clock::to_time_t(wallMs);
    std::tm utc{};
    ::gmtime_r(&wallSeconds, &utc);
    std::printf(
        "soak: seed=%llu fault phase %llds, %zu cameras (MQTT_PROTOCOL %s), sidecars to broker %s "
        "(HAM_SOAK_SEED, "
        "HAM_SOAK_SECONDS, HAM_SOAK_TLS); +0s is %02d:%02d:%02d.%03dZ\n",
        static_cast<unsigned long long>(seed_), static_cast<long long>(faultPhase_.count()), cameras_.size(),
        protocols_.c_str(), transportName(transport_), utc.tm_hour, utc.tm_min, utc.tm_sec,
        static_cast<int>(wallMs.time_since_epoch().count() % 1000));
    std::fflush(stdout);
  }

  // Each feed grows steadily to its full size at four fifths of the fault
  // phase. Some rows share a millisecond, so pages also end inside a run of
  // equal times.
  void growTheFeeds() {
    const auto growFor = faultPhase_ * 4 / 5;
    grower_ = std::jthread([this, growFor](std::stop_token stop) {
      std::mt19937_64 rng(seed_);
      struct Growth {
        std::int64_t next = 1;
        std::int64_t timeMs = recentMs();
      };
      std::vector<Growth> growths(cameras_.size());
      for (bool growing = true; growing && !stop.stop_requested();) {
        const double share = std::min(1.0, std::chrono::duration<double>(Clock::now() - start_) / growFor);
        growing = false;
        for (std::size_t i = 0; i < cameras_.size(); ++i) {
          const Camera& c = *cameras_[i];
          Growth& g = growths[i];
          for (const auto target = static_cast<std::int64_t>(share * static_cast<double>(c.detections));
               g.next <= target; ++g.next) {
            g.timeMs += static_cast<std::int64_t>(rng() % 3);
            recorder_->add(c.id, support::FeedRow{.id = g.next, .timeMs = g.timeMs});
          }
          growing = growing || g.next <= c.detections;
        }
        if (growing) std::this_thread::sleep_for(100ms);
      }
    });
  }

  // Home Assistant's births and other messages on its status topic, until
  // the faults end (see injectBirths).
  void sendBirthsMeanwhile() {
    births_ = std::jthread([this](std::stop_token stop) {
      injectBirths(stop, *homeAssistant_, *recorder_, topics_, faultTurn_, seed_, start_, faultEnd_);
    });
  }

  // One fault after another, each in its turn, until the fault phase ends.
  void runFaultSchedule() {
    faults_.emplace(*broker_, *recorder_, cameras_, seed_, start_, faultEnd_);
    for (;;) {
      const auto gap = faults_->gap();
      if (Clock::now() + gap >= faultEnd_) break;
      std::this_thread::sleep_for(gap);
      const std::lock_guard turn(faultTurn_);
      if (Clock::now() >= faultEnd_) break;
      restartEnded();
      faults_->injectOne();
    }
  }

  // The quiet drain: no new faults, the pending ones dropped, hangs let go,
  // until every detection has arrived or the drain's limit has passed.
  void drainEveryDetection() {
    recorder_->calm();
    grower_.join();
    births_.join();
    for (const auto& c : cameras_) {
      ASSERT_EQ(recorder_->rows(c->id), c->detections) << c->id << ": the feed did not reach its full size";
    }
    say(start_, "faults over; draining");
    const auto distinct = [&] {
      std::int64_t sum = 0;
      for (const auto& c : cameras_) sum += std::min(c->consumer.distinct(), c->detections);
      return sum;
    };
    for (const auto drainEnd = Clock::now() + kDrainLimit;
         distinct() < kDetections && Clock::now() < drainEnd;) {
      restartEnded();
      std::this_thread::sleep_for(50ms);
    }
    // Repeats still on their way are counted too.
    std::this_thread::sleep_for(1s);
    say(start_, "drained " + std::to_string(distinct()) + " of " + std::to_string(kDetections));
  }

  // Every camera's session up again, then what the broker holds on each
  // status topic: a fresh subscriber is sent it first.
  void settleAndReadTheRetainedStatus() {
    const auto allUp = [&] {
      return std::ranges::all_of(
          cameras_, [&](const auto& c) { return homeAssistant_->sessionUpFor(c->topics.status, 0ms); });
    };
    for (const auto settleEnd = Clock::now() + kSettleLimit; !allUp() && Clock::now() < settleEnd;) {
      restartEnded();
      std::this_thread::sleep_for(50ms);
    }
    for (const auto& c : cameras_) {
      support::Subscriber watcher(broker_->port(), c->topics.status);
      const auto held = watcher.next(2s);
      finalStatus_[c->id] = !held          ? "(nothing retained)"
                            : held->retain ? held->payload
                                           : "(live) " + held->payload;
    }
  }

  void stopSidecars() {
    stopping_ = Clock::now();
    for (const auto& c : cameras_) c->sidecar.stop(15s);
  }

  // Home Assistant's side: what it published, what it saw live, and what
  // else arrived on the topics it watches; then the verdict on each camera.
  void judgeEveryCamera() {
    said_ = homeAssistant_->said();
    seen_ = homeAssistant_->seen();
    for (const auto& one : said_) {
      auto& [sent, unsent] = saidCounts_[one.says];
      ++(one.sent ? sent : unsent);
      if (one.sent && (one.says == Says::online || one.says == Says::retainedOnline))
        birthTimes_.push_back(one.at);
    }
    // Messages on a topic of no camera, the once shared status topic among them.
    for (const auto& m : seen_) {
      if (std::ranges::none_of(
              topics_, [&](const auto& t) { return m.topic == t.discovery || m.topic == t.status; })) {
        strayStatus_.push_back(m.topic + " " + m.payload.substr(0, 40));
      }
    }
    for (const auto& c : cameras_) verdicts_[c->id] = judgeCamera(*c);
  }

  void printTheReport() const {
    const Tally& tally = faults_->tally();
    std::int64_t delivered = 0;
    for (const auto& [id, v] : verdicts_) delivered += v.detections.delivered;
    std::size_t stateFaults = 0, feedOutages = 0;
    for (const auto& c : cameras_) {
      stateFaults += c->stateFaults.size();
      feedOutages += static_cast<std::size_t>(verdicts_.at(c->id).outages.outages);
    }
    std::printf(
        "soak: seed=%llu cameras=%zu transport=%s seconds=%.0f detections=%lld delivered=%lld "
        "broker_restarts=%d recorder_refused=%d state_faults=%zu feed_outages=%zu heartbeats=%zu\n",
        static_cast<unsigned long long>(seed_), cameras_.size(), transportName(transport_), since(start_),
        static_cast<long long>(kDetections), static_cast<long long>(delivered), tally.brokerRestarts,
        tally.refused, stateFaults, feedOutages, recorder_->heartbeats());
    std::printf("soak: home assistant said:");
    for (const auto& [says, counts] : saidCounts_) {
      std::printf(" %s=%d", saysName(says), counts.first);
      if (counts.second > 0) std::printf(" (+%d not sent)", counts.second);
    }
    std::printf("\n");
    bool birthTrouble = !strayStatus_.empty();
    for (const auto& c : cameras_) {
      const CameraVerdict& v = verdicts_.at(c->id);
      const soak::Verdict& d = v.detections;
      const soak::BirthVerdict& b = v.births;
      const soak::AvailabilityVerdict& a = v.availability;
      std::printf(
          "soak: %s: detections=%lld delivered=%lld lost=%lld duplicates=%lld unexplained=%lld "
          "out_of_order=%lld "
          "kills=%d stops=%d http_500=%d hangs=%d truncated=%d malformed=%d consumer_reconnects=%d\n",
          c->id.c_str(), static_cast<long long>(c->detections), static_cast<long long>(d.delivered),
          static_cast<long long>(d.lost), static_cast<long long>(d.duplicates),
          static_cast<long long>(d.unexplained), static_cast<long long>(d.outOfOrder), c->kills, c->stops,
          v.spent.http500, v.spent.hangs, v.spent.truncated, v.spent.malformed, c->consumer.reconnects());
      std::printf(
          "soak: %s: births=%lld judged=%lld answered=%lld missed=%lld just_begun=%lld cut_short=%lld "
          "no_session=%lld answered_unjudged=%lld awaiting_poll=%lld unexplained_records=%lld "
          "unexplained_online=%lld sessions_seen=%zu retained_replays=%d birth_to_record_ms=%lld..%lld "
          "record_to_online_ms=%lld..%lld\n",
          c->id.c_str(), static_cast<long long>(b.births), static_cast<long long>(b.judged),
          static_cast<long long>(b.answered), static_cast<long long>(b.missed),
          static_cast<long long>(b.justBegun), static_cast<long long>(b.cutShort),
          static_cast<long long>(b.noSession), static_cast<long long>(b.answeredUnjudged),
          static_cast<long long>(b.awaitingPoll), static_cast<long long>(b.unexplainedRecords),
          static_cast<long long>(b.unexplainedOnline), b.announcements.size(), v.replays,
          static_cast<long long>(b.recordMin.count()), static_cast<long long>(b.recordMax.count()),
          static_cast<long long>(b.onlineMin.count()), static_cast<long long>(b.onlineMax.count()));
      std::printf(
          "soak: %s: offline_live=%lld by_own_stop_or_kill=%lld by_own_logged_session_end=%lld "
          "unexplained=%lld "
          "offline_retained=%lld status_at_end=%s\n",
          c->id.c_str(), static_cast<long long>(a.offlines), static_cast<long long>(a.byEnding),
          static_cast<long long>(a.byLoggedEnd), static_cast<long long>(a.unexplained),
          static_cast<long long>(v.retainedOfflines), finalStatus_.at(c->id).c_str());
      int readOnly = 0, killedIn = 0;
      for (const auto& f : c->stateFaults) {
        readOnly += f.readOnly ? 1 : 0;
        killedIn += f.killed ? 1 : 0;
      }
      const soak::OutageVerdict& o = v.outages;
      const soak::SaveVerdict& sv = v.saves;
      std::printf(
          "soak: %s: state_faults=%zu (enospc=%zu erofs=%d with_sigkill=%d) save_cursor_errors=%lld "
          "cursor_saved_again=%lld save_log_problems=%lld feed_outages=%lld answered_503=%d "
          "online_while_feed_failed=%lld (within_margins=%lld) unexplained=%lld\n",
          c->id.c_str(), c->stateFaults.size(), c->stateFaults.size() - static_cast<std::size_t>(readOnly),
          readOnly, killedIn, static_cast<long long>(sv.failed), static_cast<long long>(sv.savedAgain),
          static_cast<long long>(sv.outsideFault + sv.repeated + sv.unpaired + sv.unrecovered),
          static_cast<long long>(o.outages), v.spent.outage503, static_cast<long long>(o.onlinesWithin),
          static_cast<long long>(o.allowed), static_cast<long long>(o.unexplained));
      std::printf("soak: %s: MQTT_PROTOCOL=%s sessions by version:%s (all %s wanted)\n", c->id.c_str(),
                  *c->protocol.value != '\0' ? c->protocol.value : "(unset)", countsText(v.protocols).c_str(),
                  c->protocol.spoken);
      std::printf(
          "soak: %s: verdict: lost=%lld repeats=%lld unexplained_repeats=%lld online_while_feed_failed=%lld "
          "other_protocol=%lld -> %s\n",
          c->id.c_str(), static_cast<long long>(d.lost), static_cast<long long>(d.duplicates),
          static_cast<long long>(d.unexplained), static_cast<long long>(o.unexplained),
          static_cast<long long>(v.otherProtocol),
          d.lost + d.unexplained + o.unexplained + v.otherProtocol == 0 ? "ok" : "FAIL");
      std::printf("soak: %s: sidecar log, %zu lines:\n", c->id.c_str(), c->sidecar.log().size());
      for (const auto& [kind, count] : v.log.kinds) std::printf("soak:   %5d  %s\n", count, kind.c_str());
      birthTrouble =
          birthTrouble ||
          b.missed + b.unexplainedRecords + b.unexplainedOnline + a.unexplained + o.unexplained > 0 ||
          v.records.size() != 1 || !v.oddStatus.empty();
    }
    for (const auto& c : cameras_) {
      for (const auto& line : c->sidecar.log()) std::printf("soak: log %s %s\n", c->id.c_str(), line.c_str());
    }
    // What Home Assistant saw, when something about births or availability
    // went wrong.
    if (birthTrouble) {
      for (const auto& m : seen_) {
        std::printf("soak: home assistant saw +%.3fs %s%s %.40s\n",
                    std::chrono::duration<double>(m.at - start_).count(), m.retain ? "(retained) " : "",
                    m.topic.c_str(), m.payload.c_str());
      }
    }
    std::fflush(stdout);
  }

  // Each camera's detections all arrived, their first arrivals in the
  // feed's order, every repeat explained, and nothing else on its topic.
  void checkEveryDetectionOnceInOrder() const {
    EXPECT_TRUE(strayStatus_.empty())
        << strayStatus_.size() << " messages on a topic of no camera, first: " << strayStatus_.front();
    for (const auto& c : cameras_) {
      const CameraVerdict& v = verdicts_.at(c->id);
      const std::string& id = c->id;
      const std::string problems = listed(v.detections.problems);
      EXPECT_EQ(v.detections.lost, 0) << id << problems;
      EXPECT_EQ(v.detections.outOfOrder, 0) << id << problems;
      EXPECT_EQ(v.detections.unexplained, 0) << id << problems;
      EXPECT_EQ(v.detections.unknown, 0) << id << problems;
      const auto strays = c->consumer.strays();
      EXPECT_TRUE(strays.empty()) << id << ": " << strays.size()
                                  << " messages that are no event of the camera, first: " << strays.front();
    }
  }

  // Every birth that reached a session answered, no record or "online"
  // unasked, one discovery record per camera.
  void checkBirthsAnswered() const {
    for (const auto& c : cameras_) {
      const CameraVerdict& v = verdicts_.at(c->id);
      const std::string& id = c->id;
      const std::string birthProblems = listed(v.births.problems);
      EXPECT_EQ(v.births.missed, 0) << id << birthProblems;
      EXPECT_EQ(v.births.unexplainedRecords, 0) << id << birthProblems;
      EXPECT_EQ(v.births.unexplainedOnline, 0) << id << birthProblems;
      EXPECT_FALSE(v.births.announcements.empty())
          << id << ": Home Assistant's stand-in saw no session begin";
      EXPECT_EQ(v.records.size(), 1u) << id << ": the discovery record changed during the run, or never came";
      EXPECT_TRUE(v.oddStatus.empty())
          << id << ": " << v.oddStatus.size()
          << " status messages neither online nor offline, first: " << v.oddStatus.front();
    }
  }

  // "offline" only as the camera's own session ended, never "online" while
  // its feed failed, and "online" held at the end.
  void checkEachCamerasOwnAvailability() const {
    for (const auto& c : cameras_) {
      const CameraVerdict& v = verdicts_.at(c->id);
      const std::string& id = c->id;
      const std::string availabilityProblems = listed(v.availability.problems);
      EXPECT_EQ(v.availability.unexplained, 0) << id << availabilityProblems;
      const std::string outageProblems = listed(v.outages.problems);
      EXPECT_EQ(v.outages.unexplained, 0)
          << id << ": \"online\" while the camera's feed failed" << outageProblems;
      EXPECT_EQ(finalStatus_.at(id), "online")
          << id << ": the retained status at the end, with the sidecar running";
    }
  }

  // One ERROR as a state fault begins and one INFO as the file is saved
  // again, per fault and run.
  void checkCursorSaveRecords() const {
    for (const auto& c : cameras_) {
      const CameraVerdict& v = verdicts_.at(c->id);
      const std::string saveProblems = listed(v.saves.problems);
      EXPECT_EQ(v.saves.outsideFault + v.saves.repeated + v.saves.unpaired + v.saves.unrecovered, 0)
          << c->id << ": the records of failed and recovered cursor saves" << saveProblems;
    }
  }

  // The consumers' sessions survived the broker, and every session of each
  // sidecar spoke the MQTT version its setting gives.
  void checkSessionsAndProtocols() const {
    for (const auto& c : cameras_) {
      const CameraVerdict& v = verdicts_.at(c->id);
      const std::string& id = c->id;
      EXPECT_EQ(c->consumer.sessionsLost(), 0) << id
                                               << ": the broker lost the consumer's session: a broker loss, "
                                                  "not the sidecar's";
      EXPECT_FALSE(v.protocols.empty()) << id << ": no \"broker connected\" record in the sidecar's log";
      EXPECT_EQ(v.otherProtocol, 0) << id << ": with MQTT_PROTOCOL="
                                    << (*c->protocol.value != '\0' ? c->protocol.value : "(unset)")
                                    << " every session must speak " << c->protocol.spoken
                                    << " to this broker; sessions by version:" << countsText(v.protocols);
    }
  }

  // No sidecar ended but when told to, and each logged only what the faults
  // it met call for.
  void checkNoCrashAndAQuietLog() const {
    for (const auto& c : cameras_) {
      const CameraVerdict& v = verdicts_.at(c->id);
      for (const auto& crash : c->sidecar.crashes()) ADD_FAILURE() << c->id << ": " << crash;
      for (const auto& line : v.log.unexpected)
        ADD_FAILURE() << c->id << ": unexpected in the sidecar's log: " << line;
    }
  }

 private:
  // A sidecar that ended by itself (a crash, recorded) is started again.
  void restartEnded() {
    for (const auto& c : cameras_) {
      if (!c->sidecar.endedByItself()) continue;
      say(start_, c->id + " sidecar ended by itself; starting it again");
      c->sidecar.start();
    }
  }

  TimePoint steadyOf(std::chrono::system_clock::time_point t) const {
    return start_ + std::chrono::duration_cast<Clock::duration>(t - wallAtStart_);
  }
  std::chrono::system_clock::time_point wallOf(TimePoint t) const {
    return wallAtStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - start_);
  }

  CameraVerdict judgeCamera(const Camera& c) const {
    const Tally& tally = faults_->tally();
    CameraVerdict v;
    v.spent = recorder_->spent(c.id);
    const std::vector<soak::Ending>& endings = c.sidecar.endings();
    // A repeat of the camera's rows is explained by a broker restart or by a
    // kill or a stop of its own sidecar, once over.
    std::vector<TimePoint> replayFaults = faults_->restartsOver();
    for (const auto& e : endings) replayFaults.push_back(e.over);
    std::ranges::sort(replayFaults);
    const soak::Recorder& recorder = *recorder_;
    v.detections = soak::judge(
        c.consumer.deliveries(), c.detections,
        [&recorder, &c](std::int64_t id) { return recorder.firstServed(c.id, id); }, replayFaults, start_);

    std::vector<soak::StatusSeen> statusSeen;
    std::vector<TimePoint> offlines;
    for (const auto& m : seen_) {
      const bool record = m.topic == c.topics.discovery;
      if (!record && m.topic != c.topics.status) continue;
      if (record) v.records.insert(m.payload);
      if (!record && m.payload != "online" && m.payload != "offline") v.oddStatus.push_back(m.payload);
      const bool offline = !record && m.payload == "offline";
      if (m.retain) {
        v.retainedOfflines += offline ? 1 : 0;
        continue;
      }
      if (offline) offlines.push_back(m.at);
      using What = soak::StatusSeen::What;
      statusSeen.push_back({record ? What::record : offline ? What::offline : What::online, m.at});
    }
    std::vector<TimePoint> breaks = faults_->restartsBegun();
    for (const auto& e : endings) breaks.push_back(e.signalled);
    std::ranges::copy(homeAssistant_->disconnects(), std::back_inserter(breaks));
    v.births = soak::judgeBirths(birthTimes_, statusSeen, breaks, stopping_, start_);
    std::vector<soak::Outage> outages;
    for (const auto& o : recorder_->outages(c.id)) outages.push_back({o.begin, o.end, o.firstFailure});
    v.outages = soak::judgeOutages(statusSeen, breaks, outages, start_);
    // Sessions that began while Home Assistant's status topic held a
    // retained "online": each was sent it as it subscribed, and had to let it
    // be.
    for (const TimePoint announced : v.births.announcements) {
      bool held = false;
      for (const auto& one : said_) {
        if (one.at > announced) break;
        if (one.sent && one.says == Says::retainedOnline) held = true;
        if (one.sent && one.says == Says::retainedOffline) held = false;
      }
      v.replays += held ? 1 : 0;
    }

    std::vector<TimePoint> loggedEnds;
    for (const auto at : soak::sessionEnds(c.sidecar.log())) loggedEnds.push_back(steadyOf(at));
    v.availability = soak::judgeAvailability(offlines, endings, loggedEnds, start_);

    std::set<soak::Cause> injected;
    const std::pair<soak::Cause, int> met[] = {
        {soak::Cause::brokerRestart, tally.brokerRestarts},
        {soak::Cause::http500, v.spent.http500},
        {soak::Cause::hang, v.spent.hangs},
        {soak::Cause::truncated, v.spent.truncated},
        {soak::Cause::malformed, v.spent.malformed},
        {soak::Cause::refused, tally.refused},
        {soak::Cause::feedOutage, v.spent.outage503},
        {soak::Cause::stateFault, static_cast<int>(c.stateFaults.size())}};
    for (const auto& [cause, count] : met) {
      if (count > 0) injected.insert(cause);
    }
    v.log = soak::readSidecarLog(c.sidecar.log(), injected, tls_.has_value());
    std::vector<soak::WallWindow> stateFaults;
    for (const auto& f : c.stateFaults) stateFaults.push_back({wallOf(f.begin), wallOf(f.end)});
    v.saves = soak::judgeCursorSaves(c.sidecar.log(), c.sidecar.runStarts(), stateFaults);
    v.protocols = soak::protocolsSpoken(c.sidecar.log());
    for (const auto& [version, sessions] : v.protocols) {
      if (version != c.protocol.spoken) v.otherProtocol += sessions;
    }
    return v;
  }

  const std::uint64_t seed_;
  const Transport transport_;
  const std::chrono::seconds faultPhase_;
  std::optional<TlsSetup> tls_;
  std::optional<support::Mosquitto> broker_;
  std::optional<soak::Recorder> recorder_;
  std::optional<soak::HomeAssistant> homeAssistant_;
  Cameras cameras_;
  std::vector<soak::CameraTopics> topics_;
  std::string protocols_;  // "driveway 3.1.1, ...", for the first line
  TimePoint start_{};
  TimePoint faultEnd_{};
  std::chrono::system_clock::time_point wallAtStart_{};
  std::jthread grower_;
  // Taken by the fault schedule for each fault, and by an aimed birth until
  // its answers are in.
  std::mutex faultTurn_;
  std::jthread births_;
  std::optional<FaultInjector> faults_;
  std::map<std::string, std::string> finalStatus_;
  TimePoint stopping_{};
  std::vector<soak::HomeAssistant::Said> said_;
  std::vector<soak::HomeAssistant::Seen> seen_;
  std::map<Says, std::pair<int, int>> saidCounts_;  // sent, not sent (not connected)
  std::vector<TimePoint> birthTimes_;
  std::vector<std::string> strayStatus_;
  std::map<std::string, CameraVerdict> verdicts_;
};

TEST_F(Soak, EveryCameraGetsEveryDetectionInOrderAndKeepsItsOwnAvailabilityThroughFaults) {
  startBrokerRecorderAndHomeAssistant();
  startSidecars();
  startTheClock();
  growTheFeeds();
  sendBirthsMeanwhile();
  runFaultSchedule();
  ASSERT_NO_FATAL_FAILURE(drainEveryDetection());
  settleAndReadTheRetainedStatus();
  stopSidecars();
  judgeEveryCamera();
  printTheReport();

  checkEveryDetectionOnceInOrder();
  checkBirthsAnswered();
  checkEachCamerasOwnAvailability();
  checkCursorSaveRecords();
  checkSessionsAndProtocols();
  checkNoCrashAndAQuietLog();
}

}  // namespace
