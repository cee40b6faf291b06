// The game's pad hooks. For now the capabilities hook only marks the frame for the stall watchdog (a
// game polls its pad once a frame, also while it presents nothing) and hands the call to the SDK; the
// play aids' pad work joins it here.
#include "rt/boundary.h"
#include "rt/stall_watchdog.h"

extern "C" void __wrap___imp__XamInputGetCapabilities(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "XamInputGetCapabilities");
  zq6rt::hooks::detail::Heartbeat();
  __imp__XamInputGetCapabilities(ctx, base);
}
