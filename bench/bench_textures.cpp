// The texture cache's CPU work, beside the physical baselines in the same run:
//  - the upload step of a changed texture (the hash chain over its guest bytes, then textures::DecodeLevels:
//    untiled and swapped by bands of rows through the scratch buffer into the staging space) for a
//    1024 x 1024 tiled 8_8_8_8 (8-in-32) and a 1024 x 1024 tiled DXT1 (8-in-16), into a vector and into
//    the frame's upload ring as the renderer makes it (a mapped 48 MiB buffer of the Vulkan device, taken
//    from in order as a frame's uploads take it), against memcpy of the same guest bytes to the same
//    places.
//    Goal: the upload at least 0.2x memcpy's speed (bytes of guest texture per second).
//    The ring needs a Vulkan device on a window: run under scripts/with-display.sh (without a display the
//    ring's cases are skipped).
//  - the check of an unchanged, watched texture (Written over its pages) against hashing its bytes.
//    Goal: the watched check at least 50x cheaper.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_window.h"
#include "kernel/mem/arena.h"
#include "render/context.h"
#include "render/formats.h"
#include "render/renderer_impl.h"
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

// One frame slot's upload ring: a Vulkan context on a window of its own and the ring buffer as the
// renderer creates it. Null (and the reason) without a display or a device.
struct Ring {
  BenchWindow window{64, 64};
  zq6vk::Context context;
  zq6vk::Buffer buffer;
  std::string error;
  uint64_t used = 0;

  // `bytes` from the ring in order, 16-byte aligned, starting over at its end as the next use of a frame
  // slot would.
  uint8_t* Take(uint64_t bytes) {
    uint64_t at = (used + 15) & ~uint64_t{15};
    if (at + bytes > buffer.size) at = 0;
    used = at + bytes;
    return static_cast<uint8_t*>(buffer.mapped) + at;
  }
};

Ring* UploadRing(std::string* why) {
  static Ring* const ring = [] {
    auto* r = new Ring;
    if (!r->window.display) {
      r->error = "no X display (run under scripts/with-display.sh)";
    } else if (!r->context.Initialize(r->window.Info(), &r->error)) {
    } else if (!r->context.CreateBuffer(kRingBytes, kRingUsage, true, &r->buffer) || !r->buffer.mapped) {
      r->error = "cannot allocate the upload ring";
    }
    return r;
  }();
  *why = ring->error;
  return ring->error.empty() ? ring : nullptr;
}

enum class Into { kVector, kRing };

void Upload(benchmark::State& state, uint32_t code, uint32_t endian, Into into) {
  const Texture t(code, endian);
  const uint8_t* physical = Physical();
  const auto ranges = textures::WatchRanges(t.shape);
  const textures::Staging staging = textures::StagingLayout(t.shape);
  std::vector<uint8_t> vector(staging.total);
  std::string why;
  Ring* ring = into == Into::kRing ? UploadRing(&why) : nullptr;
  if (into == Into::kRing && !ring) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    uint64_t h = kTextureHashSeed;
    for (const auto& r : ranges) h = ChainTextureHash(h, physical + r.address, r.length);
    benchmark::DoNotOptimize(h);
    uint8_t* to = ring ? ring->Take(staging.total) : vector.data();
    textures::DecodeLevels(physical, t.shape, staging, true, endian, *t.format, to);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.shape.levels[0].packed));
}
void BM_UploadTiledRgba8(benchmark::State& state) { Upload(state, 6, 2, Into::kVector); }
void BM_UploadTiledDxt1(benchmark::State& state) { Upload(state, 18, 1, Into::kVector); }
void BM_UploadTiledDxt1IntoTheRing(benchmark::State& state) { Upload(state, 18, 1, Into::kRing); }
void BM_UploadTiledRgba8IntoTheRing(benchmark::State& state) { Upload(state, 6, 2, Into::kRing); }
BENCHMARK(BM_UploadTiledRgba8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadTiledDxt1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadTiledDxt1IntoTheRing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadTiledRgba8IntoTheRing)->Unit(benchmark::kMicrosecond);

void Copy(benchmark::State& state, uint64_t bytes, Into into) {
  const uint8_t* physical = Physical() + kTexture;
  std::vector<uint8_t> copy(bytes);
  std::string why;
  Ring* ring = into == Into::kRing ? UploadRing(&why) : nullptr;
  if (into == Into::kRing && !ring) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    std::memcpy(ring ? ring->Take(bytes) : copy.data(), physical, bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
void BM_MemcpyRgba8Bytes(benchmark::State& state) { Copy(state, 1024 * 1024 * 4, Into::kVector); }
void BM_MemcpyDxt1Bytes(benchmark::State& state) { Copy(state, 1024 * 1024 / 2, Into::kVector); }
void BM_MemcpyDxt1BytesIntoTheRing(benchmark::State& state) { Copy(state, 1024 * 1024 / 2, Into::kRing); }
void BM_MemcpyRgba8BytesIntoTheRing(benchmark::State& state) { Copy(state, 1024 * 1024 * 4, Into::kRing); }
BENCHMARK(BM_MemcpyRgba8Bytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyDxt1Bytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyDxt1BytesIntoTheRing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyRgba8BytesIntoTheRing)->Unit(benchmark::kMicrosecond);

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
