// Several sidecars of one recorder on one broker, all with the same settings
// but the camera, as the recorder runs them: each camera's availability is its
// own, whatever happens to the others.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/sidecar.h"

namespace {

using namespace std::chrono_literals;
using e2e::Rig;
using e2e::StateDir;
using support::Process;

std::string statusTopic(const std::string& camera) { return "brisqomvale/nvr/cameras/" + camera + "/status"; }

// One camera of the rig's recorder and the sidecar that serves it.
struct Camera {
  Camera(Rig& rig, std::string cameraId) : id(std::move(cameraId)), feed(rig.recorder, id) {}

  void start(const Rig& rig) {
    sidecar = std::make_unique<Process>(e2e::sidecarBinary(),
                                        rig.env({"CAMERA_ID=" + id, "NVR_PLUGIN_STATE_DIR=" + state.path()}));
  }

  const std::string id;
  support::DetectionFeed feed;
  StateDir state;
  std::unique_ptr<Process> sidecar;
};

// "camera payload" for a message on a camera's status topic.
std::string statusChange(const support::Message& m) {
  const std::string prefix = "brisqomvale/nvr/cameras/";
  const std::string suffix = "/status";
  return m.topic.substr(prefix.size(), m.topic.size() - prefix.size() - suffix.size()) + " " + m.payload;
}

// The status messages that `sub` receives until nothing more comes for
// `idle`, in order of arrival.
std::vector<std::string> statusChanges(support::Subscriber& sub, std::chrono::milliseconds idle) {
  std::vector<std::string> out;
  for (const auto& m : e2e::drain(sub, idle)) out.push_back(statusChange(m));
  return out;
}

// The status messages that `sub` receives within the next `span`.
std::vector<std::string> statusChangesWithin(support::Subscriber& sub, std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  std::vector<std::string> out;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return out;
    if (auto m = sub.next(left)) out.push_back(statusChange(*m));
  }
}

// The retained value of each camera's status topic.
std::map<std::string, std::string> retainedStatus(int port) {
  support::Subscriber late(port, "brisqomvale/nvr/cameras/+/status");
  std::map<std::string, std::string> out;
  for (const auto& m : statusChanges(late, 500ms)) out[m.substr(0, m.find(' '))] = m.substr(m.find(' ') + 1);
  return out;
}

TEST(Cameras, EachCamerasAvailabilityIsItsOwn) {
  Rig rig;
  Camera driveway(rig, e2e::kCamera);
  Camera garden(rig, "garden");
  Camera porch(rig, "porch");
  support::Subscriber statuses(rig.broker.port(), "brisqomvale/nvr/cameras/+/status");
  support::Subscriber detections(rig.broker.port(), e2e::kDetectionsTopic);
  support::Subscriber shared(rig.broker.port(), "brisqomvale/nvr/status");

  for (Camera* c : {&driveway, &garden, &porch}) c->start(rig);
  std::vector<std::string> started;
  while (started.size() < 3) {
    const auto m = statuses.next(20s);
    ASSERT_TRUE(m.has_value()) << driveway.sidecar->standardError() << garden.sidecar->standardError()
                               << porch.sidecar->standardError();
    started.push_back(statusChange(*m));
  }
  std::ranges::sort(started);
  EXPECT_EQ(started, (std::vector<std::string>{"driveway online", "garden online", "porch online"}));
  ASSERT_TRUE(e2e::waitUntil([&] { return retainedStatus(rig.broker.port()).size() == 3; }, 5s));

  // The recorder disables one camera and another crashes: each says
  // "offline" for itself alone, the first in closing, the second through
  // its will.
  ASSERT_TRUE(e2e::stopsCleanly(*garden.sidecar, "camera garden", 10s));
  porch.sidecar->signal(SIGKILL);
  ASSERT_TRUE(porch.sidecar->wait(5s).has_value());
  EXPECT_EQ(statusChanges(statuses, 1500ms), (std::vector<std::string>{"garden offline", "porch offline"}));
  EXPECT_EQ(retainedStatus(rig.broker.port()),
            (std::map<std::string, std::string>{
                {"driveway", "online"}, {"garden", "offline"}, {"porch", "offline"}}));

  // The camera still running delivers as before.
  driveway.feed.addRange(1, 2, e2e::recentMs());
  EXPECT_EQ(e2e::nextDetections(detections, 2), (std::vector<std::int64_t>{1, 2}));

  // The crashed camera, started again, is available again.
  porch.start(rig);
  const auto back = e2e::nextOn(statuses, statusTopic(porch.id), 20s);
  ASSERT_TRUE(back.has_value()) << porch.sidecar->standardError();
  EXPECT_EQ(back->payload, "online");

  // Home Assistant's birth brings back the living cameras only.
  EXPECT_TRUE(statusChanges(statuses, 300ms).empty());
  support::publishOnce(rig.broker.port(), "homeassistant/status", "online");
  // Each answers with its record after a random pause of up to 4 s, and
  // with "online" 1 s later.
  std::vector<std::string> answered = statusChangesWithin(statuses, 7s);
  std::ranges::sort(answered);
  EXPECT_EQ(answered, (std::vector<std::string>{"driveway online", "porch online"}));
  EXPECT_EQ(retainedStatus(rig.broker.port()),
            (std::map<std::string, std::string>{
                {"driveway", "online"}, {"garden", "offline"}, {"porch", "online"}}));

  EXPECT_FALSE(shared.next(100ms).has_value()) << "a camera spoke on the shared status topic";
  for (Camera* c : {&driveway, &porch}) {
    ASSERT_TRUE(e2e::stopsCleanly(*c->sidecar, "camera " + c->id, 10s));
    EXPECT_EQ(c->sidecar->standardError(), "") << c->id;
  }
}

}  // namespace
