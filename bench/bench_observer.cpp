// Cost of the shader observer at a draw-state commit: two registered shaders (60 microcode words each),
// the fetch usage already computed for the key, and the commit's two IM_LOADs, each compared word by word
// with its container's microcode (observer_commit). Beside it, the physical floor of that comparison:
// a memcpy of the same microcode bytes (memcpy_microcode). Goal: a commit costs its hash lookups, the
// model's pipeline update (its own lock) and the two comparisons, with no allocation and no fetch scan
// once the key's usage is known: a few hundred nanoseconds, against a frame's budget of milliseconds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/observer.h"
#include "gpu/shader_cache.h"
#include "os/crc32.h"

namespace {

constexpr uint32_t kWords = 60;
constexpr uint32_t kVsContainer = 0x1000, kPsContainer = 0x2000, kVs = 0x10000, kPs = 0x20000;
constexpr uint32_t kDevice = 0x40000, kCommands = 0x50000;

struct World {
  std::vector<uint8_t> guest = std::vector<uint8_t>(1 << 20);
  std::filesystem::path folder;
  std::unique_ptr<zq6gfx::d3d::ShaderObserver> observer;

  void Store(uint32_t at, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(guest.data() + at, &v, 4);
  }
  uint32_t Load(uint32_t at) {
    uint32_t v;
    std::memcpy(&v, guest.data() + at, 4);
    return __builtin_bswap32(v);
  }
  // A container (header 0x40, program record at 0x24, microcode at data offset 0) and an object made
  // from it; gives the container's hash.
  uint64_t Shader(uint32_t container, uint32_t object, bool vertex) {
    Store(container, vertex ? 0x102A1101 : 0x102A1100);
    Store(container + 4, 0x40);
    Store(container + 8, 4 * kWords);
    Store(container + 24, 0x24);
    Store(container + 0x24, 0);
    Store(container + 0x28, 4 * kWords);
    for (uint32_t i = 0; i < kWords; ++i) Store(container + 0x40 + 4 * i, 0x000F8000 + i);
    const uint32_t block = object + (vertex ? 0x368 : 0x28);
    std::memcpy(guest.data() + block, guest.data() + container, 0x40 + 4 * kWords);
    Store(object + (vertex ? 0x20 : 0x18), block + 0x40);
    return zq6gfx::ShaderCache::HashContainer(guest.data() + container, 0x40 + 4 * kWords);
  }

  World() {
    const uint64_t vs = Shader(kVsContainer, kVs, true), ps = Shader(kPsContainer, kPs, false);
    folder = std::filesystem::temp_directory_path() / "zq6-bench-observer";
    std::filesystem::create_directories(folder);
    WritePack(vs < ps ? vs : ps, vs < ps ? ps : vs);
    observer = zq6gfx::d3d::MakeShaderObserver(folder.string(), "");
    observer->OnShaderCreated(guest.data(), zq6gfx::d3d::Stage::kVertex, kVsContainer, kVs);
    observer->OnShaderCreated(guest.data(), zq6gfx::d3d::Stage::kPixel, kPsContainer, kPs);
    Store(kDevice + 0x3110, kVs);
    Store(kDevice + 0x310C, kPs);
    const uint32_t words[] = {0xC0012700, kVs + 0x368 + 0x40, kWords, 0xC0012700, (kPs + 0x28 + 0x40) | 1, kWords};
    for (uint32_t i = 0; i < 6; ++i) Store(kCommands + 4 * i, words[i]);
  }
  ~World() {
    observer->End();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // shaders.pak with two 20-byte entries sharing one blob.
  void WritePack(uint64_t first, uint64_t second) {
    std::vector<uint8_t> pak(32 + 2 * 24 + 20);
    auto le = [&](size_t at, uint64_t v, size_t n) {
      for (size_t i = 0; i < n; ++i) pak[at + i] = uint8_t(v >> (8 * i));
    };
    std::memcpy(pak.data(), "ZQ6SHDR1", 8);
    le(8, 2, 4);
    le(12, 2, 4);
    le(16, 32, 4);
    le(20, 80, 4);
    le(24, 20, 4);
    le(28, Zq6Crc32(pak.data() + 80, 20, 0), 4);
    for (int e = 0; e < 2; ++e) {
      le(32 + 24 * e, e == 0 ? first : second, 8);
      le(32 + 24 * e + 12, 20, 4);
    }
    std::ofstream(folder / "shaders.pak", std::ios::binary).write(reinterpret_cast<const char*>(pak.data()),
                                                                  std::streamsize(pak.size()));
  }
};

void observer_commit(benchmark::State& state) {
  World w;
  const uint32_t before = kCommands - 4, after = kCommands + 20;
  for (auto _ : state) w.observer->OnDrawStateCommit(w.guest.data(), kDevice, before, after);
}
BENCHMARK(observer_commit);

void memcpy_microcode(benchmark::State& state) {
  std::vector<uint8_t> from(2 * 4 * kWords, 1), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(memcpy_microcode);

}  // namespace
