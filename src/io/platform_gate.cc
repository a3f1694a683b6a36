// The platform gate (platform.h), apart from either side of the platform
// layer, which each ask it.
#include "io/platform.h"

namespace gaspall {

namespace {

// Each thread's own: a test's gate never reaches another thread's run.
thread_local PlatformGate t_platform_gate = nullptr;

}  // namespace

void SetPlatformGate(PlatformGate gate) { t_platform_gate = gate; }

bool PlatformCallAllowed(const char* call) {
  return t_platform_gate == nullptr || t_platform_gate(call);
}

}  // namespace gaspall
