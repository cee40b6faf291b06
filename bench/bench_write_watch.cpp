// The write watch's check of an unchanged texture against reading it: `Written` over the 1024 watched
// pages of a 4 MiB texture, XXH3-64 of the same 4 MiB (what the texture cache would do without the
// watch) and memcpy of them (the physical baseline). Goal: the watched check at least 50x cheaper than
// the hash. Also the price of one watched write: arming a page and storing into it (one fault, one
// release).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "kernel/mem/arena.h"
#include "render/write_watch.h"

namespace {

constexpr uint32_t kTexture = 0x01000000;  // physical
constexpr uint32_t kBytes = 4 << 20;

uint8_t* WatchedBase() {
  static const std::unique_ptr<zq6k::mem::Arena> arena = [] {
    unsetenv("ZQ6_TEX_WATCH");
    std::string error;
    auto a = zq6k::mem::Arena::Create(&error);
    if (!a || !zq6render::WriteWatch::Start(a->base())) std::abort();
    uint8_t* texels = a->physical_view() + kTexture;
    for (uint32_t i = 0; i < kBytes; ++i) texels[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    return a;
  }();
  return arena->base();
}

void BM_WatchedCheck(benchmark::State& state) {
  WatchedBase();
  if (!zq6render::WriteWatch::Arm(kTexture, kBytes)) {
    state.SkipWithError("arming refused");
    return;
  }
  const uint32_t since = zq6render::WriteWatch::Epoch();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zq6render::WriteWatch::Written(kTexture, kBytes, since));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_WatchedCheck);

void BM_HashTexture(benchmark::State& state) {
  const uint8_t* texels = WatchedBase() + zq6k::mem::kPhysicalViewOffset + kTexture;
  for (auto _ : state) benchmark::DoNotOptimize(XXH3_64bits(texels, kBytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_HashTexture);

void BM_Memcpy(benchmark::State& state) {
  const uint8_t* texels = WatchedBase() + zq6k::mem::kPhysicalViewOffset + kTexture;
  std::vector<uint8_t> copy(kBytes);
  for (auto _ : state) {
    std::memcpy(copy.data(), texels, kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_Memcpy);

void BM_ArmAndFault(benchmark::State& state) {
  uint8_t* page = WatchedBase() + 0xA0000000 + kTexture + kBytes;
  for (auto _ : state) {
    zq6render::WriteWatch::Arm(kTexture + kBytes, 0x1000);
    *reinterpret_cast<volatile uint32_t*>(page) = 1;
  }
}
BENCHMARK(BM_ArmAndFault);

}  // namespace
