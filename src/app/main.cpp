// home-assistant-mqtt: publishes one camera's detections from the recorder to
// an MQTT broker in the form Home Assistant's MQTT discovery understands.
// Settings come from the environment; command-line arguments are ignored.
#include <sys/resource.h>
#include <unistd.h>

#include "app/run.h"
#include "base/http.h"
#include "base/logger.h"

int main() {
  // The process holds the recorder's token and the MQTT password: a crash
  // must not leave them in a core file, wherever the system would put it
  // (the kernel's own file, systemd-coredump or apport, which all keep the
  // limit). The hard limit too, so that nothing later in the process raises
  // it again. Set before any setting is read; lowering a limit is never
  // refused.
  const rlimit noCore{.rlim_cur = 0, .rlim_max = 0};
  (void)::setrlimit(RLIMIT_CORE, &noCore);
  // libcurl is set up before any thread starts and torn down after all ended.
  const base::HttpGlobal http;
  // At WARN until the settings say otherwise; a rejected setting is an ERROR.
  base::Logger log(STDERR_FILENO);
  return app::run(log);
}
