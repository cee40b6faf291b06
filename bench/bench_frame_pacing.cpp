// The frame-swap hook in a paced frame loop. Two loops of absolute deadlines at a requested 16.667 ms run
// in one process, bare and calling __wrap___imp__VdSwap each frame (a host-services double records the
// intervals the hook reports to the FPS meter); each prints the 95th percentile of
// |interval - requested| / requested ("jitter_p95"), and the hook's loop also the largest difference
// between the intervals the hook reported and the loop's own clock ("reported_off_ms"). The rows after
// them time the hook per call against a direct call of the SDK's export and one steady-clock read
// ("x_clock": (hook - SDK export) / clock read).
// Goals: the hook's jitter at most 0.05 of the interval and within 0.1 ms of the bare loop's; reported
// intervals within 0.05 ms of the loop's own; the hook at most 3x one clock read.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "rt/boundary.h"
#include "rt/host_services.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRequested = std::chrono::nanoseconds(16'666'667);
constexpr double kRequestedMs = 16.666667;
constexpr int kFrames = 240;

class Recorder : public zq6rt::InertServices {
 public:
  void NoteGuestFrame(double ms) override { reported.push_back(ms); }
  std::vector<double> reported;
};
Recorder g_host;

void SleepUntil(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

double P95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(v.size() * 0.95)];
}

// Runs the paced loop; the loop's own intervals (ms) between frame starts.
std::vector<double> PacedLoop(bool through_hook) {
  uint8_t memory[64] = {};
  std::vector<double> own;
  auto deadline = Clock::now();
  Clock::time_point last{};
  for (int i = 0; i < kFrames; ++i) {
    const auto now = Clock::now();
    if (i) own.push_back(std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
    if (through_hook) {
      PPCContext ctx{};
      __wrap___imp__VdSwap(ctx, memory);
    }
    deadline += kRequested;
    SleepUntil(deadline);
  }
  return own;
}

double Jitter(const std::vector<double>& intervals) {
  std::vector<double> off;
  for (double ms : intervals) off.push_back(std::fabs(ms - kRequestedMs) / kRequestedMs);
  return P95(off);
}

double g_bare_jitter = 0;

void BM_PacedLoopBare(benchmark::State& state) {
  for (auto _ : state) g_bare_jitter = Jitter(PacedLoop(false));
  state.counters["jitter_p95"] = g_bare_jitter;
}
BENCHMARK(BM_PacedLoopBare)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PacedLoopThroughHook(benchmark::State& state) {
  zq6rt::SetHostServices(&g_host);
  std::vector<double> own;
  for (auto _ : state) {
    g_host.reported.clear();
    own = PacedLoop(true);
  }
  const double jitter = Jitter(own);
  // The hook reports frame k's interval at frame k + 1's swap: the loop's interval k.
  double off = 0;
  for (size_t i = 0; i < std::min(own.size(), g_host.reported.size()); ++i) {
    off = std::max(off, std::fabs(own[i] - g_host.reported[i]));
  }
  state.counters["jitter_p95"] = jitter;
  state.counters["jitter_minus_bare_ms"] = (jitter - g_bare_jitter) * kRequestedMs;
  state.counters["reported_off_ms"] = off;
  zq6rt::SetHostServices(nullptr);
}
BENCHMARK(BM_PacedLoopThroughHook)->Iterations(1)->Unit(benchmark::kMillisecond);

double g_clock_ns = 0, g_sdk_ns = 0;

double NsPerCall(benchmark::State& state, Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(state.iterations());
}

void BM_ClockRead(benchmark::State& state) {
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(Clock::now());
  g_clock_ns = NsPerCall(state, start);
}
BENCHMARK(BM_ClockRead)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_SdkVdSwap(benchmark::State& state) {
  uint8_t memory[64] = {};
  PPCContext ctx{};
  const auto start = Clock::now();
  for (auto _ : state) __imp__VdSwap(ctx, memory);
  g_sdk_ns = NsPerCall(state, start);
}
BENCHMARK(BM_SdkVdSwap)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_HookVdSwap(benchmark::State& state) {
  uint8_t memory[64] = {};
  PPCContext ctx{};
  const auto start = Clock::now();
  for (auto _ : state) __wrap___imp__VdSwap(ctx, memory);
  const double ns = NsPerCall(state, start);
  if (g_clock_ns > 0) state.counters["x_clock"] = (ns - g_sdk_ns) / g_clock_ns;
}
BENCHMARK(BM_HookVdSwap)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
