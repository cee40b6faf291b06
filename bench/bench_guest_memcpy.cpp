// The host guest-memory copy (the replacement of the game's memcpy) against memcpy, from 16 B to
// 16 MiB. Goal: at least 0.9x memcpy's throughput from 4 KiB up.
//
// Translated code writes the copy's operands into the guest context right before the call. Those
// stores alone slow a following memcpy of a few KiB by about a third (store buffer against the
// string move), so the fair baseline, BM_Memcpy, takes its operands from a just-written context too;
// BM_MemcpyBare shows memcpy without any such stores.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>

#include "kernel/mem/arena.h"
#include "rt/boundary.h"

namespace {

constexpr uint32_t kSource = 0x40000000;
constexpr uint32_t kDestination = 0x48000000;
constexpr size_t kLargest = 16 << 20;

uint8_t* GuestBase() {
  static const std::unique_ptr<zq6k::mem::Arena> arena = [] {
    unsetenv("ZQ6_FAST_MEMCPY");
    unsetenv("ZQ6_COPY_TRACE");
    std::string error;
    auto a = zq6k::mem::Arena::Create(&error);
    if (!a) std::abort();
    std::memset(a->base() + kSource, 0x5A, kLargest);
    std::memset(a->base() + kDestination, 0, kLargest);
    return a;
  }();
  return arena->base();
}

void HookCopy(PPCContext& ctx, uint8_t* base) { sub_826A85E8(ctx, base); }

void PlainCopy(PPCContext& ctx, uint8_t* base) {
  std::memcpy(base + ctx.r3.u32, base + ctx.r4.u32, ctx.r5.u32);
}

template <PPCFunc* copy>
void BM_CopyFromContext(benchmark::State& state) {
  uint8_t* base = GuestBase();
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  PPCContext ctx{};
  for (auto _ : state) {
    ctx.r3.u64 = kDestination;
    ctx.r4.u64 = kSource;
    ctx.r5.u64 = n;
    benchmark::DoNotOptimize(ctx);
    copy(ctx, base);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_MemcpyBare(benchmark::State& state) {
  uint8_t* base = GuestBase();
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::memcpy(base + kDestination, base + kSource, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

BENCHMARK(BM_CopyFromContext<HookCopy>)->Name("BM_GuestCopy")->RangeMultiplier(4)->Range(16, kLargest);
BENCHMARK(BM_CopyFromContext<PlainCopy>)->Name("BM_Memcpy")->RangeMultiplier(4)->Range(16, kLargest);
BENCHMARK(BM_MemcpyBare)->RangeMultiplier(4)->Range(16, kLargest);

}  // namespace
