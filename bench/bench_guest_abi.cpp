// Cost of the guest-ABI callbacks on the game's hot paths, with tracing off: an MMIO access answered by
// the native handler (one flag test and one call of the handler), the indirect-call resolver, the
// spin hint's pause path, and the spin-pause hook over the game's function.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <rex/ppc_image.h>
#include <rex/runtime/function_table.h>

#include "rt/backend_rex/backend_rex.h"
#include "rt/boundary.h"
#include "rt/hooks_misc.h"

namespace {

// The spin hint's settings are read once: make it pause and never sleep or yield.
const bool kSpinSettings = [] {
  setenv("ZQ6_SPIN_SLEEP_US", "0", 1);
  setenv("ZQ6_SPIN_YIELD", "0", 1);
  return true;
}();

uint32_t g_register;
bool RegisterLoad(void*, uint32_t, uint32_t* value) {
  *value = g_register;
  return true;
}
bool RegisterStore(void*, uint32_t, uint32_t value) {
  g_register = value;
  return true;
}

void BM_MmioLoadNative(benchmark::State& state) {
  zq6abi::SetNativeMmio({RegisterLoad, RegisterStore, nullptr});
  uint32_t value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zq6_mmio_load(0x7FC80010, &value));
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_MmioLoadNative);

void BM_MmioStoreNative(benchmark::State& state) {
  zq6abi::SetNativeMmio({RegisterLoad, RegisterStore, nullptr});
  uint32_t value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(zq6_mmio_store(0x7FC80010, ++value));
}
BENCHMARK(BM_MmioStoreNative);

void Guest(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 1; }

void BM_ResolveIndirect(benchmark::State& state) {
  static rex::PPCFuncMapping functions[1024];
  for (uint32_t i = 0; i < 1024; ++i) functions[i] = {0x82000000 + 4 * i, Guest};
  rex::PPCImageInfo image{};
  image.functions = functions;
  image.function_count = 1024;
  rex::runtime::SetFunctionTable(&image);
  uint32_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(zq6_resolve_indirect(0x82000000 + 4 * (i++ & 1023)));
  rex::runtime::SetFunctionTable(nullptr);
}
BENCHMARK(BM_ResolveIndirect);

void BM_SpinHint(benchmark::State& state) {
  benchmark::DoNotOptimize(kSpinSettings);
  for (auto _ : state) zq6_spin_hint();
}
BENCHMARK(BM_SpinHint);

void BM_SpinPauseHook(benchmark::State& state) {
  zq6h_originals[zq6lists::kOvr_sub_823C6B50] = Guest;
  PPCContext ctx{};
  uint8_t base[8] = {};
  for (auto _ : state) {
    ctx.r3.u64 = 0;
    sub_823C6B50(ctx, base);  // the game's answer is 1: sixteen pauses follow
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
  zq6h_originals[zq6lists::kOvr_sub_823C6B50] = nullptr;
}
BENCHMARK(BM_SpinPauseHook);

}  // namespace
