// An event ping-pong between two guest threads, the commonest hand-off of a game's worker threads: each
// of two host threads runs as a guest thread (its own PCR and KTHREAD from zq6k::thread::Create) and
// calls the NtSetEvent and NtWaitForSingleObjectEx hooks on two synchronisation events, made with the
// NtCreateEvent hook. Beside it, in the same run, the physical floor: a raw futex ping-pong of two
// threads. Wake-ups on a shared machine are noisy, so the two alternate in repetitions, each pair of
// threads pinned the same way (to the first two processors the process may use), and the medians of
// the repetitions are compared. Goal: at most 1.2x the futex round trip. Counters: "futex_ns" and
// "hooks_ns" per round trip (medians) and "x_futex".
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/hooks_objects.h"
#include "kernel/mem/memory.h"
#include "kernel/thread/thread_block.h"
#include "os/guest_bytes.h"
#include "rt/boundary.h"

namespace {

constexpr int kRoundTrips = 20000;
constexpr int kRepetitions = 9;

struct Guest {
  std::unique_ptr<zq6k::mem::Memory> memory;
  zq6k::thread::Block threads[2];
  uint32_t words = 0;  // guest words for the handles
};

Guest& G() {
  static Guest* const guest = [] {
    unsetenv("ZQ6_OBJECTS");  // the hooks answer natively
    auto* g = new Guest;
    std::string error;
    g->memory = zq6k::mem::Memory::Create(&error);
    zq6k::thread::Params params;
    params.stack_size = 0x10000;
    params.tls_slot_count = 64;
    if (!g->memory || !zq6k::thread::Create(*g->memory, params, &g->threads[0], &error) ||
        !zq6k::thread::Create(*g->memory, params, &g->threads[1], &error)) {
      std::fprintf(stderr, "bench_objects: %s\n", error.c_str());
      std::abort();
    }
    zq6k::mem::SetGlobalMemory(g->memory.get());
    g->words = g->threads[0].stack.low + 0x100;
    return g;
  }();
  return *guest;
}

// The first two processors of the affinity mask (the same one twice on a single-processor machine).
void PinTo(int which) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  int found = -1, first = -1;
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (first < 0) first = cpu;
    if (n++ == which) {
      found = cpu;
      break;
    }
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(found >= 0 ? found : first, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// Runs the two sides on pinned threads; nanoseconds per round trip.
double TimePair(const std::function<void()>& first, const std::function<void()>& second) {
  std::atomic<int> ready{0};
  std::chrono::steady_clock::time_point start, end;
  std::thread b([&] {
    PinTo(1);
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    second();
  });
  PinTo(0);
  ready.fetch_add(1);
  while (ready.load() < 2) {
  }
  start = std::chrono::steady_clock::now();
  first();
  end = std::chrono::steady_clock::now();
  b.join();
  return std::chrono::duration<double, std::nano>(end - start).count() / kRoundTrips;
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}
// A one-shot flag: set and wake, or wait until set and clear it.
void Signal(std::atomic<uint32_t>& word) {
  word.store(1, std::memory_order_release);
  Futex(&word, FUTEX_WAKE, 1);
}
void Take(std::atomic<uint32_t>& word) {
  while (word.exchange(0, std::memory_order_acquire) == 0) Futex(&word, FUTEX_WAIT, 0);
}

double FutexRoundTrips() {
  alignas(64) static std::atomic<uint32_t> ping{0};
  alignas(64) static std::atomic<uint32_t> pong{0};
  return TimePair(
      [] {
        for (int i = 0; i < kRoundTrips; ++i) {
          Signal(ping);
          Take(pong);
        }
      },
      [] {
        for (int i = 0; i < kRoundTrips; ++i) {
          Take(ping);
          Signal(pong);
        }
      });
}

void CallHook(PPCFunc* hook, PPCContext& ctx, uint8_t* base, uint32_t r3, uint32_t r4 = 0, uint32_t r5 = 0,
              uint32_t r6 = 0) {
  ctx.r3.u64 = r3;
  ctx.r4.u64 = r4;
  ctx.r5.u64 = r5;
  ctx.r6.u64 = r6;
  hook(ctx, base);
}

double HookRoundTrips(uint32_t ping, uint32_t pong) {
  Guest& g = G();
  uint8_t* base = g.memory->base();
  auto side = [&](int n, uint32_t send, uint32_t receive, bool sends_first) {
    return [&g, base, n, send, receive, sends_first] {
      PPCContext ctx{};
      ctx.r13.u64 = g.threads[n].pcr;
      for (int i = 0; i < kRoundTrips; ++i) {
        if (sends_first) CallHook(__wrap___imp__NtSetEvent, ctx, base, send);
        CallHook(__wrap___imp__NtWaitForSingleObjectEx, ctx, base, receive, 1, 0, 0);
        if (!sends_first) CallHook(__wrap___imp__NtSetEvent, ctx, base, send);
      }
    };
  };
  return TimePair(side(0, ping, pong, true), side(1, pong, ping, false));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_EventPingPongAgainstFutex(benchmark::State& state) {
  Guest& g = G();
  uint8_t* base = g.memory->base();
  PPCContext ctx{};
  ctx.r13.u64 = g.threads[0].pcr;
  uint32_t handles[2];
  for (int i = 0; i < 2; ++i) {
    CallHook(__wrap___imp__NtCreateEvent, ctx, base, g.words + 4 * i, 0, 1, 0);
    handles[i] = zq6k::mem::LoadBE<uint32_t>(base + g.words + 4 * i);
    if (ctx.r3.u32 != 0 || !zq6rt::hooks::detail::NativeEventHandle(handles[i])) {
      state.SkipWithError("the event hooks do not answer natively");
      return;
    }
  }
  std::vector<double> futex, hooks;
  for (auto _ : state) {
    for (int r = 0; r < kRepetitions; ++r) {
      futex.push_back(FutexRoundTrips());
      hooks.push_back(HookRoundTrips(handles[0], handles[1]));
    }
  }
  const double f = Median(futex), h = Median(hooks);
  state.counters["futex_ns"] = f;
  state.counters["hooks_ns"] = h;
  state.counters["x_futex"] = h / f;
}
BENCHMARK(BM_EventPingPongAgainstFutex)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
