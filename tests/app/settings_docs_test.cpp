// The settings are listed in two places beside the code that reads them: the
// manual page's ENVIRONMENT section and the table in docs/settings.md. Both
// must name exactly the variables configFromEnv asks for, so that a setting
// added, renamed or dropped in the code fails here until both lists follow.
//
// SSL_CERT_FILE and SSL_CERT_DIR are read too, but by the HTTP client and
// OpenSSL rather than configFromEnv: they are the system's places for trust
// anchors, which the settings' texts mention, not settings of the sidecar.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "app/config.h"
#include "support/certs.h"
#include "support/temp_dir.h"

namespace app {
namespace {

using Names = std::set<std::string, std::less<>>;

// Every variable configFromEnv asks for. The values pass every check, TLS
// with a client certificate included, so that no failed check ends the
// reading early; a variable without a value here reads as unset and is
// recorded all the same.
Names namesTheCodeReads() {
  support::TempDir dir("settings-docs");
  const std::string d = dir.path().string();
  const support::TestCa ca(d, "ca");
  const auto client = ca.issue("client", {.commonName = "sidecar", .client = true});
  const std::map<std::string, std::string, std::less<>> env = {
      {"NVR_BASE_URL", "https://nvr.lan:8443"},
      {"NVR_API_TOKEN", "token"},
      {"MQTT_ADDR", "broker.lan:8883"},
      {"MQTT_USERNAME", "homeassistant"},
      {"MQTT_PASSWORD", "password"},
      {"MQTT_TLS", "true"},
      {"MQTT_TLS_CA_FILE", ca.certFile()},
      {"MQTT_TLS_CERT_FILE", client.certFile},
      {"MQTT_TLS_KEY_FILE", client.keyFile},
      {"MQTT_TLS_SERVER_NAME", "broker.example.net"},
      {"MQTT_PROTOCOL", "5"},
      {"CAMERA_ID", "driveway"},
      {"CAMERA_NAME", "Driveway"},
      {"SOURCE", "main"},
      {"LABELS", "person,car"},
      {"MINIMUM_CONFIDENCE", "0.5"},
      {"TOPIC_PREFIX", "site/nvr"},
      {"DISCOVERY_PREFIX", "homeassistant"},
      {"HA_STATUS_TOPIC", "homeassistant/status"},
      {"POLL_SECONDS", "5"},
      {"LOOKBACK_SECONDS", "60"},
      {"NVR_PLUGIN_STATE_DIR", d},
      {"LOG_LEVEL", "debug"},
  };
  Names asked;
  const auto cfg = configFromEnv([&](std::string_view name) -> std::optional<std::string> {
    asked.emplace(name);
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_TRUE(cfg) << "the settings must pass every check, or the reads after the failed one are missed: "
                   << cfg.error().message();
  return asked;
}

std::string readSource(const std::string& relative) {
  const std::string path = std::string(HAM_SOURCE_DIR) + "/" + relative;
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool isVariableName(std::string_view word) {
  return !word.empty() && word.front() >= 'A' && word.front() <= 'Z' &&
         std::all_of(word.begin(), word.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The tags of the .TP paragraphs in the ENVIRONMENT section: ".B NAME", or
// ".BR NAME1 \", \" NAME2" for two variables described together.
Names manPageNames(const std::string& page) {
  Names names;
  std::istringstream lines(page);
  std::string line;
  bool inEnvironment = false;
  bool tagNext = false;
  while (std::getline(lines, line)) {
    if (line.starts_with(".SH")) {
      inEnvironment = line == ".SH ENVIRONMENT";
      tagNext = false;
    } else if (inEnvironment && line == ".TP") {
      tagNext = true;
    } else if (tagNext) {
      tagNext = false;
      std::istringstream words(line);
      std::string word;
      words >> word;  // the font macro
      while (words >> word) {
        std::erase_if(word, [](char c) { return c == '"' || c == ','; });
        if (isVariableName(word)) names.insert(word);
      }
    }
  }
  return names;
}

// The first column of the table that follows the line "<!-- settings table",
// one `NAME` per row after the header and its rule.
Names docsTableNames(const std::string& doc) {
  Names names;
  std::istringstream lines(doc);
  std::string line;
  while (std::getline(lines, line) && !line.starts_with("<!-- settings table")) {
  }
  int row = 0;
  while (std::getline(lines, line)) {
    if (line.empty() && row == 0) continue;
    if (!line.starts_with("|")) break;
    if (++row <= 2) continue;
    const auto end = line.find('|', 1);
    std::string cell = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    std::erase_if(cell, [](char c) { return c == '`' || c == ' '; });
    names.insert(cell);
  }
  return names;
}

// The names in `a` that `b` lacks, or "none".
std::string lacking(const Names& a, const Names& b) {
  std::string out;
  for (const auto& name : a) {
    if (!b.contains(name)) out += (out.empty() ? "" : ", ") + name;
  }
  return out.empty() ? "none" : out;
}

TEST(SettingsDocs, ManualPageAndDocsTableNameTheVariablesTheCodeReads) {
  const Names code = namesTheCodeReads();
  const Names man = manPageNames(readSource("debian/home-assistant-mqtt.8"));
  const Names docs = docsTableNames(readSource("docs/settings.md"));
  ASSERT_FALSE(code.empty());

  EXPECT_TRUE(man == code) << "read by the code, missing from the manual page's ENVIRONMENT: "
                           << lacking(code, man)
                           << "\nin the manual page, not read by the code: " << lacking(man, code);
  EXPECT_TRUE(docs == code) << "read by the code, no row in the table of docs/settings.md: "
                            << lacking(code, docs)
                            << "\nrows of that table the code does not read: " << lacking(docs, code);
}

}  // namespace
}  // namespace app
