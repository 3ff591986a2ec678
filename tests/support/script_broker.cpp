#include "support/script_broker.h"
