// The frame-swap hook: the game ends each frame with VdSwap.
//
// It marks the frame for the D3D call probe first, so each frame event precedes the swap that ends the
// frame, then for the stall watchdog and the native-thread self-test (with the presenting thread's PCR),
// times the frame (the FPS meter, the slowdown log logs/perf.log and the timeline), runs the start-up
// intro steps (the fast-forward's start and timeout, the title menu found by frame rate), the frame trace,
// and hands the swap, unchanged, to the SDK. None of its diagnostics can change the swap's result.
//
// The game swaps from one thread at a time, so the frame state is plain; the one-shot flags and the
// timeline's counter are atomic.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "diagnostics/d3d_probe.h"
#include "kernel/hooks_kthreads.h"
#include "os/switches.h"
#include "os/written_file.h"
#include "os/zq6os.h"
#include "platform/frame_pacing.h"
#include "platform/intro_skip.h"
#include "rt/boundary.h"
#include "rt/host_services.h"
#include "rt/stall_watchdog.h"

namespace {

struct FrameHook {
  zq6plat::GuestFrameMonitor monitor;
  zq6plat::FrameTrace trace;
  const bool dump_cvars = zq6os::SwitchSet("ZQ6_DUMP_CVARS");
  const bool timeline = zq6os::SwitchSet("ZQ6_TIMELINE");
  const bool frame_trace = zq6os::SwitchSet("ZQ6_FRAME_TRACE");
  zq6os::TraceFile dump{"ZQ6_FRAME_DUMP"};  // with the frame trace; closed when it cannot be opened or written
  std::atomic<bool> cvars_dumped{false};
  std::atomic<uint32_t> swaps{0};

  FrameHook() {
    const char* path = zq6os::SwitchText("ZQ6_FRAME_DUMP");
    if (frame_trace && path) dump.Open(path);
  }
};

// Made at the first swap; lives to the end of the process.
FrameHook& Hook() {
  static FrameHook* const hook = new FrameHook();
  return *hook;
}

void AppendPerfLine(const zq6plat::GuestFrameMonitor::Swap& swap) {
  zq6plat::AppendPerfLine(zq6plat::PerfLine(std::time(nullptr), swap.fps, swap.window_s, swap.worst_ms));
}

void TimeFrame() {
  FrameHook& h = Hook();
  const auto now = zq6plat::FrameClock::now();
  const zq6plat::GuestFrameMonitor::Swap swap = h.monitor.OnSwap(now, zq6rt::hooks::SinceStart());
  if (swap.has_interval) zq6rt::Host().NoteGuestFrame(swap.interval_ms);
  if (swap.slow) AppendPerfLine(swap);

  if (h.dump_cvars && !h.cvars_dumped.exchange(true)) zq6rt::Host().DumpCvars();
  if (h.timeline) {
    const uint32_t n = h.swaps.fetch_add(1) + 1;
    if (n == 1 || n == 60 || n == 600) std::fprintf(stderr, "T+%.1fs VdSwap #%u\n", zq6rt::hooks::SinceStart(), n);
  }

  zq6rt::hooks::detail::IntroSwapStart();
  zq6rt::hooks::detail::IntroSwapTimeout();
  zq6rt::hooks::detail::IntroSwapMenuSpeed(now);

  if (!h.frame_trace) return;
  const zq6plat::FrameTrace::Swap traced = h.trace.OnSwap(now);
  if (!traced.has_interval) return;
  if (h.timeline && traced.interval_ms > 60.0) {
    std::fprintf(stderr, "T+%.2fs HITCH guest frame interval %.0f ms\n", zq6rt::hooks::SinceStart(),
                 traced.interval_ms);
  }
  if (h.dump.is_open()) {
    h.dump.Printf("%.4f %.2f\n", zq6rt::hooks::SinceStart(), traced.interval_ms);
    h.dump.Flush();  // a window closed ends the process at once
  }
  if (!traced.stats.empty()) std::fputs(traced.stats.c_str(), stderr);
}

}  // namespace

extern "C" void __wrap___imp__VdSwap(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "VdSwap");
  if (zq6gfx::d3d::detail::g_probe_on) {
    const zq6gfx::d3d::ProbeArgs words = {ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, ctx.r7.u32, ctx.r8.u32};
    zq6gfx::d3d::ProbeFrameMark(words, base);
  }
  zq6rt::hooks::detail::Heartbeat();
  zq6rt::hooks::detail::NativeThreadsOnFrame(ctx.r13.u32, base);
  TimeFrame();
  __imp__VdSwap(ctx, base);
}
