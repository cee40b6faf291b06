// The FPS meter's costs. Zq6FpsNoteFrame runs on the game's thread once per frame: timed per call
// beside one steady-clock read (goal: at most 0.5x the clock read). Zq6FpsRead runs on the UI thread per
// drawn frame of the FPS window: timed with a full ring beside a bare sort of 600 floats (goal: at most
// 2x the sort).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "overlay/fps_meter.h"

namespace {

void BM_ClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_ClockRead);

void BM_FpsNoteFrame(benchmark::State& state) {
  Zq6FpsReset();
  double ms = 16.6;
  for (auto _ : state) {
    Zq6FpsNoteFrame(ms);
    ms += 0.0001;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FpsNoteFrame);

std::vector<float> Intervals() {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> ms(12, 40);
  std::vector<float> intervals(kZq6FpsIntervals);
  for (float& v : intervals) v = ms(random);
  return intervals;
}

void BM_SortBare600(benchmark::State& state) {
  const std::vector<float> source = Intervals();
  for (auto _ : state) {
    std::vector<float> copy = source;
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_SortBare600);

void BM_FpsRead(benchmark::State& state) {
  Zq6FpsReset();
  for (float v : Intervals()) Zq6FpsNoteFrame(v);
  for (auto _ : state) {
    Zq6FpsView view{};
    Zq6FpsRead(view);
    benchmark::DoNotOptimize(view.low1_fps);
  }
}
BENCHMARK(BM_FpsRead);

}  // namespace
