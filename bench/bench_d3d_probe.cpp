// Cost of the D3D call probe's generated wrappers.
//
// Run without ZQ6_D3D_PROBE: unprobed_call (a game function called through its trampoline by a function
// pointer) and probe_wrapper_probe_off (the same function through its wrapper's override slot, probe off);
// goal: the wrapper at most 2x the unprobed call. The ratio is printed at the end.
//
// Run with ZQ6_D3D_PROBE=<prefix> ZQ6_D3D_PROBE_WINDOW=0:1 (a window covering frame 0): the per-call cost
// with the probe on. probed_call_in_window (runs first, in frame 0): every call recorded, two pointer-like
// argument words dumped at enter and leave, and a 4-word PM4 capture; probed_call_recorded (after one
// frame mark, outside the window): calls rotating over the 865 wrappers so each call is recorded, with two
// pointer-like words read for deref per event; probed_call_counted_only: one wrapper past its 1500
// recorded calls. Both recording runs stop well before the event buffer (2^21 events) fills.
#include <benchmark/benchmark.h>
#include <rex/ppc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/d3d_probe.h"
#include "rt/boundary.h"

namespace {

constexpr uint32_t kSlot = zq6lists::kOvr_sub_823B0010;
constexpr uint32_t kMarker = 0x10000, kOther = 0x20000, kDevice = 0x30000;

// The guest: 1 MiB, the device's position word at kDevice + 48.
std::vector<uint8_t>& Guest() {
  static std::vector<uint8_t> guest(1 << 20);
  return guest;
}

void StoreBE(uint32_t address, uint32_t value) {
  value = __builtin_bswap32(value);
  std::memcpy(Guest().data() + address, &value, 4);
}
uint32_t LoadBE(uint32_t address) {
  uint32_t value;
  std::memcpy(&value, Guest().data() + address, 4);
  return __builtin_bswap32(value);
}

// The game's function: answers from its arguments.
[[gnu::noinline]] void Original(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = ctx.r4.u64 + base[0];
  benchmark::ClobberMemory();
}

// The game's function that writes 4 command words: moves the device's position by 16 bytes.
[[gnu::noinline]] void WritingOriginal(PPCContext& ctx, uint8_t* base) {
  StoreBE(kDevice + 48, LoadBE(kDevice + 48) + 16);
  ctx.r3.u64 = ctx.r4.u64 + base[0];
  benchmark::ClobberMemory();
}

std::vector<uint32_t> WrapperSlots() {
  std::vector<uint32_t> slots;
#define ZQ6_BENCH_SLOT(slot, name, address, kind) \
  if (std::string_view(#kind) == "probe") slots.push_back(slot);
  ZQ6_OVERRIDE_LIST(ZQ6_BENCH_SLOT)
#undef ZQ6_BENCH_SLOT
  return slots;
}

void InstallOriginals(PPCFunc* original) {
  for (uint32_t slot : WrapperSlots()) zq6h_originals[slot] = original;
}

void SetArgs(PPCContext& ctx) {
  ctx.r3.u64 = kMarker;
  ctx.r4.u64 = kOther;
  ctx.r5.u64 = 0xFFFF0000;
  ctx.r6.u64 = 0x0000FFFC;
  ctx.r7.u64 = 1;
  ctx.r8.u64 = 3;
}

void BM_Unprobed(benchmark::State& state) {
  if (zq6gfx::d3d::detail::g_probe_on) state.SkipWithError("run without ZQ6_D3D_PROBE");
  InstallOriginals(Original);
  PPCContext ctx{};
  PPCFunc* volatile call = &__imp__sub_823B0010;  // the trampoline, by a pointer
  for (auto _ : state) {
    call(ctx, Guest().data());
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}

void BM_WrapperProbeOff(benchmark::State& state) {
  if (zq6gfx::d3d::detail::g_probe_on) state.SkipWithError("run without ZQ6_D3D_PROBE");
  InstallOriginals(Original);
  PPCContext ctx{};
  PPCFunc* volatile call = zq6h_overrides[kSlot];  // the wrapper, as the game calls it
  for (auto _ : state) {
    call(ctx, Guest().data());
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}

bool ProbeOn(benchmark::State& state) {
  if (!zq6gfx::d3d::detail::g_probe_on) {
    state.SkipWithError("run with ZQ6_D3D_PROBE=<prefix> ZQ6_D3D_PROBE_WINDOW=0:1");
    return false;
  }
  return true;
}

void BM_InWindow(benchmark::State& state) {
  if (!ProbeOn(state)) return;
  InstallOriginals(WritingOriginal);
  StoreBE(kMarker, 0x4D41524B);
  StoreBE(kDevice + 48, 0x40000);
  zq6gfx::d3d::ProbeSetDevice(kDevice);
  PPCContext ctx{};
  PPCFunc* volatile call = zq6h_overrides[kSlot];
  for (auto _ : state) {
    SetArgs(ctx);
    StoreBE(kDevice + 48, 0x40000);
    call(ctx, Guest().data());
  }
  state.counters["pointer_like_words"] = 2;
  zq6gfx::d3d::ProbeSetDevice(0);
}

void BM_Recorded(benchmark::State& state) {
  if (!ProbeOn(state)) return;
  InstallOriginals(Original);
  // Leave the window: from frame 1 on, each function's first 1500 calls are recorded.
  zq6gfx::d3d::ProbeFrameMark({}, Guest().data());
  const std::vector<uint32_t> slots = WrapperSlots();
  size_t next = 0;
  PPCContext ctx{};
  for (auto _ : state) {
    SetArgs(ctx);
    zq6h_overrides[slots[next]](ctx, Guest().data());
    if (++next == slots.size()) next = 0;
  }
  state.counters["pointer_like_words"] = 2;
}

void BM_CountedOnly(benchmark::State& state) {
  if (!ProbeOn(state)) return;
  InstallOriginals(Original);
  PPCContext ctx{};
  PPCFunc* volatile call = zq6h_overrides[zq6lists::kOvr_sub_82539D48];
  for (int i = 0; i < 1501; ++i) call(ctx, Guest().data());  // past the recorded calls
  for (auto _ : state) {
    SetArgs(ctx);
    call(ctx, Guest().data());
  }
}

BENCHMARK(BM_Unprobed)->Name("unprobed_call");
BENCHMARK(BM_WrapperProbeOff)->Name("probe_wrapper_probe_off");
BENCHMARK(BM_InWindow)->Name("probed_call_in_window")->Iterations(100000);
BENCHMARK(BM_Recorded)->Name("probed_call_recorded")->Iterations(500000);
BENCHMARK(BM_CountedOnly)->Name("probed_call_counted_only");

// Keeps each run's time per iteration, to print the wrapper's ratio to the unprobed call.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Ratio() const {
    const auto a = times_.find("unprobed_call"), b = times_.find("probe_wrapper_probe_off");
    if (a == times_.end() || b == times_.end() || a->second <= 0) return;
    std::printf("unprobed call %.2f ns, wrapper with the probe off %.2f ns: ratio %.2f (goal: at most 2)\n", a->second,
                b->second, b->second / a->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  zq6gfx::d3d::StartProbe();  // as the game-hosting process does before the game's code runs
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio();
  benchmark::Shutdown();
  return 0;
}
