// A native guest thread's whole life as the game drives it: ExCreateThread of a trivial entry with a
// 64 KiB guest stack, a wait on its handle and NtClose, all through the hooks, against its physical
// baseline, pthread_create of a thread with the same 16 MiB host stack and pthread_join. The two are
// interleaved, one of each per round, and the medians of the rounds are reported ("native_us",
// "pthread_us") with their ratio ("x_pthread"). Goal: at most 2x (a native thread also gets a guest
// stack with guard pages and its PCR, KTHREAD and TLS blocks).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>

#include <rex/ppc_image.h>
#include <rex/runtime/function_table.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kernel/hooks_threads.h"
#include "kernel/mem/memory.h"
#include "kernel/thread/thread_block.h"
#include "os/guest_bytes.h"
#include "rt/boundary.h"

namespace {

constexpr uint32_t kEntry = 0x82100000;
constexpr size_t kHostStack = 0x1000000;

void TrivialEntry(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 1; }

const rex::PPCFuncMapping kFunctions[] = {{kEntry, &TrivialEntry}};
const rex::PPCImageInfo kImage = {0x82000000, 0x800000, 0x82100000, 0x600000, kEntry, kFunctions, 1, nullptr, false};

struct Guest {
  zq6k::mem::Memory* memory = nullptr;
  zq6k::thread::Block creator;
  uint32_t words = 0;
};

const Guest& G() {
  static const Guest* const guest = [] {
    for (const char* selector : {"ZQ6_THREADS", "ZQ6_OBJECTS"}) unsetenv(selector);
    auto* g = new Guest;
    std::string error;
    g->memory = zq6k::mem::Memory::Create(&error).release();
    if (!g->memory) {
      std::fprintf(stderr, "bench_threads: %s\n", error.c_str());
      std::abort();
    }
    zq6k::mem::SetGlobalMemory(g->memory);
    uint32_t process = 0;
    g->memory->heap_4k().AllocRange(0x20000000, 0x2FFFFFFF, 4096, 4096, false, &process);
    g->memory->heap_4k().Commit(process, 4096, 3);
    zq6k::thread::Params p;
    p.stack_size = 0x10000;
    p.tls_slot_count = 64;
    p.process_record = process;
    if (!zq6k::thread::Create(*g->memory, p, &g->creator, &error)) std::abort();
    g->words = g->creator.stack.high - 0x1000;
    rex::runtime::SetFunctionTable(&kImage);
    if (!zq6rt::hooks::detail::NativeThreadsActive()) std::abort();
    return g;
  }();
  return *guest;
}

// One native thread's life through the hooks.
void NativeCycle(const Guest& g) {
  uint8_t* base = g.memory->base();
  PPCContext ctx{};
  ctx.r13.u64 = g.creator.pcr;
  ctx.r1.u64 = g.creator.stack.high - 0x100;
  ctx.r3.u64 = g.words;
  ctx.r4.u64 = 0x10000;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = 0;
  ctx.r7.u64 = kEntry;
  ctx.r8.u64 = 0;
  ctx.r9.u64 = 0;
  __wrap___imp__ExCreateThread(ctx, base);
  const uint32_t handle = zq6k::mem::LoadBE<uint32_t>(base + g.words);
  ctx.r3.u64 = handle;
  ctx.r4.u64 = 0;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = 0;
  __wrap___imp__NtWaitForSingleObjectEx(ctx, base);
  ctx.r3.u64 = handle;
  __wrap___imp__NtClose(ctx, base);
}

void* HostThread(void*) { return nullptr; }

void PthreadCycle() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kHostStack);
  pthread_t thread;
  pthread_create(&thread, &attr, &HostThread, nullptr);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

double Median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ThreadLifeNativeVsPthread(benchmark::State& state) {
  const Guest& g = G();
  using Clock = std::chrono::steady_clock;
  std::vector<double> native, host;
  for (auto _ : state) {
    auto t0 = Clock::now();
    NativeCycle(g);
    auto t1 = Clock::now();
    PthreadCycle();
    auto t2 = Clock::now();
    native.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    host.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double n = Median(native), h = Median(host);
  state.counters["native_us"] = n;
  state.counters["pthread_us"] = h;
  state.counters["x_pthread"] = h > 0 ? n / h : 0;
}
BENCHMARK(BM_ThreadLifeNativeVsPthread)->Iterations(2000)->UseRealTime();

}  // namespace
