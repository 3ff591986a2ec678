// The packaged service's start, with the camera's secrets as credentials and
// without them (a camera set up before, its secrets in its env file). systemd
// does not run here, so the test works out from the unit file what systemd
// gives the process (its environment and its credentials directory), shows
// both, and starts the sidecar with them against a broker that asks for the
// password and a recorder that checks the token. scripts/check-package runs it
// on the unpacked package's unit and binary.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/sidecar.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kToken = "unit-tok-SECRET";
constexpr const char* kPassword = " unit pw SECRET ";
constexpr const char* kInstance = "driveway";

// The unit file: the one HAM_UNIT names (the unpacked package's, when
// scripts/check-package runs the tests), or the source tree's.
std::string unitFile() {
  const char* other = ::getenv("HAM_UNIT");
  return other != nullptr && *other != '\0' ? other : HAM_UNIT_FILE;
}

// What systemd gives the process of one instance of the unit, for the
// settings the unit uses, as systemd 252 does it: Environment= and then
// EnvironmentFile=, whose values win, make the environment; each
// LoadCredential= copies its file into the credentials directory or, when
// the file is missing, takes the value of the SetCredential= of the same name
// (without one, the start fails: 243/CREDENTIALS); CREDENTIALS_DIRECTORY
// names the directory. %i is the instance and %S the state root; the unit's
// /etc/home-assistant-mqtt stands for `etc`.
struct ServiceStart {
  std::vector<std::string> env;
  std::string credentialsDir;
  std::string failure;    // why systemd would not start it
  std::string limitCore;  // LimitCORE=, when the unit sets it
};

std::string unescape(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char c = value[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += value[i];
    }
  }
  return out;
}

ServiceStart startAsTheUnitDoes(const std::string& etc, const std::string& stateRoot,
                                const std::string& credentialsDir) {
  ServiceStart start;
  start.credentialsDir = credentialsDir;
  const auto expand = [&](std::string v) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"%i", kInstance}, {"%S", stateRoot}, {"/etc/home-assistant-mqtt", etc}}) {
      for (std::size_t at; (at = v.find(from)) != std::string::npos;) v.replace(at, from.size(), to);
    }
    return v;
  };
  std::map<std::string, std::string> environment;
  std::vector<std::string> envFiles;
  std::vector<std::pair<std::string, std::string>> loads;
  std::map<std::string, std::string> defaults;
  std::ifstream unit(unitFile());
  EXPECT_TRUE(unit) << unitFile();
  bool service = false;
  for (std::string line; std::getline(unit, line);) {
    if (line.starts_with("[")) service = line == "[Service]";
    const auto eq = line.find('=');
    if (!service || line.starts_with("#") || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    const auto colon = value.find(':');
    if (key == "Environment") {
      const std::string v = expand(value);
      environment[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
    } else if (key == "EnvironmentFile") {
      envFiles.push_back(expand(value));
    } else if (key == "LoadCredential") {
      loads.emplace_back(value.substr(0, colon), expand(value.substr(colon + 1)));
    } else if (key == "SetCredential") {
      defaults[value.substr(0, colon)] = unescape(value.substr(colon + 1));
    } else if (key == "LimitCORE") {
      start.limitCore = value;
    }
  }
  for (const auto& file : envFiles) {
    std::ifstream in(file);
    if (!in) start.failure = "no env file " + file;
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (line.empty() || line.starts_with("#") || eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      environment[line.substr(0, eq)] = value;
    }
  }
  fs::create_directories(credentialsDir);
  fs::permissions(credentialsDir, fs::perms::owner_all);
  for (const auto& [id, path] : loads) {
    std::string data;
    if (fs::exists(path)) {
      data = support::readFile(path);
    } else if (defaults.contains(id)) {
      data = defaults[id];
    } else {
      start.failure = "LoadCredential=" + id + ": " + path + " is missing";
      continue;
    }
    std::ofstream(credentialsDir + "/" + id, std::ios::binary) << data;
    fs::permissions(credentialsDir + "/" + id, fs::perms::owner_read);
  }
  environment["CREDENTIALS_DIRECTORY"] = credentialsDir;
  for (const auto& [name, value] : environment) start.env.push_back(name + "=" + value);
  return start;
}

// The environment and the credentials directory, the secrets in either shown
// by their size alone.
std::string shown(const ServiceStart& start) {
  std::ostringstream out;
  out << "environment:\n";
  for (const auto& entry : start.env) {
    const std::string name = entry.substr(0, entry.find('='));
    const bool secret = name == "NVR_API_TOKEN" || name == "MQTT_PASSWORD";
    out << "  " << (secret ? name + "=<" + std::to_string(entry.size() - name.size() - 1) + " bytes>" : entry)
        << "\n";
  }
  out << "credentials directory (CREDENTIALS_DIRECTORY):\n";
  for (const auto& f : fs::directory_iterator(start.credentialsDir)) {
    out << "  " << f.path().filename().string() << ": " << fs::file_size(f.path()) << " bytes\n";
  }
  return out.str();
}

// The soft and hard core file size limits of a running process, as
// /proc/<pid>/limits shows them ("0 0", "unlimited unlimited").
std::string coreLimits(pid_t pid) {
  std::istringstream lines(support::readFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Max core file size")) continue;
    std::istringstream fields(line.substr(std::string_view("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "no core limit in /proc/" + std::to_string(pid) + "/limits";
}

// Starts the sidecar as the unit does, with the camera's files in `etc`
// written by `setUp`, and checks that it delivers a detection with the
// password and the token, writes neither, can leave no core file, and stops
// on SIGTERM.
void runAsTheService(const std::function<void(const std::string& etc, const e2e::Rig& rig)>& setUp,
                     const std::function<void(const ServiceStart&)>& checkStart) {
  e2e::Rig rig(support::MosquittoOptions{.credentials = support::BrokerCredentials{"nvr", kPassword}});
  rig.recorder.route("POST", e2e::kHeartbeatPath, [](const support::RecordedRequest& r) {
    return support::Answer{.status =
                               r.header("Authorization") == std::string("Bearer ") + kToken ? 204 : 401};
  });
  support::TempDir root("ham-e2e-service");
  const std::string etc = (root.path() / "etc").string();
  fs::create_directories(etc);
  fs::create_directories(root.path() / "state/home-assistant-mqtt" / kInstance);  // StateDirectory=
  setUp(etc, rig);

  const ServiceStart start =
      startAsTheUnitDoes(etc, (root.path() / "state").string(), (root.path() / "credentials").string());
  ASSERT_EQ(start.failure, "");
  std::cout << shown(start);
  checkStart(start);

  support::Subscriber live(rig.broker.port(), e2e::kDetectionsTopic,
                           support::BrokerCredentials{"nvr", kPassword});
  rig.addRows(1, 1);
  support::Process p(e2e::sidecarBinary(), e2e::withSettings(start.env, {}));
  const auto delivered = e2e::nextDetections(live, 1, 20s);
  EXPECT_EQ(delivered, std::vector<std::int64_t>{1}) << p.standardError();
  // No core file could hold the secrets: the unit forbids one, and so does
  // the running process itself, soft and hard limit, whatever it was given.
  EXPECT_EQ(start.limitCore, "0");
  EXPECT_EQ(coreLimits(p.pid()), "0 0");
  EXPECT_TRUE(rig.waitForHeartbeats(2)) << p.standardError();
  for (const auto& r : rig.recorder.requests()) {
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken) << r.method << " " << r.path;
  }
  ASSERT_TRUE(e2e::stopsCleanly(p, "the sidecar", 5s));
  EXPECT_EQ(p.standardError().find("SECRET"), std::string::npos) << p.standardError();
}

std::string envFile(const e2e::Rig& rig, const std::string& secrets = "") {
  return "NVR_BASE_URL=" + rig.recorder.baseUrl() + "\nMQTT_ADDR=" + rig.broker.addr() +
         "\nMQTT_USERNAME=nvr\nCAMERA_ID=" + e2e::kCamera +
         "\nCAMERA_NAME=\"Drive way\"\nPOLL_SECONDS=1\nLOOKBACK_SECONDS=3600\nTZ=UTC\n" + secrets;
}

TEST(PackagedService, HealthyRunWithTheSecretsAsCredentials) {
  runAsTheService(
      [](const std::string& etc, const e2e::Rig& rig) {
        std::ofstream(etc + "/driveway.env") << envFile(rig);
        std::ofstream(etc + "/driveway.nvr-api-token") << kToken << "\n";
        std::ofstream(etc + "/driveway.mqtt-password") << kPassword << "\n";
      },
      [](const ServiceStart& start) {
        // Neither secret is in the environment.
        for (const auto& entry : start.env) EXPECT_EQ(entry.find("SECRET"), std::string::npos) << entry;
      });
}

// A camera set up before the credentials: its env file holds both secrets
// and no secret file exists. It starts as it did.
TEST(PackagedService, HealthyRunWithoutCredentials) {
  runAsTheService(
      [](const std::string& etc, const e2e::Rig& rig) {
        std::ofstream(etc + "/driveway.env") << envFile(
            rig, std::string("NVR_API_TOKEN=") + kToken + "\nMQTT_PASSWORD=\"" + kPassword + "\"\n");
      },
      [](const ServiceStart& start) {
        for (const char* id : {"nvr-api-token", "mqtt-password"}) {
          EXPECT_EQ(support::readFile(start.credentialsDir + "/" + id), "\n") << id;
        }
      });
}

}  // namespace
