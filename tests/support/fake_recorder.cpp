#include "support/fake_recorder.h"
