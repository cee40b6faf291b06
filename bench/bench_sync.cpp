// An uncontended critical-section enter and leave, the game's commonest lock: through the two hooks (as
// the game calls them, with r13 a real PCR made by zq6k::thread::Create), as the bare primitives, and
// the floor they stand on, two host atomic read-modify-write operations on one word (the take and the
// release). Goal: the hook pair below 20 ns. Each row reports its nanoseconds per pair and, after the
// floor has run, its ratio to the floor ("x_floor").
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "kernel/mem/memory.h"
#include "kernel/sync/sync.h"
#include "kernel/thread/thread_block.h"
#include "rt/boundary.h"

namespace {

struct Guest {
  std::unique_ptr<zq6k::mem::Memory> memory;
  zq6k::thread::Block block;
  uint32_t section = 0;
};

const Guest& G() {
  static const Guest* const guest = [] {
    unsetenv("ZQ6_SYNC");  // the hooks answer natively
    auto* g = new Guest;
    std::string error;
    g->memory = zq6k::mem::Memory::Create(&error);
    zq6k::thread::Params params;
    params.stack_size = 0x10000;
    params.tls_slot_count = 64;
    if (!g->memory || !zq6k::thread::Create(*g->memory, params, &g->block, &error)) {
      std::fprintf(stderr, "bench_sync: %s\n", error.c_str());
      std::abort();
    }
    g->section = g->block.stack.low + 0x100;  // a section on the thread's own stack
    zq6k::sync::CritInit(g->memory->base(), g->section, 0);
    return g;
  }();
  return *guest;
}

double g_floor_ns = 0;

// Runs pair() for every iteration and reports ns per pair and the ratio to the floor.
template <typename Pair>
void MeasurePairs(benchmark::State& state, Pair pair, bool is_floor = false) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) pair();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    double(state.iterations());
  state.counters["ns_per_pair"] = ns;
  if (is_floor) g_floor_ns = ns;
  if (g_floor_ns > 0) state.counters["x_floor"] = ns / g_floor_ns;
}

void BM_FloorTwoAtomicOps(benchmark::State& state) {
  alignas(64) static std::atomic<int32_t> word{-1};
  MeasurePairs(
      state,
      [] {
        int32_t free = -1;
        word.compare_exchange_strong(free, 0, std::memory_order_acquire, std::memory_order_relaxed);
        word.fetch_sub(1, std::memory_order_release);
        benchmark::ClobberMemory();
      },
      true);
}
BENCHMARK(BM_FloorTwoAtomicOps);

void BM_CritEnterLeavePrimitives(benchmark::State& state) {
  const Guest& g = G();
  uint8_t* base = g.memory->base();
  const uint32_t pcr = g.block.pcr, cs = g.section;
  MeasurePairs(state, [=] {
    zq6k::sync::CritEnter(base, pcr, cs);
    zq6k::sync::CritLeave(base, pcr, cs);
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_CritEnterLeavePrimitives);

void BM_CritEnterLeaveHooks(benchmark::State& state) {
  const Guest& g = G();
  uint8_t* base = g.memory->base();
  PPCContext ctx{};
  ctx.r13.u64 = g.block.pcr;
  const uint32_t cs = g.section;
  MeasurePairs(state, [&] {
    ctx.r3.u64 = cs;
    __wrap___imp__RtlEnterCriticalSection(ctx, base);
    ctx.r3.u64 = cs;
    __wrap___imp__RtlLeaveCriticalSection(ctx, base);
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_CritEnterLeaveHooks);

}  // namespace
