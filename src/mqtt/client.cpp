#include "mqtt/client.h"
