// The texture cache's CPU work, beside the physical baselines in the same run:
//  - the upload step of a changed texture (the hash chain over its guest bytes, then DecodeLevel2DBanded:
//    untiled and swapped into the scratch buffer by bands of rows, each copied into a ring) for a
//    1024 x 1024 tiled 8_8_8_8 (8-in-32) and a 1024 x 1024 tiled DXT1 (8-in-16), against memcpy of the same
//    guest bytes.
//    Goal: the upload at least 0.2x memcpy's speed (bytes of guest texture per second).
//  - the check of an unchanged, watched texture (Written over its pages) against hashing its bytes.
//    Goal: the watched check at least 50x cheaper.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/mem/arena.h"
#include "render/formats.h"
#include "render/tex_hash.h"
#include "render/textures.h"
#include "render/write_watch.h"

namespace {

using namespace zq6render;

constexpr uint32_t kTexture = 0x02000000;  // physical

uint8_t* Base() {
  static const std::unique_ptr<zq6k::mem::Arena> arena = [] {
    unsetenv("ZQ6_TEX_WATCH");
    std::string error;
    auto a = zq6k::mem::Arena::Create(&error);
    if (!a || !WriteWatch::Start(a->base())) std::abort();
    uint8_t* texels = a->physical_view() + kTexture;
    for (uint32_t i = 0; i < (8u << 20); ++i) texels[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    return a;
  }();
  return arena->base();
}
const uint8_t* Physical() { return Base() + zq6k::mem::kPhysicalViewOffset; }

// The fetch words of a 1024 x 1024 tiled texture at kTexture.
struct Texture {
  uint32_t words[6];
  xenos::TextureFetch fetch;
  const xenos::TextureFormatInfo* format;
  TextureShape shape;
  explicit Texture(uint32_t code, uint32_t endian) {
    words[0] = 2 | (1024u / 32) << 22 | 1u << 31;
    words[1] = code | endian << 6 | kTexture;
    words[2] = 1023 | 1023u << 13;
    words[3] = 0;
    words[4] = 0;
    words[5] = 1u << 9;
    fetch = xenos::DecodeTextureFetch(words);
    format = &xenos::GetTextureFormat(code);
    shape = textures::Shape(fetch, words, *format, false);
  }
};

void Upload(benchmark::State& state, uint32_t code, uint32_t endian) {
  const Texture t(code, endian);
  const uint8_t* physical = Physical();
  const auto ranges = textures::WatchRanges(t.shape);
  const textures::Staging staging = textures::StagingLayout(t.shape);
  const LevelLayout& l = t.shape.levels[0];
  std::vector<uint8_t> scratch(size_t{xenos::kDecodeBandRows} * l.width_blocks * t.format->bytes_per_block);
  std::vector<uint8_t> ring(staging.total);
  for (auto _ : state) {
    uint64_t h = kTextureHashSeed;
    for (const auto& r : ranges) h = ChainTextureHash(h, physical + r.address, r.length);
    benchmark::DoNotOptimize(h);
    // As the texture cache does it: untiled and swapped into the scratch buffer by bands, each copied into
    // the ring.
    xenos::DecodeLevel2DBanded(physical + l.address, l.width_blocks, l.height_blocks, l.pitch_blocks, true, endian,
                               *t.format, scratch.data(), ring.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(l.packed));
}
void BM_UploadTiledRgba8(benchmark::State& state) { Upload(state, 6, 2); }
void BM_UploadTiledDxt1(benchmark::State& state) { Upload(state, 18, 1); }
BENCHMARK(BM_UploadTiledRgba8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadTiledDxt1)->Unit(benchmark::kMicrosecond);

void Copy(benchmark::State& state, uint64_t bytes) {
  const uint8_t* physical = Physical() + kTexture;
  std::vector<uint8_t> copy(bytes);
  for (auto _ : state) {
    std::memcpy(copy.data(), physical, bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
void BM_MemcpyRgba8Bytes(benchmark::State& state) { Copy(state, 1024 * 1024 * 4); }
void BM_MemcpyDxt1Bytes(benchmark::State& state) { Copy(state, 1024 * 1024 / 2); }
BENCHMARK(BM_MemcpyRgba8Bytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyDxt1Bytes)->Unit(benchmark::kMicrosecond);

// An unchanged watched texture: one Written check over its ranges, against hashing them.
void BM_WatchedCheckRgba8(benchmark::State& state) {
  const Texture t(6, 2);
  Base();
  const auto ranges = textures::WatchRanges(t.shape);
  const uint32_t since = WriteWatch::Epoch();
  for (const auto& r : ranges) {
    if (!WriteWatch::Arm(r.address, r.length)) {
      state.SkipWithError("arming refused");
      return;
    }
  }
  for (auto _ : state) {
    bool written = false;
    for (const auto& r : ranges) written |= WriteWatch::Written(r.address, r.length, since);
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_WatchedCheckRgba8)->Unit(benchmark::kMicrosecond);

void BM_HashCheckRgba8(benchmark::State& state) {
  const Texture t(6, 2);
  const uint8_t* physical = Physical();
  const auto ranges = textures::WatchRanges(t.shape);
  for (auto _ : state) {
    uint64_t h = kTextureHashSeed;
    for (const auto& r : ranges) h = ChainTextureHash(h, physical + r.address, r.length);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HashCheckRgba8)->Unit(benchmark::kMicrosecond);

}  // namespace
// The upload step's parts, to see where its time goes: the hash of 512 KiB and 4 MiB; the untile of the
// 1024 x 1024 8_8_8_8 and DXT1 levels with their swaps into ordinary memory in one piece, and by bands
// into a ring as the upload makes it.
namespace {
void BM_PartHash(benchmark::State& state) {
  const uint8_t* p = Physical() + kTexture;
  for (auto _ : state) benchmark::DoNotOptimize(HashTextureBytes(p, size_t(state.range(0))));
}
BENCHMARK(BM_PartHash)->Arg(512 << 10)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);
void BM_PartUntile(benchmark::State& state) {
  const Texture t(uint32_t(state.range(0)), uint32_t(state.range(1)));
  const LevelLayout& l = t.shape.levels[0];
  std::vector<uint8_t> scratch(l.packed);
  for (auto _ : state) {
    xenos::DecodeLevel2D(Physical() + l.address, l.width_blocks, l.height_blocks, l.pitch_blocks, true,
                         t.fetch.endian, *t.format, scratch.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PartUntile)->Args({6, 2})->Args({18, 1})->Unit(benchmark::kMicrosecond);
void BM_PartUntileBanded(benchmark::State& state) {
  const Texture t(uint32_t(state.range(0)), uint32_t(state.range(1)));
  const LevelLayout& l = t.shape.levels[0];
  std::vector<uint8_t> scratch(size_t{xenos::kDecodeBandRows} * l.width_blocks * t.format->bytes_per_block);
  std::vector<uint8_t> ring(l.packed);
  for (auto _ : state) {
    xenos::DecodeLevel2DBanded(Physical() + l.address, l.width_blocks, l.height_blocks, l.pitch_blocks, true,
                               t.fetch.endian, *t.format, scratch.data(), ring.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PartUntileBanded)->Args({6, 2})->Args({18, 1})->Unit(benchmark::kMicrosecond);
}  // namespace
