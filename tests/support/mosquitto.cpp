#include "support/mosquitto.h"
