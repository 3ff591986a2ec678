#include "sidecar/state_file.h"
