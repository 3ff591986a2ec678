// The client over MQTT 5 against a scripted broker: the answers and the
// terms that a real broker seldom or never gives.
#include <gtest/gtest.h>

#include "mqtt/client.h"
#include "support/script_broker.h"
