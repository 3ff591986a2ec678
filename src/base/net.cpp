#include "base/net.h"
