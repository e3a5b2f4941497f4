// The profiling listener: diagnostic pages under /debug/pprof/ on a port of their own, outside
// the router (no request log, no certificate checks). Started by Initialize when enabled.
#pragma once

#include "vkcore/config.h"

namespace vkcore {

// Runs the profiling listener; returns when it stops (never, unless serving fails).
void Profile(Profiling settings);

}  // namespace vkcore
