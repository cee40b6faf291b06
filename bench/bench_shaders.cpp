// The shader side of the D3D path: a D3D hook with neither observer nor probe beside a direct call of
// the game's function (the hook adds two flag or pointer reads), a shader-pack lookup (binary search
// in place, no allocation) beside a 24-byte memcpy, and the fetch scan of a shader's microcode.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "diagnostics/d3d_hooks.h"
#include "gpu/fetch_scan.h"
#include "gpu/shader_cache.h"
#include "os/crc32.h"
#include "rt/boundary.h"

namespace {

void GameFunction(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = ctx.r3.u32 + 1; }

void BM_GameFunctionDirect(benchmark::State& state) {
  PPCContext ctx{};
  uint8_t base[64] = {};
  PPCFunc* volatile function = GameFunction;
  for (auto _ : state) {
    function(ctx, base);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}
BENCHMARK(BM_GameFunctionDirect);

void BM_D3DHookWithoutObserver(benchmark::State& state) {
  zq6gfx::d3d::SetObserver(nullptr);
  zq6h_originals[zq6lists::kOvr_sub_823BD580] = GameFunction;  // SetTexture
  PPCContext ctx{};
  uint8_t base[64] = {};
  for (auto _ : state) {
    sub_823BD580(ctx, base);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
  zq6h_originals[zq6lists::kOvr_sub_823BD580] = nullptr;
}
BENCHMARK(BM_D3DHookWithoutObserver);

// A pack of `n` entries with keys spread over 64 bits, written to a temporary folder and opened.
std::unique_ptr<zq6gfx::ShaderCache> MakePack(uint32_t n, std::vector<uint64_t>& keys) {
  std::mt19937_64 random(7);
  keys.resize(n);
  for (uint64_t& k : keys) k = random();
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const std::vector<uint8_t> blob(20, 0);
  const uint32_t table_end = 32 + 24 * uint32_t(keys.size());
  std::vector<uint8_t> file(table_end + blob.size());
  const auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&file[at], &v, 4); };
  std::memcpy(file.data(), "ZQ6SHDR1", 8);
  put32(8, 2);
  put32(12, uint32_t(keys.size()));
  put32(16, 32);
  put32(20, table_end);
  put32(24, uint32_t(blob.size()));
  put32(28, Zq6Crc32(blob.data(), blob.size(), 0));
  for (size_t i = 0; i < keys.size(); ++i) {
    std::memcpy(&file[32 + 24 * i], &keys[i], 8);
    put32(32 + 24 * i + 12, 20);
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zq6-bench-pak-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "shaders.pak", std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                             std::streamsize(file.size()));
  auto cache = zq6gfx::ShaderCache::Open(dir.string());
  std::filesystem::remove_all(dir);
  return cache;
}

void BM_PackFind(benchmark::State& state) {
  std::vector<uint64_t> keys;
  const auto cache = MakePack(uint32_t(state.range(0)), keys);
  if (!cache) {
    state.SkipWithError("the pack did not open");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache->Find(keys[i]));
    i = (i + 7) % keys.size();
  }
}
BENCHMARK(BM_PackFind)->Arg(4096);

// The physical baseline of a lookup: copying one 24-byte entry.
void BM_Memcpy24(benchmark::State& state) {
  uint8_t from[24 * 64] = {}, to[24];
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(to, from + 24 * (i++ & 63), sizeof to);
    benchmark::DoNotOptimize(to);
  }
}
BENCHMARK(BM_Memcpy24);

// A vertex shader of 64 instructions: one exec clause of six fetches per control-flow pair.
void BM_ScanFetches(benchmark::State& state) {
  std::vector<uint32_t> words;
  constexpr uint32_t kPairs = 6, kFirst = kPairs;
  for (uint32_t p = 0; p < kPairs; ++p) {
    const uint32_t address = kFirst + 6 * p;
    words.insert(words.end(), {address | 6u << 12 | 0x555u << 16, 1u << 12, 0});
  }
  for (uint32_t i = 0; i < 64; ++i) {
    words.insert(words.end(), {(i % 3) << 20 | 1u << 12, 57u << 16 | 0x688u, 4u | (i % 4) << 8});
  }
  for (auto _ : state) benchmark::DoNotOptimize(zq6gfx::d3d::ScanFetches(words.data(), words.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(words.size() * 4));
}
BENCHMARK(BM_ScanFetches);

}  // namespace
