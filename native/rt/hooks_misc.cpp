/*
 * Adapts the game's busy-waiting to the host and records which content packages the game opens.
 * zq6_spin_hint runs SpinStep on a per-thread SpinState, with settings read once from the
 * environment, and pauses on every call before yielding or sleeping as SpinStep chooses. The hook
 * of the function at 0x823C6B50 adds extra pauses when that function returns 1 and ZQ6_SPIN_PAUSE
 * is not switched off. The XamContentCreateEx wrapper notes each name of content type 2 in a
 * process-wide set under a mutex, and Zq6ContentOpened looks names up in that set.
 */
#include "rt/hooks_misc.h"

#include <x86intrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include "os/guest_bytes.h"
#include "os/printable.h"
#include "os/switches.h"
#include "os/zq6os.h"
#include "rt/boundary.h"

namespace zq6rt::hooks {
namespace {

// A gap of more than 30000 time-stamp ticks between two calls ends a burst and resets its spin
// count.
constexpr uint64_t kBurstGapTicks = 30000;
// With yielding on, every 64th call that reaches the yield step yields.
constexpr uint32_t kYieldEvery = 64;
constexpr int kPausesAfterSpinPause = 16;

// A set variable's number as C's decimal conversion reads it (text without digits gives 0).
int64_t DecimalOr(const char* value, int64_t fallback) { return value ? zq6os::LeadingInteger(value) : fallback; }

}  // namespace

SpinSettings SpinSettingsFrom(const char* yield, const char* sleep_after, const char* sleep_us) {
  SpinSettings s;
  s.yield_on = !zq6os::TextOff(yield);  // off only when set and beginning with "0"
  // Compared unsigned: "-1" is the largest count, which no burst exceeds.
  s.sleep_after = static_cast<uint32_t>(DecimalOr(sleep_after, s.sleep_after));
  // The default is taken from the struct, so an unset variable gives 30 us; "5" gives 5000 ns, and
  // "0" or "-3" disables sleeping.
  const int64_t us = DecimalOr(sleep_us, s.sleep_ns / 1000);
  constexpr int64_t kMaxUs = std::numeric_limits<int64_t>::max() / 1000;
  // Clamped so that a huge value sleeps long instead of overflowing.
  s.sleep_ns = us <= 0 ? 0 : std::min(us, kMaxUs) * 1000;
  return s;
}

const SpinSettings& CurrentSpinSettings() {
  static const SpinSettings settings = SpinSettingsFrom(zq6os::SwitchText("ZQ6_SPIN_YIELD"),
                                                        zq6os::SwitchText("ZQ6_SPIN_SLEEP_AFTER"),
                                                        zq6os::SwitchText("ZQ6_SPIN_SLEEP_US"));
  return settings;
}

SpinAction SpinStep(SpinState& state, const SpinSettings& settings, uint64_t tsc) {
  // Unsigned difference: on a thread's first call last is 0, so the gap is large and the burst
  // starts from zero.
  if (tsc - state.last > kBurstGapTicks) state.spins = 0;
  state.last = tsc;
  // With sleep_after 2000, the 2001st call of a burst and every later call sleeps; a call that
  // sleeps never reaches the yield step.
  if (settings.sleep_ns > 0 && ++state.spins > settings.sleep_after) return SpinAction::kSleep;
  if (settings.yield_on && ++state.n % kYieldEvery == 0) return SpinAction::kYield;
  return SpinAction::kNone;
}

namespace {

bool PauseOn() {
  static const bool on = !zq6os::SwitchOff("ZQ6_SPIN_PAUSE");
  return on;
}

// Never destroyed: a guest thread of the SDK may still open a package while the process exits.
std::mutex& ContentMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<std::string>& ContentOpened() {
  static auto* opened = new std::set<std::string>;
  return *opened;
}

constexpr uint32_t kContentTypeOffset = 4;
constexpr uint32_t kContentNameOffset = 0x108;
constexpr size_t kContentNameBytes = 42;
constexpr uint32_t kListedContentType = 2;

// The 42-byte field is copied into a zeroed 43-byte buffer, so the name is terminated even when it
// fills the field. Records of other types are ignored, and each name is printed only the first
// time it enters the set.
void NoteContentOpened(const uint8_t* base, uint32_t record) {
  char name[kContentNameBytes + 1] = {};
  std::memcpy(name, base + record + kContentNameOffset, kContentNameBytes);
  if (zq6k::mem::LoadBE<uint32_t>(base + record + kContentTypeOffset) != kListedContentType) return;
  std::lock_guard lock(ContentMutex());
  if (ContentOpened().insert(name).second) {
    std::fprintf(stderr, "CONTENT opened by the game: %s\n", zq6os::PrintableName(name).c_str());
  }
}

}  // namespace
}  // namespace zq6rt::hooks

extern "C" void zq6_spin_hint() {
  using namespace zq6rt::hooks;
  // thread_local, so each thread counts its own bursts.
  thread_local SpinState state;
  const SpinAction action = SpinStep(state, CurrentSpinSettings(), __rdtsc());
  _mm_pause();
  if (action == SpinAction::kSleep) {
    zq6os::SleepNs(CurrentSpinSettings().sleep_ns);
    // last is reset after the sleep so the sleep's own length is not seen as a gap that ends the
    // burst.
    state.last = __rdtsc();
  } else if (action == SpinAction::kYield) {
    zq6os::YieldThread();
  }
}

extern "C" void sub_823C6B50(PPCContext& ctx, uint8_t* base) {
  __imp__sub_823C6B50(ctx, base);
  // The original function runs first, and the extra pauses follow only when it left 1 in r3.
  if (zq6rt::hooks::PauseOn() && ctx.r3.u32 == 1) {
    for (int i = 0; i < zq6rt::hooks::kPausesAfterSpinPause; ++i) _mm_pause();
  }
}

extern "C" void __wrap___imp__XamContentCreateEnumerator(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "XamContentCreateEnumerator");
  __imp__XamContentCreateEnumerator(ctx, base);
}

extern "C" void __wrap___imp__XamContentCreateEx(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "XamContentCreateEx");
  // r5 carries the record address; a null record is skipped, and the name is noted before the
  // import runs.
  if (const uint32_t record = ctx.r5.u32) zq6rt::hooks::NoteContentOpened(base, record);
  __imp__XamContentCreateEx(ctx, base);
}

bool Zq6ContentOpened(const std::string& name) {
  std::lock_guard lock(zq6rt::hooks::ContentMutex());
  return zq6rt::hooks::ContentOpened().count(name) != 0;
}
