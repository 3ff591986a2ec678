// home-assistant-mqtt: publishes one camera's detections from the recorder to
// an MQTT broker in the form Home Assistant's MQTT discovery understands.
// Settings come from the environment; command-line arguments are ignored.
#include <unistd.h>

#include "app/run.h"
#include "base/http.h"
#include "base/logger.h"

int main() {
  // libcurl is set up before any thread starts and torn down after all ended.
  const base::HttpGlobal http;
  // At WARN until the settings say otherwise; a rejected setting is an ERROR.
  base::Logger log(STDERR_FILENO);
  return app::run(log);
}
