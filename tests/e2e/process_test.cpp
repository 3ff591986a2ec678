// The sidecar as a real child process: what it writes, and how it ends.
#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using support::Process;
namespace fs = std::filesystem;

// A fresh state directory per test, so that no cursor file of an earlier run
// changes how the sidecar starts.
class StateDir {
 public:
  StateDir() {
    std::string pattern = (fs::temp_directory_path() / "ham-e2e-state-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;
  ~StateDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  std::string path() const { return path_.string(); }
  std::string cursorPath() const { return (path_ / "cursor.json").string(); }

 private:
  fs::path path_;
};

std::vector<std::string> validEnv(const StateDir& state) {
  return {"NVR_BASE_URL=http://127.0.0.1:9", "MQTT_ADDR=127.0.0.1:1", "CAMERA_ID=driveway",
          "NVR_PLUGIN_STATE_DIR=" + state.path(), "TZ=UTC"};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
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
    const StateDir state;
    Process p(HAM_BINARY, validEnv(state), {"--ignored", "arguments"});
    ASSERT_TRUE(p.waitUntilHandlingSignals(20s)) << "the sidecar never took over SIGINT and SIGTERM";
    p.signal(sig);
    const auto status = p.wait(20s);
    ASSERT_TRUE(status.has_value()) << "still running after signal " << sig;
    EXPECT_TRUE(status->exitedWith(0))
        << "signal " << sig << ": signaled=" << status->signaled << " code=" << status->code;
    EXPECT_EQ(p.standardError(), "");
    EXPECT_EQ(p.standardOutput(), "");
  }
}

TEST(Process, ASecondSignalDoesNotCutTheShutdownShort) {
  const StateDir state;
  Process p(HAM_BINARY, validEnv(state));
  ASSERT_TRUE(p.waitUntilHandlingSignals(20s));
  p.signal(SIGTERM);
  p.signal(SIGTERM);
  p.signal(SIGINT);
  const auto status = p.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exitedWith(0)) << "signaled=" << status->signaled << " code=" << status->code;
  EXPECT_EQ(p.standardError(), "");
}

TEST(Process, UnusableCursorFileLogsOneLineAndExitsWithStatus2) {
  const StateDir state;
  std::ofstream(state.cursorPath(), std::ios::binary).flush();  // zero bytes: not one JSON value
  Process p(HAM_BINARY, validEnv(state));
  const auto status = p.wait(20s);
  ASSERT_TRUE(status.has_value()) << "still running with a broken cursor file";
  EXPECT_TRUE(status->exitedWith(2)) << "signaled=" << status->signaled << " code=" << status->code;
  const std::string err = p.standardError();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("time=")) << err;
  EXPECT_NE(err.find(" level=ERROR msg=\"load cursor\" err=\"decode cursor: "), std::string::npos) << err;
  EXPECT_EQ(p.standardOutput(), "");
  EXPECT_EQ(readFile(state.cursorPath()), "") << "the broken file was touched";
}

TEST(Process, LookbackBeforeTheEpochStopsTheStartWithStatus2) {
  // With or without a cursor file: the start point is refused before the
  // file's content is looked at.
  for (const bool withFile : {false, true}) {
    const StateDir state;
    const std::string stored =
        R"({"binding":{"version":1,"resource":"detections","camera_id":"driveway","mode":"ingest"},)"
        R"("from_ms":1752730000000,"after_id":"42"})"
        "\n";
    if (withFile) std::ofstream(state.cursorPath(), std::ios::binary) << stored;
    auto env = validEnv(state);
    env.push_back("LOOKBACK_SECONDS=3000000000");
    Process p(HAM_BINARY, env);
    const auto status = p.wait(20s);
    ASSERT_TRUE(status.has_value()) << "still running, file " << withFile;
    EXPECT_TRUE(status->exitedWith(2))
        << "file " << withFile << ": signaled=" << status->signaled << " code=" << status->code;
    const std::string err = p.standardError();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(
        err.ends_with(" level=ERROR msg=\"load cursor\" err=\"initial from_ms must be non-negative\"\n"))
        << err;
    EXPECT_EQ(p.standardOutput(), "");
    if (withFile) {
      EXPECT_EQ(readFile(state.cursorPath()), stored);
    }
  }
}

}  // namespace
