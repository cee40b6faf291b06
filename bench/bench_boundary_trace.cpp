// Cost of a kernel call's trace scope while tracing is off: one read of the tracing flag on top of the
// untraced call (target: under 2 ns). Run without ZQ6_BOUNDARY_TRACE.
#include <benchmark/benchmark.h>
#include <rex/ppc.h>

#include <cstdint>

#include "rt/boundary_trace.h"

namespace {

[[gnu::noinline]] void Export(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = ctx.r4.u64 + base[0];
  benchmark::ClobberMemory();
}

[[gnu::noinline]] void Untraced(PPCContext& ctx, uint8_t* base) { Export(ctx, base); }

[[gnu::noinline]] void Traced(PPCContext& ctx, uint8_t* base) {
  zq6rt::trace::Scope<PPCContext> scope(ctx, 1, zq6rt::trace::kKindPassThrough);
  Export(ctx, base);
}

template <PPCFunc* Call>
void BM_Call(benchmark::State& state) {
  if (zq6rt::trace::detail::g_enabled) state.SkipWithError("run without ZQ6_BOUNDARY_TRACE");
  PPCContext ctx{};
  uint8_t guest[16] = {};
  PPCFunc* volatile call = Call;  // called through a pointer, as the game calls its import table
  for (auto _ : state) {
    call(ctx, guest);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}

BENCHMARK(BM_Call<Untraced>)->Name("untraced_call");
BENCHMARK(BM_Call<Traced>)->Name("traced_call_tracing_off");

}  // namespace
