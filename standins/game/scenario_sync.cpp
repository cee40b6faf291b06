// Synchronisation as the game uses it, from guest threads of its own made with ExCreateThread: critical
// sections under contention (one set up by RtlInitializeCriticalSection, one the game lays out itself),
// recursion and try-enters, spin locks with the IRQL they raise, and TLS slots per thread. Every check
// fails on a kernel that answers r3 = 0 and does nothing. At the very end two threads stay behind, one
// holding a section while it sleeps for ever and one parked on it, as a game's threads may be when it
// exits.
#include <atomic>
#include <cstdint>
#include <string>

#include "demo_guest.h"

namespace {

using zq6lists::kImp_ExCreateThread;
using zq6lists::kImp_KeDelayExecutionThread;
using zq6lists::kImp_KeRaiseIrqlToDpcLevel;
using zq6lists::kImp_KeTlsGetValue;
using zq6lists::kImp_KeTlsSetValue;
using zq6lists::kImp_KeTryToAcquireSpinLockAtRaisedIrql;
using zq6lists::kImp_KfAcquireSpinLock;
using zq6lists::kImp_KfLowerIrql;
using zq6lists::kImp_KfReleaseSpinLock;
using zq6lists::kImp_NtClose;
using zq6lists::kImp_NtWaitForSingleObjectEx;
using zq6lists::kImp_RtlEnterCriticalSection;
using zq6lists::kImp_RtlInitializeCriticalSection;
using zq6lists::kImp_RtlLeaveCriticalSection;
using zq6lists::kImp_RtlTryEnterCriticalSection;

// The game's own functions of this scenario, at guest addresses of its code.
constexpr uint32_t kStartWrapper = 0x826F1000;
constexpr uint32_t kCountingWorker = 0x826F1010;
constexpr uint32_t kTryEnterWorker = 0x826F1020;
constexpr uint32_t kSleepingHolder = 0x826F1030;
constexpr uint32_t kParkedWaiter = 0x826F1040;

constexpr int kWorkers = 4;
constexpr uint32_t kRounds = 20000;
constexpr uint32_t kTlsSlot = 9;  // below the image's 64 slots

// The scenario's data, in a block of guest memory of its own that is never freed (the threads left
// behind keep using it). All words big-endian.
struct Layout {
  static constexpr uint32_t kSectionInit = 0x000;    // set up by RtlInitializeCriticalSection
  static constexpr uint32_t kSectionStatic = 0x040;  // laid out by the game
  static constexpr uint32_t kSectionHeld = 0x080;    // held for ever at the end
  static constexpr uint32_t kSpinLock = 0x0C0;
  static constexpr uint32_t kCounterInit = 0x100;
  static constexpr uint32_t kCounterStatic = 0x104;
  static constexpr uint32_t kCounterSpin = 0x108;
  static constexpr uint32_t kTlsWritten = 0x10C;  // workers that set their TLS value
  static constexpr uint32_t kFailures = 0x110;    // checks the workers failed
  static constexpr uint32_t kStage = 0x114;       // hand-shakes with the try-enter worker and the last two
  static constexpr uint32_t kWorkersStarted = 0x118;  // counting workers whose thread was made
  static constexpr uint32_t kHandles = 0x200;     // one word per worker
  static constexpr uint32_t kWords = 0x300;       // scratch words of the main thread
  static constexpr uint32_t kSize = 0x1000;
};

uint32_t g_data = 0;  // guest address of the scenario's block

// The calling thread's IRQL byte (PCR + 0x18).
uint8_t Irql(demo::Guest& guest) { return guest.base()[guest.ctx().r13.u32 + 0x18]; }

// Yields (KeDelayExecutionThread with a non-relative interval) until the guest word reaches the value
// `target` gives, asked again at each look.
template <class Target>
void AwaitWordReaching(demo::Guest& guest, uint32_t address, Target target) {
  const uint32_t zero = guest.scratch();
  guest.Store32(zero, 0);
  guest.Store32(zero + 4, 0);
  while (guest.Load32(address) < target()) guest.Call(kImp_KeDelayExecutionThread, {1, 0, zero});
}

void AwaitWord(demo::Guest& guest, uint32_t address, uint32_t value) {
  AwaitWordReaching(guest, address, [value] { return value; });
}

void SleepMs(demo::Guest& guest, int64_t ms) {
  const uint32_t interval = guest.scratch();
  const int64_t ticks = -ms * 10000;
  guest.Store32(interval, uint32_t(uint64_t(ticks) >> 32));
  guest.Store32(interval + 4, uint32_t(ticks));
  guest.Call(kImp_KeDelayExecutionThread, {1, 0, interval});
}

// A plain load and store, as translated code increments a shared variable.
void Increment(demo::Guest& guest, uint32_t address) { guest.Store32(address, guest.Load32(address) + 1); }

// A worker's end: its failed checks go to the shared count, under the spin lock.
void ReportFailures(demo::Guest& guest) {
  if (guest.failures() == 0) return;
  const uint32_t lock = g_data + Layout::kSpinLock;
  const uint32_t old = guest.Call(kImp_KfAcquireSpinLock, {lock});
  guest.Store32(g_data + Layout::kFailures, guest.Load32(g_data + Layout::kFailures) + guest.failures());
  guest.Call(kImp_KfReleaseSpinLock, {lock, old});
}

// An XAPI-style start wrapper: r3 the thread's entry, r4 its argument; the entry is reached through the
// indirect-call resolver, as translated code calls a function pointer.
DEMO_FUNCTION(kStartWrapper, StartWrapper) {
  PPCFunc* entry = demo::Contract()->resolve_indirect(ctx.r3.u32);
  ctx.r3.u64 = ctx.r4.u32;
  if (entry) entry(ctx, base);
}

// r3: the worker's number. Counts under both sections and the spin lock, then sets and reads its TLS slot.
DEMO_FUNCTION(kCountingWorker, CountingWorker) {
  const uint32_t n = ctx.r3.u32;
  demo::Guest guest(ctx, base);
  for (uint32_t i = 0; i < kRounds; ++i) {
    guest.Call(kImp_RtlEnterCriticalSection, {g_data + Layout::kSectionInit});
    Increment(guest, g_data + Layout::kCounterInit);
    guest.Call(kImp_RtlLeaveCriticalSection, {g_data + Layout::kSectionInit});

    guest.Call(kImp_RtlEnterCriticalSection, {g_data + Layout::kSectionStatic});
    Increment(guest, g_data + Layout::kCounterStatic);
    guest.Call(kImp_RtlLeaveCriticalSection, {g_data + Layout::kSectionStatic});

    const uint32_t old = guest.Call(kImp_KfAcquireSpinLock, {g_data + Layout::kSpinLock});
    if (i % 256 == 0) guest.Check(Irql(guest) == 2 && old == 0, "sync: the IRQL is 2 while a spin lock is held");
    Increment(guest, g_data + Layout::kCounterSpin);
    guest.Call(kImp_KfReleaseSpinLock, {g_data + Layout::kSpinLock, old});
    if (i % 256 == 0) guest.Check(Irql(guest) == old, "sync: the IRQL returns to the old level");
  }

  const uint32_t value = 0x7E570000 + n;
  guest.Check(guest.Call(kImp_KeTlsSetValue, {kTlsSlot, value}) == 1, "sync: KeTlsSetValue answers 1");
  const uint32_t lock = g_data + Layout::kSpinLock;
  const uint32_t old = guest.Call(kImp_KfAcquireSpinLock, {lock});
  Increment(guest, g_data + Layout::kTlsWritten);
  guest.Call(kImp_KfReleaseSpinLock, {lock, old});
  // Every other worker has written its own. The count of workers is read again at each look: the main
  // thread lowers it for a worker whose thread could not be made, which never writes.
  AwaitWordReaching(guest, g_data + Layout::kTlsWritten, [&guest] { return guest.Load32(g_data + Layout::kWorkersStarted); });
  guest.Check(guest.Call(kImp_KeTlsGetValue, {kTlsSlot}) == value, "sync: a TLS slot keeps its thread's value");
  ReportFailures(guest);
  ctx.r3.u64 = 0;
}

// Tries the section the main thread holds, then tells it so.
DEMO_FUNCTION(kTryEnterWorker, TryEnterWorker) {
  demo::Guest guest(ctx, base);
  guest.Check(guest.Call(kImp_RtlTryEnterCriticalSection, {g_data + Layout::kSectionStatic}) == 0,
              "sync: a try-enter of a section another thread holds fails");
  guest.Check(guest.Call(kImp_KeTryToAcquireSpinLockAtRaisedIrql, {g_data + Layout::kSpinLock}) == 0,
              "sync: a try of a held spin lock fails");
  ReportFailures(guest);
  guest.Store32(g_data + Layout::kStage, 1);
  ctx.r3.u64 = 0;
}

// Takes the section and sleeps for ever holding it.
DEMO_FUNCTION(kSleepingHolder, SleepingHolder) {
  demo::Guest guest(ctx, base);
  guest.Call(kImp_RtlEnterCriticalSection, {g_data + Layout::kSectionHeld});
  guest.Store32(g_data + Layout::kStage, 2);
  const uint32_t interval = guest.scratch();
  guest.Store32(interval, 0x80000000);  // the most negative interval: about 29000 years
  guest.Store32(interval + 4, 1);
  for (;;) guest.Call(kImp_KeDelayExecutionThread, {1, 0, interval});
}

// Parks on the section the sleeping holder keeps.
DEMO_FUNCTION(kParkedWaiter, ParkedWaiter) {
  demo::Guest guest(ctx, base);
  guest.Store32(g_data + Layout::kStage, 3);
  guest.Call(kImp_RtlEnterCriticalSection, {g_data + Layout::kSectionHeld});
  demo::Log(7, "demo check failed: sync: a thread entered a section held for ever");
}

// Starts a guest thread (through the start wrapper when asked) and returns its handle, 0 on failure.
uint32_t StartThread(demo::Guest& guest, uint32_t entry, uint32_t argument, bool wrapped) {
  const uint32_t words = g_data + Layout::kWords;
  const uint32_t status = guest.Call(
      kImp_ExCreateThread, {words, 0, words + 4, wrapped ? kStartWrapper : 0, entry, argument, 0});
  guest.Check(status == 0, "sync: ExCreateThread");
  return status == 0 ? guest.Load32(words) : 0;
}

void Join(demo::Guest& guest, uint32_t handle) {
  if (!handle) return;
  guest.Check(guest.Call(kImp_NtWaitForSingleObjectEx, {handle, 1, 0, 0}) == 0, "sync: a worker's end is waited for");
  guest.Check(guest.Call(kImp_NtClose, {handle}) == 0, "sync: a worker's handle closes");
}

bool AllocateData(demo::Guest& guest) {
  g_data = guest.AllocateBlock(Layout::kSize);
  if (!g_data) return false;
  for (uint32_t i = 0; i < Layout::kSize; i += 4) guest.Store32(g_data + i, 0);
  return true;
}

DEMO_SCENARIO(500, "sync") {
  const uint32_t failures_before = guest.failures();
  guest.Check(AllocateData(guest), "sync: guest memory for the scenario");
  if (!g_data) return;
  uint8_t* base = guest.base();

  // One section through the kernel, one laid out by the game: kind 1, lock count all ones, the rest zero.
  guest.Call(kImp_RtlInitializeCriticalSection, {g_data + Layout::kSectionInit});
  guest.Check(base[g_data + Layout::kSectionInit] == 1 && guest.Load32(g_data + Layout::kSectionInit + 16) == ~0u,
              "sync: RtlInitializeCriticalSection lays out a free section");
  base[g_data + Layout::kSectionStatic] = 1;
  guest.Store32(g_data + Layout::kSectionStatic + 16, ~0u);
  base[g_data + Layout::kSectionHeld] = 1;
  guest.Store32(g_data + Layout::kSectionHeld + 16, ~0u);

  // IRQL.
  guest.Check(guest.Call(kImp_KeRaiseIrqlToDpcLevel, {}) == 0 && Irql(guest) == 2, "sync: KeRaiseIrqlToDpcLevel");
  guest.Call(kImp_KfLowerIrql, {0});
  guest.Check(Irql(guest) == 0, "sync: KfLowerIrql");

  // Recursion three deep, a try-enter by the owner, and one by another thread while held.
  const uint32_t section = g_data + Layout::kSectionStatic;
  guest.Call(kImp_RtlEnterCriticalSection, {section});
  guest.Call(kImp_RtlEnterCriticalSection, {section});
  guest.Call(kImp_RtlEnterCriticalSection, {section});
  guest.Check(guest.Load32(section + 20) == 3, "sync: recursion three deep");
  guest.Check(guest.Call(kImp_RtlTryEnterCriticalSection, {section}) == 1, "sync: a try-enter by the owner");
  const uint32_t old = guest.Call(kImp_KfAcquireSpinLock, {g_data + Layout::kSpinLock});
  guest.Check(Irql(guest) == 2, "sync: the IRQL is 2 while a spin lock is held");
  Join(guest, StartThread(guest, kTryEnterWorker, 0, false));
  guest.Check(guest.Load32(g_data + Layout::kStage) == 1, "sync: the try-enter worker ran");
  guest.Call(kImp_KfReleaseSpinLock, {g_data + Layout::kSpinLock, old});
  guest.Check(Irql(guest) == old, "sync: KfReleaseSpinLock returns to the old level");
  for (int i = 0; i < 4; ++i) guest.Call(kImp_RtlLeaveCriticalSection, {section});
  guest.Check(guest.Load32(section + 16) == ~0u && guest.Load32(section + 20) == 0,
              "sync: four leaves free the section");

  // Contention: the workers count under both sections and the spin lock, and keep their TLS values.
  uint32_t handles[kWorkers];
  guest.Store32(g_data + Layout::kWorkersStarted, kWorkers);
  for (int n = 0; n < kWorkers; ++n) {
    handles[n] = StartThread(guest, kCountingWorker, uint32_t(n), n % 2 == 1);
    if (!handles[n]) guest.Store32(g_data + Layout::kWorkersStarted, guest.Load32(g_data + Layout::kWorkersStarted) - 1);
  }
  for (uint32_t handle : handles) Join(guest, handle);
  const uint32_t total = kWorkers * kRounds;
  guest.Check(guest.Load32(g_data + Layout::kCounterInit) == total, "sync: counter under RtlInitializeCriticalSection");
  guest.Check(guest.Load32(g_data + Layout::kCounterStatic) == total, "sync: counter under a static section");
  guest.Check(guest.Load32(g_data + Layout::kCounterSpin) == total, "sync: counter under a spin lock");
  guest.Check(guest.Load32(g_data + Layout::kFailures) == 0, "sync: the workers' own checks");
  guest.Check(guest.Load32(section + 16) == ~0u, "sync: the sections are free after the workers");

  if (guest.failures() == failures_before) demo::Log(1, "demo: sync scenarios passed");
}

// Last: a thread holds a section and sleeps for ever, another parks on it; the game ends with both.
DEMO_SCENARIO(990, "threads left behind") {
  if (!g_data) return;
  guest.Store32(g_data + Layout::kStage, 0);
  // A thread that could not be made (its check failed) is not waited for.
  const uint32_t holder = StartThread(guest, kSleepingHolder, 0, false);
  if (holder) AwaitWord(guest, g_data + Layout::kStage, 2);
  const uint32_t waiter = holder ? StartThread(guest, kParkedWaiter, 0, true) : 0;
  if (waiter) AwaitWord(guest, g_data + Layout::kStage, 3);
  SleepMs(guest, 20);  // the waiter reaches its park
  if (holder) guest.Call(kImp_NtClose, {holder});
  if (waiter) guest.Call(kImp_NtClose, {waiter});
  demo::Log(1, "demo: two threads stay behind, one parked on a section held for ever");
}

}  // namespace
