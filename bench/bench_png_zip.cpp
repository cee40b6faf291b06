// Cost of a screenshot written as PNG and of the CRC-32 behind both writers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "os/crc32.h"
#include "overlay/png_writer.h"

static void BM_Crc32(benchmark::State& state) {
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(Zq6Crc32(data.data(), data.size(), 0));
  // Throughput counts input bytes, so at the 1 MiB argument each iteration adds 1,048,576 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(4096)->Arg(1 << 20);

static void BM_WritePngScreen(benchmark::State& state) {
  // A 2560 x 1440 screen at 3 bytes per pixel is 11,059,200 bytes of RGB input.
  const uint32_t width = 2560, height = 1440;
  std::vector<uint8_t> rgb(3ull * width * height);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
  // The process id keeps concurrent runs from writing the same file; every iteration overwrites
  // it, and it is removed once after timing.
  const std::string path = "/tmp/zq6_bench_" + std::to_string(getpid()) + ".png";
  for (auto _ : state) benchmark::DoNotOptimize(Zq6WritePngRgb(path, width, height, rgb.data()));
  std::remove(path.c_str());
  // The rate is of raw pixel bytes, not of the PNG's size.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rgb.size()));
}
BENCHMARK(BM_WritePngScreen)->Unit(benchmark::kMillisecond);
