// Native file reads through the NtReadFile hook into guest memory, beside pread of the same file into
// the same guest buffer (the physical baseline), page cache warm, at 4 KiB, 64 KiB and 1 MiB, in
// alternating batches. The goal: the hook keeps at least 0.9x pread's throughput.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/guest_bytes.h"
#include "rt/boundary.h"
#include "rt/host_services.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFileSize = 16u << 20;
constexpr uint32_t kHandleOut = 0x100, kIosb = 0x108, kOffset = 0x110, kAttributes = 0x120, kName = 0x130,
                   kNameBytes = 0x200, kBuffer = 0x10000;

class BenchHost : public zq6rt::InertServices {
 public:
  explicit BenchHost(std::string root) : root_(std::move(root)) {}
  zq6rt::Settings GetSettings() override {
    zq6rt::Settings s;
    s.vfs = "native";
    s.game_data_root = root_;
    return s;
  }

 private:
  std::string root_;
};

// One data folder with one file, a guest buffer, and the file opened through the hooks.
struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/zq6-bench-vfs-XXXXXX";
    root = mkdtemp(pattern);
    std::vector<char> bytes(kFileSize);
    for (uint32_t i = 0; i < kFileSize; ++i) bytes[i] = char(i * 7);
    std::ofstream(root / "Data.bin", std::ios::binary).write(bytes.data(), bytes.size());
    host = new BenchHost(root.string());
    zq6rt::SetHostServices(host);
    setenv("ZQ6_VFS", "native", 1);
    const std::string name = "game:\\data.bin";
    std::memcpy(base() + kNameBytes, name.data(), name.size());
    zq6k::mem::StoreBE<uint16_t>(base() + kName, uint16_t(name.size()));
    zq6k::mem::StoreBE<uint32_t>(base() + kName + 4, kNameBytes);
    zq6k::mem::StoreBE<uint32_t>(base() + kAttributes + 4, kName);
    PPCContext ctx{};
    ctx.r3.u64 = kHandleOut;
    ctx.r4.u64 = 0x80000000;
    ctx.r5.u64 = kAttributes;
    ctx.r6.u64 = kIosb;
    ctx.r10.u64 = 1;
    __wrap___imp__NtCreateFile(ctx, base());
    if (ctx.r3.u32 != 0) std::fprintf(stderr, "open failed: %08X\n", ctx.r3.u32);
    handle = zq6k::mem::LoadBE<uint32_t>(base() + kHandleOut);
    fd = open((root / "Data.bin").c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~Fixture() {
    close(fd);
    fs::remove_all(root);
  }
  uint8_t* base() { return guest.data(); }

  fs::path root;
  BenchHost* host = nullptr;
  std::vector<uint8_t> guest = std::vector<uint8_t>(kBuffer + (1u << 20), 0);
  uint32_t handle = 0;
  int fd = -1;
};

Fixture& F() {
  static Fixture fixture;
  return fixture;
}

// One read of `length` bytes at `at` each way.
void PreadOnce(Fixture& f, uint32_t length, uint64_t at) {
  const ssize_t n = pread(f.fd, f.base() + kBuffer, length, off_t(at));
  benchmark::DoNotOptimize(n);
}
// The guest context is the caller's, made once, as the game's own context lives across its calls.
uint32_t HookReadOnce(Fixture& f, PPCContext& ctx, uint32_t length, uint64_t at) {
  zq6k::mem::StoreBE<uint64_t>(f.base() + kOffset, at);
  ctx.r3.u64 = f.handle;
  ctx.r4.u64 = 0;  // no event
  ctx.r5.u64 = 0;  // no completion routine
  ctx.r7.u64 = kIosb;
  ctx.r8.u64 = kBuffer;
  ctx.r9.u64 = length;
  ctx.r10.u64 = kOffset;
  __wrap___imp__NtReadFile(ctx, f.base());
  return ctx.r3.u32;
}

// Nanoseconds per read of a batch, walking the file from `*at`.
template <typename Read>
double TimeBatch(uint32_t length, uint32_t reads, uint64_t* at, Read read) {
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < reads; ++i) {
    read(length, *at);
    *at = (*at + length) % kFileSize;
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / reads;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Short batches of pread and of the hook alternate (a few dozen microseconds each), so that a change of
// the machine's load falls on both alike; the medians of the batches are compared. Counters: "pread_ns"
// and "hook_ns" per read, and "x_pread", the hook's throughput as a share of pread's (goal: at least 0.9).
void BM_NtReadFileAgainstPread(benchmark::State& state) {
  Fixture& f = F();
  const uint32_t length = uint32_t(state.range(0));
  const uint32_t reads = std::max<uint32_t>(4, (128u << 10) / length);
  const uint32_t batches = std::clamp<uint32_t>((256u << 20) / (reads * length), 101, 2001);
  std::vector<double> direct, hook;
  uint64_t at = 0;
  bool failed = false;
  PPCContext ctx{};
  for (auto _ : state) {
    for (uint32_t b = 0; b < batches; ++b) {
      direct.push_back(TimeBatch(length, reads, &at, [&](uint32_t n, uint64_t o) { PreadOnce(f, n, o); }));
      hook.push_back(TimeBatch(length, reads, &at, [&](uint32_t n, uint64_t o) {
        failed = failed || HookReadOnce(f, ctx, n, o) != 0;
      }));
    }
  }
  if (failed) state.SkipWithError("the hook's read failed");
  const double p = Median(direct), h = Median(hook);
  state.counters["pread_ns"] = p;
  state.counters["hook_ns"] = h;
  state.counters["x_pread"] = p / h;
  state.SetBytesProcessed(int64_t(2) * batches * reads * length);
}
BENCHMARK(BM_NtReadFileAgainstPread)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
