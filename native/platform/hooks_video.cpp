// The frame-swap hook: the game ends each frame with VdSwap.
//
// It marks the frame for the D3D call probe first, so each frame event precedes the swap that ends the
// frame, then for the stall watchdog and the native-thread self-test (with the presenting thread's PCR),
// and hands the swap to the SDK. The play aids' frame work joins it here.
#include "diagnostics/d3d_probe.h"
#include "kernel/hooks_kthreads.h"
#include "rt/boundary.h"
#include "rt/stall_watchdog.h"

extern "C" void __wrap___imp__VdSwap(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "VdSwap");
  if (zq6gfx::d3d::detail::g_probe_on) {
    const zq6gfx::d3d::ProbeArgs words = {ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, ctx.r7.u32, ctx.r8.u32};
    zq6gfx::d3d::ProbeFrameMark(words, base);
  }
  zq6rt::hooks::detail::Heartbeat();
  zq6rt::hooks::detail::NativeThreadsOnFrame(ctx.r13.u32, base);
  __imp__VdSwap(ctx, base);
}
