#include "sidecar/feed_binding.h"
