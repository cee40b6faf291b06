// How close to their due time the vertical blanks reach the game's interrupt callback: the GPU glue's
// "zq6-vblank" loop (guest tick clock, sleeps of at most 2 ms, yields in the last 0.7 ms) dispatching into
// a callback, against its physical baseline, a thread sleeping to absolute deadlines with
// clock_nanosleep(TIMER_ABSTIME). Both run 240 periods at 240 Hz; the lateness of the k-th blank is its
// time less (first blank + k periods). Reported: median and 99th percentile lateness in microseconds
// ("median_us", "p99_us"). Goal: a fraction of a millisecond.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/hooks_gpu.h"
#include "kernel/thread/thread_records.h"
#include "rt/backend_rex/backend_rex.h"

namespace {

constexpr double kHz = 240.0;
constexpr int kPeriods = 240;
constexpr uint32_t kCallback = 0x82001000;

uint64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

void Report(benchmark::State& state, std::vector<uint64_t> times) {
  if (times.size() < 2) return;
  const double period = 1e9 / kHz;
  std::vector<double> late;
  for (size_t k = 0; k < times.size(); ++k) late.push_back(double(times[k] - times[0]) - double(k) * period);
  std::sort(late.begin(), late.end());
  state.counters["median_us"] = late[late.size() / 2] / 1000.0;
  state.counters["p99_us"] = late[late.size() * 99 / 100] / 1000.0;
}

std::mutex g_mutex;
std::vector<uint64_t>* g_times = nullptr;

void Callback(PPCContext&, uint8_t*) {
  std::lock_guard lock(g_mutex);
  if (g_times && g_times->size() < size_t(kPeriods)) g_times->push_back(NowNs());
}

class NullSink : public zq6gpu::Sink {
 public:
  void OnDraw(const uint32_t*, const zq6gpu::DrawParams&) override {}
};

void BM_VblankGlue(benchmark::State& state) {
  std::vector<uint8_t> guest(0x100000);
  uint8_t* base = guest.data();
  constexpr uint32_t kPcr = 0x10000, kKThread = 0x11000;
  for (auto _ : state) {
    std::vector<uint64_t> times;
    {
      std::lock_guard lock(g_mutex);
      g_times = &times;
    }
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<PPCContext>> contexts;
    std::mutex threads_mutex;
    zq6rt::gpu::GpuServices s = zq6rt::gpu::GpuServices::Host();
    s.physical_view = [base] { return base; };
    s.create_sink = [](const zq6gpu::GuestMemory&) { return std::make_unique<NullSink>(); };
    s.start_thread = [&](uint8_t* b, uint32_t, uint32_t, const char*, std::function<void(PPCContext&, uint8_t*)> body) {
      std::lock_guard lock(threads_mutex);
      const uint32_t pcr = kPcr + 0x2000 * uint32_t(contexts.size() + 1);
      zq6k::thread::Pcr::CurrentThread::Store(b + pcr, pcr + 0x1000);
      auto& ctx = contexts.emplace_back(std::make_unique<PPCContext>());
      ctx->r1.u64 = 0x80000;
      ctx->r13.u64 = pcr;
      threads.emplace_back([c = ctx.get(), b, body = std::move(body)] { body(*c, b); });
      return true;
    };
    s.resolve = [](uint32_t address) -> PPCFunc* { return address == kCallback ? &Callback : nullptr; };
    s.release_renderer = nullptr;
    s.report_period = std::chrono::milliseconds(0);
    s.raise_priority = [] {};  // a benchmark keeps the machine's other work alive
    ::setenv("ZQ6_VBLANK_HZ", "240", 1);
    zq6rt::gpu::GpuGlue glue(std::move(s));
    PPCContext game{};
    game.r1.u64 = 0xC0000;
    game.r13.u64 = kPcr;
    zq6k::thread::Pcr::CurrentThread::Store(base + kPcr, kKThread);
    glue.SetInterruptCallback(game, base, kCallback, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(g_mutex);
        if (times.size() >= size_t(kPeriods)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    glue.Stop();
    for (std::thread& t : threads) t.join();
    {
      std::lock_guard lock(g_mutex);
      g_times = nullptr;
    }
    ::unsetenv("ZQ6_VBLANK_HZ");
    Report(state, times);
  }
}
BENCHMARK(BM_VblankGlue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AbsoluteSleepBaseline(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<uint64_t> times;
    const uint64_t period = uint64_t(1e9 / kHz);
    const uint64_t start = NowNs() + period;
    for (int k = 0; k < kPeriods; ++k) {
      const uint64_t due = start + uint64_t(k) * period;
      timespec t{time_t(due / 1000000000ull), long(due % 1000000000ull)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
      }
      times.push_back(NowNs());
    }
    Report(state, times);
  }
}
BENCHMARK(BM_AbsoluteSleepBaseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
