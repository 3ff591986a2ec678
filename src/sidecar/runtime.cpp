#include "sidecar/runtime.h"
