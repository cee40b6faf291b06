// Endian swaps and level decodes against memcpy of the same bytes, timed in the same run. Each case
// reports its throughput over memcpy's as `vs_memcpy`. Goal: at least 0.5 for every case.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "render/formats.h"

namespace {

namespace xenos = zq6render::xenos;
using Clock = std::chrono::steady_clock;

// Times `body` and, after each of its runs, a memcpy of the same number of bytes between two other
// buffers, so that both see the same machine load: on a shared machine a memcpy rate taken once drifts
// away from the load the case later runs under. `vs_memcpy` is memcpy's time over the body's.
template <typename F>
void Measure(benchmark::State& state, size_t bytes, F&& body) {
  std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
  std::memcpy(to.data(), from.data(), bytes);  // fault the pages in
  std::chrono::duration<double> elapsed{0}, copying{0};
  for (auto _ : state) {
    const auto start = Clock::now();
    body();
    benchmark::ClobberMemory();
    const auto middle = Clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
    copying += Clock::now() - middle;
    elapsed += middle - start;
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(bytes) * static_cast<double>(state.iterations())));
  state.counters["vs_memcpy"] = copying.count() / elapsed.count();
}

void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(bytes, 0x5A), dst(bytes);
  Measure(state, bytes, [&] { std::memcpy(dst.data(), src.data(), bytes); });
}
BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

// The most a decode through a band in the cache could reach: the bytes copied into a 16 KiB band and from
// there to the destination, nothing decoded. Not a case with a goal: beside BM_Memcpy it shows why the
// upload's decode writes straight into the destination.
void BM_CopyThroughBand(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  constexpr size_t kBand = 16 << 10;
  std::vector<uint8_t> src(bytes, 0x5A), band(kBand), dst(bytes);
  Measure(state, bytes, [&] {
    for (size_t at = 0; at < bytes; at += kBand) {
      const size_t n = std::min(kBand, bytes - at);
      std::memcpy(band.data(), src.data() + at, n);
      benchmark::ClobberMemory();
      std::memcpy(dst.data() + at, band.data(), n);
    }
  });
}
BENCHMARK(BM_CopyThroughBand)->Arg(48 << 10)->Arg(160 << 10)->Arg(1 << 20);

// args: mode, bytes
void BM_SwapEndianCopy(benchmark::State& state) {
  const uint32_t mode = static_cast<uint32_t>(state.range(0));
  const size_t bytes = static_cast<size_t>(state.range(1));
  std::vector<uint8_t> src(bytes, 0x5A), dst(bytes);
  Measure(state, bytes, [&] { xenos::SwapEndianCopy(dst.data(), src.data(), bytes, mode); });
}
BENCHMARK(BM_SwapEndianCopy)->ArgsProduct({{1, 2, 3}, {64 << 10, 1 << 20, 16 << 20}});

// args: format code, texels per side, tiled, endian
void BM_DecodeLevel2D(benchmark::State& state) {
  const xenos::TextureFormatInfo& format = xenos::GetTextureFormat(static_cast<uint32_t>(state.range(0)));
  const uint32_t blocks = static_cast<uint32_t>(state.range(1)) / format.block_width;
  const bool tiled = state.range(2) != 0;
  const uint32_t endian = static_cast<uint32_t>(state.range(3));
  const size_t bytes = size_t{blocks} * blocks * format.bytes_per_block;
  const size_t span = tiled ? xenos::TiledLevelSpan(blocks, blocks, blocks, format.log2_bytes_per_block) : bytes;
  std::vector<uint8_t> src(span), dst(bytes);
  for (size_t i = 0; i < span; ++i) src[i] = static_cast<uint8_t>(i * 31);
  state.SetLabel(std::string(format.name) + (tiled ? " tiled" : " linear"));
  Measure(state, bytes,
          [&] { xenos::DecodeLevel2D(src.data(), blocks, blocks, blocks, tiled, endian, format, dst.data()); });
}
BENCHMARK(BM_DecodeLevel2D)->ArgsProduct({{6, 18}, {256, 512, 1024, 2048}, {1, 0}, {2}});

// The path every texture upload takes: DecodeLevel2DBanded, for every block size, with rows of an odd
// number of macro tiles (pitches of 96 and 160 blocks, a mip-like 80-block width in a 96-block pitch)
// and a square 1024 level.
// args: format code, width in texels, pitch in texels, height in texels, tiled, endian
void BM_DecodeBanded(benchmark::State& state) {
  const xenos::TextureFormatInfo& format = xenos::GetTextureFormat(static_cast<uint32_t>(state.range(0)));
  const uint32_t width = static_cast<uint32_t>(state.range(1)) / format.block_width;
  const uint32_t pitch = static_cast<uint32_t>(state.range(2)) / format.block_width;
  const uint32_t height = static_cast<uint32_t>(state.range(3)) / format.block_height;
  const bool tiled = state.range(4) != 0;
  const uint32_t endian = static_cast<uint32_t>(state.range(5));
  const size_t bytes = size_t{width} * height * format.bytes_per_block;
  const size_t span = tiled ? xenos::TiledLevelSpan(width, height, pitch, format.log2_bytes_per_block)
                            : (size_t{pitch} * (height - 1) + width) * format.bytes_per_block;
  std::vector<uint8_t> src(span), dst(bytes);
  std::vector<uint8_t> scratch(size_t{xenos::kDecodeBandRows} * width * format.bytes_per_block);
  for (size_t i = 0; i < span; ++i) src[i] = static_cast<uint8_t>(i * 31);
  state.SetLabel(std::string(format.name) + (tiled ? " tiled" : " linear"));
  Measure(state, bytes, [&] {
    xenos::DecodeLevel2DBanded(src.data(), width, height, pitch, tiled, endian, format, scratch.data(), dst.data());
  });
}
void DecodeBandedCases(benchmark::internal::Benchmark* b) {
  for (int64_t code : {2, 4, 6, 26, 38, 18, 20}) {
    const int64_t bw = code == 18 || code == 20 ? 4 : 1;
    for (int64_t tiled : {1, 0}) {
      b->Args({code, 96 * bw, 96 * bw, 512, tiled, 2});
      b->Args({code, 160 * bw, 160 * bw, 512, tiled, 2});
      b->Args({code, 80 * bw, 96 * bw, 512, tiled, 2});
      b->Args({code, 1024, 1024, 1024, tiled, 2});
    }
  }
}
BENCHMARK(BM_DecodeBanded)->Apply(DecodeBandedCases);

}  // namespace
