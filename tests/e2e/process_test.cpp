// The sidecar as a real child process: what it writes, and how it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using support::Process;

std::vector<std::string> validEnv() {
  return {"NVR_BASE_URL=http://127.0.0.1:9", "MQTT_ADDR=127.0.0.1:1", "CAMERA_ID=driveway",
          "NVR_PLUGIN_STATE_DIR=/tmp/ham-e2e-state", "TZ=UTC"};
}

TEST(Process, RejectedSettingsLogOneLineAndExitWithStatus2) {
  Process p(HAM_BINARY, {"NVR_BASE_URL=http://127.0.0.1:9", "CAMERA_ID=driveway",
                         "NVR_PLUGIN_STATE_DIR=/tmp/x", "TZ=UTC"});
  const auto status = p.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exitedWith(2));
  const std::string err = p.standardError();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("time=")) << err;
  EXPECT_TRUE(err.ends_with(" level=ERROR msg=config err=\"MQTT_ADDR is required\"\n")) << err;
  EXPECT_EQ(p.standardOutput(), "");
}

TEST(Process, StopsQuietlyWithStatus0OnSigtermOrSigint) {
  for (const int sig : {SIGTERM, SIGINT}) {
    Process p(HAM_BINARY, validEnv(), {"--ignored", "arguments"});
    ASSERT_TRUE(p.waitUntilHandlingSignals(20s)) << "the sidecar never took over SIGINT and SIGTERM";
    p.signal(sig);
    const auto status = p.wait(20s);
    ASSERT_TRUE(status.has_value()) << "still running after signal " << sig;
    EXPECT_TRUE(status->exitedWith(0)) << "signal " << sig << ": signaled=" << status->signaled
                                       << " code=" << status->code;
    EXPECT_EQ(p.standardError(), "");
    EXPECT_EQ(p.standardOutput(), "");
  }
}

TEST(Process, ASecondSignalDoesNotCutTheShutdownShort) {
  Process p(HAM_BINARY, validEnv());
  ASSERT_TRUE(p.waitUntilHandlingSignals(20s));
  p.signal(SIGTERM);
  p.signal(SIGTERM);
  p.signal(SIGINT);
  const auto status = p.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exitedWith(0)) << "signaled=" << status->signaled << " code=" << status->code;
  EXPECT_EQ(p.standardError(), "");
}

}  // namespace
