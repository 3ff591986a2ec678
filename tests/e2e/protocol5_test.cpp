// The sidecar speaking MQTT 5 to a real mosquitto: the whole flow, and what
// the broker refuses.
#include <gtest/gtest.h>
