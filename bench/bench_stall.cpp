// The frame heartbeat with the stall watchdog on, against its physical floor: one monotonic clock read.
// Goal: at most 1.5x the clock read (a heartbeat is one clock read and one atomic store). The watchdog's
// switch is decided once per process, so ZQ6_STALL_TRACE is set before the first heartbeat; a keeper
// thread makes that first heartbeat and beats every 5 ms for the whole run, so the watchdog never sees
// a stall (and never signals the measured thread). Each row reports its nanoseconds per call and, after
// the floor has run, its ratio to the floor ("x_floor").
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "rt/stall_watchdog.h"

namespace {

double g_floor_ns = 0;

void StartWatchdog() {
  static const bool started = [] {
    setenv("ZQ6_STALL_TRACE", "1", 1);
    std::thread([] {
      for (;;) {
        zq6rt::hooks::detail::Heartbeat();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
  }();
  (void)started;
}

void Report(benchmark::State& state, double seconds, bool is_floor) {
  const double ns = seconds * 1e9 / double(state.iterations());
  state.counters["ns_per_call"] = ns;
  if (is_floor) g_floor_ns = ns;
  if (g_floor_ns > 0) state.counters["x_floor"] = ns / g_floor_ns;
}

void BM_ClockRead(benchmark::State& state) {
  StartWatchdog();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
  Report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), true);
}
BENCHMARK(BM_ClockRead)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_HeartbeatWatchdogOn(benchmark::State& state) {
  StartWatchdog();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) zq6rt::hooks::detail::Heartbeat();
  Report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), false);
}
BENCHMARK(BM_HeartbeatWatchdogOn)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
