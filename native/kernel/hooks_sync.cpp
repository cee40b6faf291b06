// The sync exports: each reads its arguments, asks the selection and answers with zq6k::sync or with the
// SDK runtime's export of the same name. The calling guest thread is its PCR, r13.
#include "kernel/hooks_sync.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kernel/report_period.h"
#include "os/switches.h"
#include "os/thread_start.h"
#include "os/written_file.h"
#include "os/zq6os.h"
#include "rt/boundary.h"
#include "rt/hook_args.h"
#include "rt/host_services.h"

namespace zq6rt::hooks::detail {

// The environment value wins only when it is set and non-empty. For example, setting "native" with
// environment "" selects native, while setting "native" with environment "off" does not. The match
// is exact and case-sensitive, so "Native" keeps the runtime.
bool SyncSelectsNative(const std::string& setting, const char* environment) {
  const std::string value = environment && *environment ? std::string(environment) : setting;
  return value == "native";
}

std::string SyncReportLine(double seconds, const zq6k::sync::SyncStats& stats) {
  // snprintf truncates rather than overruns if the text ever exceeds the 160-byte buffer; the
  // returned string is whatever fit.
  char line[160];
  std::snprintf(line, sizeof line, "SYNC T+%.0fs critical sections that had to sleep %llu, spin lock retries %llu\n",
                seconds, static_cast<unsigned long long>(stats.contended),
                static_cast<unsigned long long>(stats.spin_waits));
  return line;
}

std::string SyncReportJson(double seconds, const zq6k::sync::SyncStats& stats) {
  char line[160];
  std::snprintf(line, sizeof line,
                "{\"seconds\": %.0f, \"critical_sections_that_slept\": %llu, \"spin_lock_retries\": %llu}\n", seconds,
                static_cast<unsigned long long>(stats.contended), static_cast<unsigned long long>(stats.spin_waits));
  return line;
}

void WriteSyncReport(const std::string& path, double seconds, const zq6k::sync::SyncStats& stats) {
  // A function-local static, so every pass shares one writer; its once-per-cause failure reporting
  // therefore spans the whole process, and its construction is thread-safe under C++ static
  // initialization.
  static zq6os::FileWriter writer("SYNC report");
  writer.Replace(path, SyncReportJson(seconds, stats));
}

}  // namespace zq6rt::hooks::detail

namespace {

using zq6rt::GuestAddr;
namespace sync = zq6k::sync;

// Every 10 s of the process's native sync: one standard-error line, and the JSON file when one is named.
void ReportLoop() {
  // Named for itself: started from a game thread, it would carry that thread's name.
  zq6os::SetCurrentThreadName("zq6-sync-report");
  using Clock = std::chrono::steady_clock;
  // Taken once, so each pass reports seconds since the report thread started, not since the
  // process began.
  const Clock::time_point start = Clock::now();
  zq6k::ReportEveryPeriod(
      10, [&] { return std::chrono::duration<double>(Clock::now() - start).count(); },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); },
      [](double seconds) {
        // One snapshot feeds both outputs, so the standard-error line and the JSON file show the
        // same counts.
        const sync::SyncStats stats = sync::Stats();
        std::fputs(zq6rt::hooks::detail::SyncReportLine(seconds, stats).c_str(), stderr);
        const char* path = zq6os::SwitchText("ZQ6_SYNC_REPORT");
        // An unset or empty ZQ6_SYNC_REPORT produces only the standard-error line.
        if (path && *path) zq6rt::hooks::detail::WriteSyncReport(path, seconds, stats);
        return true;
      });
}

// Run through the ServiceChoice at the first hook call; the banner and the report thread appear
// only on the native choice, so runtime-only runs start no extra thread.
bool Select() {
  if (!zq6rt::hooks::detail::SyncSelectsNative(zq6rt::Host().GetSettings().sync, zq6os::SwitchText("ZQ6_SYNC"))) {
    return false;
  }
  std::fputs("SYNC native: IRQL, spin locks, critical sections and TLS slots are answered by zq6k::sync\n", stderr);
  zq6os::DetachOptionalThread("SYNC report thread", ReportLoop);
  return true;
}

// The selection of all thirteen hooks, made at the first call of any of them.
zq6rt::ServiceChoice& Native() {
  // constinit makes the choice constant-initialized, with no dynamic-initialization order to
  // depend on, so a hook called early still finds it; Select runs later, at first use.
  static constinit zq6rt::ServiceChoice choice{Select};
  return choice;
}

// The calling guest thread's PCR.
GuestAddr Pcr(const PPCContext& ctx) { return ctx.r13.u32; }

}  // namespace

ZQ6_NATIVE_HOOK(KeRaiseIrqlToDpcLevel, Native()) {
  // The uint8_t level from RaiseIrql is zero-extended into the 32-bit result.
  zq6rt::SetResult(ctx, uint32_t{sync::RaiseIrql(base, Pcr(ctx), sync::kDispatchLevel)});
}

ZQ6_NATIVE_HOOK(KfLowerIrql, Native()) {
  // Only the low byte of the argument is taken as the level.
  auto [level] = zq6rt::HookArgs<uint8_t>(ctx);
  sync::LowerIrql(base, Pcr(ctx), level);
}

ZQ6_NATIVE_HOOK(KfAcquireSpinLock, Native()) {
  auto [lock] = zq6rt::HookArgs<GuestAddr>(ctx);
  zq6rt::SetResult(ctx, uint32_t{sync::SpinAcquireRaising(base, Pcr(ctx), lock)});
}

ZQ6_NATIVE_HOOK(KfReleaseSpinLock, Native()) {
  auto [lock, level] = zq6rt::HookArgs<GuestAddr, uint8_t>(ctx);
  sync::SpinReleaseLowering(base, Pcr(ctx), lock, level);
}

ZQ6_NATIVE_HOOK(KeAcquireSpinLockAtRaisedIrql, Native()) {
  auto [lock] = zq6rt::HookArgs<GuestAddr>(ctx);
  // Unlike KfAcquireSpinLock, this neither raises the IRQL nor returns a level; the caller is
  // already raised.
  sync::SpinAcquire(base, Pcr(ctx), lock);
}

ZQ6_NATIVE_HOOK(KeReleaseSpinLockFromRaisedIrql, Native()) {
  auto [lock] = zq6rt::HookArgs<GuestAddr>(ctx);
  sync::SpinRelease(base, lock);
}

ZQ6_NATIVE_HOOK(KeTryToAcquireSpinLockAtRaisedIrql, Native()) {
  auto [lock] = zq6rt::HookArgs<GuestAddr>(ctx);
  zq6rt::SetResult(ctx, uint32_t{sync::SpinTryAcquire(base, Pcr(ctx), lock)});
}

ZQ6_NATIVE_HOOK(RtlInitializeCriticalSection, Native()) {
  auto [cs] = zq6rt::HookArgs<GuestAddr>(ctx);
  sync::CritInit(base, cs, 0);
}

ZQ6_NATIVE_HOOK(RtlEnterCriticalSection, Native()) {
  auto [cs] = zq6rt::HookArgs<GuestAddr>(ctx);
  sync::CritEnter(base, Pcr(ctx), cs);
}

ZQ6_NATIVE_HOOK(RtlLeaveCriticalSection, Native()) {
  auto [cs] = zq6rt::HookArgs<GuestAddr>(ctx);
  sync::CritLeave(base, Pcr(ctx), cs);
}

ZQ6_NATIVE_HOOK(RtlTryEnterCriticalSection, Native()) {
  auto [cs] = zq6rt::HookArgs<GuestAddr>(ctx);
  zq6rt::SetResult(ctx, uint32_t{sync::CritTryEnter(base, Pcr(ctx), cs)});
}

ZQ6_NATIVE_HOOK(KeTlsGetValue, Native()) {
  auto [index] = zq6rt::HookArgs<uint32_t>(ctx);
  // The slot is found through the caller's PCR, r13, so one index can hold a different value on
  // each guest thread.
  zq6rt::SetResult(ctx, sync::TlsGet(base, Pcr(ctx), index));
}

ZQ6_NATIVE_HOOK(KeTlsSetValue, Native()) {
  auto [index, value] = zq6rt::HookArgs<uint32_t, uint32_t>(ctx);
  sync::TlsSet(base, Pcr(ctx), index, value);
  // TlsSet's outcome is not consulted: the guest always gets 1.
  zq6rt::SetResult(ctx, uint32_t{1});
}
