// The launcher's installer-output reader: bytes and lines per second through the line splitter and
// Task::Line, from a pipe that a child fills with 80-byte lines as fast as it can, against a bare loop
// reading the same kind of pipe in the same run. Goal: at least half the bare loop's bytes per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "launcher/task.h"
#include "os/process.h"

namespace {

constexpr size_t kReadSize = 4096;  // the task reader's buffer

// A child writing 80-byte lines ("yes" repeats its argument and a line feed) for as long as it is read.
std::unique_ptr<zq6os::Process> StartFeeder(benchmark::State& state) {
  auto feeder = std::make_unique<zq6os::Process>();
  zq6os::SpawnOptions options;
  options.argv = {"yes", "[42%] Compiling " + std::string(63, 'x')};
  if (!feeder->Start(options)) state.SkipWithError("cannot start yes");
  return feeder;
}

void StopFeeder(zq6os::Process& feeder) {
  feeder.Terminate();
  char buffer[kReadSize];
  while (feeder.ReadOutput(buffer, sizeof buffer, 100) >= 0) {
  }
  int code = 0;
  while (!feeder.Poll(&code)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_BarePipeRead(benchmark::State& state) {
  auto feeder = StartFeeder(state);
  char buffer[kReadSize];
  int64_t bytes = 0;
  for (auto _ : state) {
    const int32_t n = feeder->ReadOutput(buffer, sizeof buffer, 200);
    if (n < 0) {
      state.SkipWithError("the feeder's output ended");
      break;
    }
    bytes += n;
    benchmark::DoNotOptimize(buffer[0]);
  }
  state.SetBytesProcessed(bytes);
  StopFeeder(*feeder);
}
BENCHMARK(BM_BarePipeRead)->MinTime(1.0)->UseRealTime();

void BM_TaskReader(benchmark::State& state) {
  // A task whose own child cannot start: a reader-less task that takes the lines directly.
  setenv("ZQ6_INSTALLER_CMD", "/nonexistent/zq6-bench", 1);
  auto task = std::make_unique<Task>(Task::Kind::Build, std::vector<std::string>{});
  auto feeder = StartFeeder(state);
  LineSplitter splitter;
  char buffer[kReadSize];
  int64_t bytes = 0;
  int64_t lines = 0;
  auto deliver = [&](const std::string& line) {
    task->Line(line);
    ++lines;
  };
  for (auto _ : state) {
    const int32_t n = feeder->ReadOutput(buffer, sizeof buffer, 200);
    if (n < 0) {
      state.SkipWithError("the feeder's output ended");
      break;
    }
    splitter.Feed(std::string_view(buffer, size_t(n)), deliver);
    bytes += n;
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(lines);
  state.counters["lines/s"] = benchmark::Counter(double(lines), benchmark::Counter::kIsRate);
  StopFeeder(*feeder);
}
BENCHMARK(BM_TaskReader)->MinTime(1.0)->UseRealTime();

}  // namespace
