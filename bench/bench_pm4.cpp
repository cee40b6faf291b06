// The command processor executing a ring of frame-like packets through its batch code, against a plain
// loop that only reads (byte-swaps and sums) the same dwords. Goal: at least 100 M dwords/s on one core;
// BM_ExecuteRing reports its rate over the plain read's as `vs_plain_read`.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gpu/command_processor.h"
#include "gpu/pm4_writer.h"

namespace {

namespace pm4 = zq6gpu::pm4;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRing = 0x00100000;
constexpr uint32_t kRingLog2 = 17;  // 1 MiB
constexpr uint32_t kRingBytes = 8u << kRingLog2;
constexpr uint32_t kConstants = 0x00400000;

uint8_t* Physical() {
  static uint8_t* view = [] {
    void* p = mmap(nullptr, zq6k::mem::kPhysicalMemorySize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) std::abort();
    return static_cast<uint8_t*>(p);
  }();
  return view;
}

// A frame as a game's D3D library writes it: per draw, render state (type-0 runs), shader constants,
// fetch constants, two shader loads now and then, an indexed draw; per frame a fence and a swap.
uint32_t WriteFrames() {
  static const uint32_t dwords = [] {
    pm4::Writer w(Physical() + kRing, kRingBytes);
    uint32_t constants[64];
    for (uint32_t i = 0; i < 64; ++i) constants[i] = 0x3F800000 + i;
    const uint64_t budget = kRingBytes / 4 - 4096;
    for (uint32_t frame = 0; w.written() < budget; ++frame) {
      for (uint32_t draw = 0; draw < 200 && w.written() < budget; ++draw) {
        w.Registers(0x2000, {draw, 1, 2, 3, 4, 5});
        w.Registers(0x2100, {0x00010001, draw});
        w.SetConstant(0, (draw * 8) & 0xFF, constants, 32);
        w.SetConstant(1, 0, constants, 6);
        if (draw % 8 == 0) w.ImLoad(0, 0x00500000, 128).ImLoad(1, 0x00510000, 96);
        w.DrawIndexed(0, 4, 300, 0x00600000, false);
        if (draw % 50 == 0) w.EventWrite(0x16);
      }
      w.EventWriteShd(0x80000000u, 0x00700000 | 2, 0).Swap(0x00800000, 1280, 720).Nop(2);
    }
    return static_cast<uint32_t>(w.written());
  }();
  return dwords;
}

class CountingSink : public zq6gpu::Sink {
 public:
  void OnDraw(const uint32_t*, const zq6gpu::DrawParams& params) override { draws += params.index_count; }
  void OnShaderLoad(uint32_t, uint32_t, uint32_t dwords) override { loads += dwords; }
  void OnSwap(const uint32_t*, uint32_t, uint32_t, uint32_t) override { ++swaps; }
  uint64_t draws = 0, loads = 0, swaps = 0;
};

uint64_t PlainRead(const uint8_t* data, uint32_t dwords) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < dwords; ++i) {
    uint32_t v;
    std::memcpy(&v, data + 4 * size_t{i}, 4);
    sum += __builtin_bswap32(v);
  }
  return sum;
}

// Dwords per second of the plain read, timed here so that the ratio compares one run's numbers.
double PlainReadRate() {
  static const double rate = [] {
    const uint32_t dwords = WriteFrames();
    uint64_t total = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
      benchmark::DoNotOptimize(PlainRead(Physical() + kRing, dwords));
      total += dwords;
      now = Clock::now();
    } while (now - start < std::chrono::milliseconds(200));
    return static_cast<double>(total) / std::chrono::duration<double>(now - start).count();
  }();
  return rate;
}

void BM_ReadRing(benchmark::State& state) {
  const uint32_t dwords = WriteFrames();
  for (auto _ : state) benchmark::DoNotOptimize(PlainRead(Physical() + kRing, dwords));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * dwords);
}
BENCHMARK(BM_ReadRing);

void BM_ExecuteRing(benchmark::State& state) {
  const uint32_t dwords = WriteFrames();
  CountingSink sink;
  zq6gpu::CommandProcessor processor(zq6gpu::GuestMemory{nullptr, Physical()}, &sink, zq6gpu::Callbacks{});
  uint64_t executed = 0;
  std::chrono::duration<double> elapsed{0};
  for (auto _ : state) {
    processor.InitializeRingBuffer(kRing, kRingLog2);  // read pointer back to 0
    processor.UpdateWritePointer(dwords);
    const auto start = Clock::now();
    executed += processor.ExecuteBatch();
    elapsed += Clock::now() - start;
  }
  if (processor.stats().bad_packets.load() != 0 || executed != uint64_t{dwords} * state.iterations()) {
    state.SkipWithError("the ring did not execute cleanly");
    return;
  }
  state.SetItemsProcessed(static_cast<int64_t>(executed));
  state.counters["draws"] = benchmark::Counter(static_cast<double>(processor.stats().draws.load()) / state.iterations());
  state.counters["vs_plain_read"] = (static_cast<double>(executed) / elapsed.count()) / PlainReadRate();
}
BENCHMARK(BM_ExecuteRing)->Unit(benchmark::kMicrosecond);

}  // namespace
