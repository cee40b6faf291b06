// The game's threads as the game sees them: exit codes read from the thread object, suspended creation,
// the "handle" that is the thread object itself, processors from the creation flags, suspension of a
// thread by itself and by another, affinity, base priority, delays, the process type, critical regions,
// TLS slot allocation, ExTerminateThread and a wait on a thread object whose handle is already closed.
// Nothing is checked that only one kernel defines (thread ids, handle values). At the very end three
// threads stay behind: one delaying for ever, one suspended by itself and one waiting on an event nobody
// sets.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "demo_guest.h"
#include "kernel/nt_status.h"

namespace {

using namespace zq6lists;

// The game's own functions of this scenario.
constexpr uint32_t kReturnCode = 0x826F3000;
constexpr uint32_t kStartWrapper = 0x826F3010;
constexpr uint32_t kMarkRan = 0x826F3020;
constexpr uint32_t kReportBlocks = 0x826F3030;
constexpr uint32_t kSelfSuspender = 0x826F3040;
constexpr uint32_t kDelayCounter = 0x826F3050;
constexpr uint32_t kTerminator = 0x826F3060;
constexpr uint32_t kTlsHolder = 0x826F3070;
constexpr uint32_t kAwaitGo = 0x826F3080;
constexpr uint32_t kDelayForEver = 0x826F3090;
constexpr uint32_t kWaitForEver = 0x826F30A0;

constexpr uint32_t kMainEntry = 0x823B51E0;
constexpr uint32_t kTicksPerMs = 50'000;  // the guest tick counter runs at 50 MHz
namespace status = zq6k::status;

// KTHREAD and PCR fields the game reads.
constexpr uint32_t kPcrCurrentThread = 0x100, kPcrProcessor = 0x10C;
constexpr uint32_t kThreadBasePriority = 0x070, kThreadCriticalRegion = 0x0B0, kThreadProcessor = 0x0BF,
                   kThreadExitStatus = 0x140, kThreadStartAddress = 0x150, kThreadCreationFlags = 0x16C;

// The scenario's block of guest memory (never freed: the threads left behind use it). Big-endian words.
struct Layout {
  static constexpr uint32_t kRan = 0x000;
  static constexpr uint32_t kSeen = 0x010;        // kReportBlocks: three words per report (KTHREAD, PCR processor, KTHREAD processor)
  static constexpr uint32_t kReported = 0x070;    // reports written
  static constexpr uint32_t kHandle = 0x080;      // a self-suspender's own handle
  static constexpr uint32_t kSuspending = 0x084;  // the self-suspender is about to suspend itself
  static constexpr uint32_t kResumed = 0x088;     // ... and went on
  static constexpr uint32_t kCount = 0x090;       // the delay counter's count
  static constexpr uint32_t kStop = 0x094;
  static constexpr uint32_t kAfterTerminate = 0x098;
  static constexpr uint32_t kGo = 0x09C;
  static constexpr uint32_t kTlsSlot = 0x0A0;     // kTlsHolder: the slot, its state and what it read
  static constexpr uint32_t kTlsStage = 0x0A4;
  static constexpr uint32_t kTlsRead = 0x0A8;
  static constexpr uint32_t kProcessType = 0x0AC;
  static constexpr uint32_t kLeftHandle = 0x0B0;   // the suspender left behind
  static constexpr uint32_t kLeftStage = 0x0B4;
  static constexpr uint32_t kEvent = 0x0C0;        // 16 bytes: an event nobody sets
  static constexpr uint32_t kInterval = 0x0E0;     // one second, for the thread left delaying
  static constexpr uint32_t kWords = 0x100;        // out words of the main thread's calls
  static constexpr uint32_t kSize = 0x1000;
};

uint32_t g_data = 0;

uint32_t Word(uint32_t offset) { return g_data + offset; }

void Delay(demo::Guest& guest, int64_t ticks_100ns) {
  const uint32_t interval = guest.scratch();
  guest.Store32(interval, uint32_t(uint64_t(ticks_100ns) >> 32));
  guest.Store32(interval + 4, uint32_t(ticks_100ns));
  guest.Call(kImp_KeDelayExecutionThread, {1, 0, interval});
}
void SleepMs(demo::Guest& guest, int64_t ms) { Delay(guest, -ms * 10000); }

// Sleeps in 1 ms steps until the word reaches value; false after about five seconds.
bool AwaitWord(demo::Guest& guest, uint32_t address, uint32_t value) {
  for (int i = 0; i < 5000; ++i) {
    if (guest.Load32(address) >= value) return true;
    SleepMs(guest, 1);
  }
  return guest.Load32(address) >= value;
}

uint32_t OwnKThread(demo::Guest& guest) { return guest.Load32(guest.ctx().r13.u32 + kPcrCurrentThread); }
uint32_t Pcr(demo::Guest& guest) { return guest.ctx().r13.u32; }

// r3: n. Returns 0xC0DE0000 + n.
DEMO_FUNCTION(kReturnCode, ReturnCode) { ctx.r3.u64 = 0xC0DE0000u + ctx.r3.u32; }

// r3 the entry, r4 its argument, as an XAPI start routine calls it.
DEMO_FUNCTION(kStartWrapper, StartWrapper) {
  PPCFunc* entry = demo::Contract()->resolve_indirect(ctx.r3.u32);
  ctx.r3.u64 = ctx.r4.u32;
  if (entry) entry(ctx, base);
}

DEMO_FUNCTION(kMarkRan, MarkRan) {
  demo::Store32(base, Word(Layout::kRan), 1);
  ctx.r3.u64 = 0;
}

// r3: the report's number. Writes what the thread finds at its own PCR and KTHREAD.
DEMO_FUNCTION(kReportBlocks, ReportBlocks) {
  demo::Guest guest(ctx, base);
  const uint32_t n = ctx.r3.u32, at = Word(Layout::kSeen) + 12 * n;
  guest.Store32(at, OwnKThread(guest));
  guest.Store32(at + 4, base[Pcr(guest) + kPcrProcessor]);
  guest.Store32(at + 8, base[OwnKThread(guest) + kThreadProcessor]);
  guest.Store32(Word(Layout::kProcessType), guest.Call(kImp_KeGetCurrentProcessType, {}));
  guest.Store32(Word(Layout::kReported), guest.Load32(Word(Layout::kReported)) + 1);
  ctx.r3.u64 = 0;
}

// Suspends itself through its own handle (handed over in guest memory) and goes on once resumed.
DEMO_FUNCTION(kSelfSuspender, SelfSuspender) {
  demo::Guest guest(ctx, base);
  const uint32_t handle = guest.Load32(Word(Layout::kHandle));
  guest.Store32(Word(Layout::kSuspending), 1);
  guest.Call(kImp_NtSuspendThread, {handle, 0});
  guest.Store32(Word(Layout::kResumed), 1);
  ctx.r3.u64 = 0;
}

DEMO_FUNCTION(kDelayCounter, DelayCounter) {
  demo::Guest guest(ctx, base);
  while (!guest.Load32(Word(Layout::kStop))) {
    SleepMs(guest, 1);
    guest.Store32(Word(Layout::kCount), guest.Load32(Word(Layout::kCount)) + 1);
  }
  ctx.r3.u64 = 0;
}

DEMO_FUNCTION(kTerminator, Terminator) {
  demo::Guest guest(ctx, base);
  guest.Call(kImp_ExTerminateThread, {0x1234});
  guest.Store32(Word(Layout::kAfterTerminate), 1);
  ctx.r3.u64 = 0;
}

// Sets its own value of the slot, then reads it again once the main thread freed the slot.
DEMO_FUNCTION(kTlsHolder, TlsHolder) {
  demo::Guest guest(ctx, base);
  const uint32_t slot = guest.Load32(Word(Layout::kTlsSlot));
  guest.Call(kImp_KeTlsSetValue, {slot, 0x55AA55AA});
  guest.Store32(Word(Layout::kTlsStage), 1);
  AwaitWord(guest, Word(Layout::kTlsStage), 2);
  guest.Store32(Word(Layout::kTlsRead), guest.Call(kImp_KeTlsGetValue, {slot}));
  guest.Store32(Word(Layout::kTlsStage), 3);
  ctx.r3.u64 = 0;
}

DEMO_FUNCTION(kAwaitGo, AwaitGo) {
  demo::Guest guest(ctx, base);
  AwaitWord(guest, Word(Layout::kGo), 1);
  ctx.r3.u64 = 7;
}

DEMO_FUNCTION(kDelayForEver, DelayForEver) {
  demo::Guest guest(ctx, base);
  for (;;) guest.Call(kImp_KeDelayExecutionThread, {1, 0, Word(Layout::kInterval)});
}

DEMO_FUNCTION(kWaitForEver, WaitForEver) {
  demo::Guest guest(ctx, base);
  guest.Store32(Word(Layout::kLeftStage), guest.Load32(Word(Layout::kLeftStage)) + 1);
  guest.Call(kImp_KeWaitForSingleObject, {Word(Layout::kEvent), 0, 0, 0, 0});
  demo::Log(7, "demo check failed: threads: a wait on an event nobody sets ended");
}

// Creates a thread; its handle (0 when the creation failed).
uint32_t Create(demo::Guest& guest, uint32_t entry, uint32_t argument, uint32_t flags, uint32_t wrapper = 0) {
  const uint32_t out = Word(Layout::kWords);
  guest.Store32(out, 0);
  const uint32_t status = guest.Call(kImp_ExCreateThread, {out, 0, out + 4, wrapper, entry, argument, flags});
  guest.Check(status == 0, "threads: ExCreateThread");
  return status == 0 ? guest.Load32(out) : 0;
}

bool WaitHandle(demo::Guest& guest, uint32_t handle) {
  return handle && guest.Call(kImp_NtWaitForSingleObjectEx, {handle, 1, 0, 0}) == 0;
}

// The thread object of a handle (ObReferenceObjectByHandle); 0 when refused.
uint32_t ObjectOf(demo::Guest& guest, uint32_t handle) {
  const uint32_t out = Word(Layout::kWords) + 8;
  guest.Store32(out, 0);
  return guest.Call(kImp_ObReferenceObjectByHandle, {handle, 0, out}) == 0 ? guest.Load32(out) : 0;
}

// The exit status the thread object holds, read after waiting for the thread's end.
uint32_t ExitStatusOf(demo::Guest& guest, uint32_t handle) {
  if (!WaitHandle(guest, handle)) return 0xFFFFFFFF;
  const uint32_t object = ObjectOf(guest, handle);
  if (!object) return 0xFFFFFFFF;
  const uint32_t status = guest.Load32(object + kThreadExitStatus);
  guest.Call(kImp_ObDereferenceObject, {object});
  return status;
}

void Close(demo::Guest& guest, uint32_t handle) {
  if (handle) guest.Check(guest.Call(kImp_NtClose, {handle}) == 0, "threads: a thread handle closes");
}

bool AllocateData(demo::Guest& guest) {
  g_data = guest.AllocateBlock(Layout::kSize);
  if (!g_data) return false;
  for (uint32_t i = 0; i < Layout::kSize; i += 4) guest.Store32(g_data + i, 0);
  return true;
}

void ExitCodes(demo::Guest& guest) {
  const uint32_t plain = Create(guest, kReturnCode, 7, 0);
  guest.Check(ExitStatusOf(guest, plain) == 0xC0DE0007, "threads: a plain entry's r3 is its exit status");
  guest.Check(guest.Call(kImp_NtSuspendThread, {plain, 0}) == status::kThreadIsTerminating,
              "threads: NtSuspendThread of an ended thread");

  // Affinity and base priority, on the ended thread's object (its handle is still open).
  const uint32_t object = ObjectOf(guest, plain);
  guest.Check(object != 0, "threads: ObReferenceObjectByHandle of a thread");
  if (object) {
    uint8_t* k = guest.base() + object;
    const uint32_t previous = Word(Layout::kWords) + 12;
    const uint32_t processor = k[kThreadProcessor];
    guest.Check(guest.Call(kImp_KeSetAffinityThread, {object, 0x04, previous}) == 0 &&
                    guest.Load32(previous) == 1u << processor && k[kThreadProcessor] == 2,
                "threads: KeSetAffinityThread 0x04 moves to processor 2 and reports the previous one");
    guest.Check(guest.Call(kImp_KeSetAffinityThread, {object, 0, previous}) == status::kInvalidParameter,
                "threads: KeSetAffinityThread 0");
    struct Case {
      int32_t increment;
      uint32_t previous_class;
      uint8_t byte;
    };
    for (const Case c : {Case{16, 0, 16}, Case{40, 0, 31}, Case{-20, 2, 0}, Case{0, 0xFFFFFFFF, 0}}) {
      guest.Check(guest.Call(kImp_KeSetBasePriorityThread, {object, uint32_t(c.increment)}) == c.previous_class &&
                      k[kThreadBasePriority] == c.byte,
                  "threads: KeSetBasePriorityThread");
    }
    guest.Call(kImp_ObDereferenceObject, {object});
  }
  Close(guest, plain);

  const uint32_t wrapped = Create(guest, kReturnCode, 8, 0, kStartWrapper);
  guest.Check(ExitStatusOf(guest, wrapped) == 0, "threads: a start wrapper's thread ends with 0");
  Close(guest, wrapped);
}

void SuspendedCreation(demo::Guest& guest) {
  const uint32_t handle = Create(guest, kMarkRan, 0, 0x01);
  SleepMs(guest, 20);
  guest.Check(guest.Load32(Word(Layout::kRan)) == 0, "threads: a thread created suspended has not run");
  const uint32_t previous = Word(Layout::kWords) + 16;
  guest.Check(guest.Call(kImp_NtResumeThread, {handle, previous}) == 0 && guest.Load32(previous) == 1,
              "threads: NtResumeThread reports 1");
  guest.Check(WaitHandle(guest, handle) && guest.Load32(Word(Layout::kRan)) == 1,
              "threads: the resumed thread ran");
  Close(guest, handle);
}

void BlocksAndProcessors(demo::Guest& guest) {
  const uint32_t flags[] = {0x80, 0x01000080, 0x20000080, 0x80000080};
  uint32_t handles[4];
  for (uint32_t n = 0; n < 4; ++n) {
    handles[n] = Create(guest, kReportBlocks, n, flags[n]);
    guest.Check(AwaitWord(guest, Word(Layout::kReported), n + 1), "threads: the thread reported");
  }
  guest.Check(handles[0] == guest.Load32(Word(Layout::kSeen)),
              "threads: with flag 0x80 the handle is the word at the thread's PCR + 0x100");
  const uint32_t expected[] = {0, 5, 5};
  for (uint32_t n = 1; n < 4; ++n) {
    const uint32_t at = Word(Layout::kSeen) + 12 * n;
    guest.Check(guest.Load32(at + 4) == expected[n - 1] && guest.Load32(at + 8) == expected[n - 1],
                "threads: the processor of the creation flags");
  }
  guest.Check(guest.Load32(Word(Layout::kProcessType)) == guest.Call(kImp_KeGetCurrentProcessType, {}),
              "threads: KeGetCurrentProcessType is the same on the main thread and on a worker");
}

void Suspension(demo::Guest& guest) {
  // By itself: it goes on only after another thread resumes it.
  const uint32_t self = Create(guest, kSelfSuspender, 0, 0x01);
  guest.Store32(Word(Layout::kHandle), self);
  guest.Call(kImp_NtResumeThread, {self, 0});
  guest.Check(AwaitWord(guest, Word(Layout::kSuspending), 1), "threads: the self-suspender runs");
  SleepMs(guest, 20);
  guest.Check(guest.Load32(Word(Layout::kResumed)) == 0, "threads: a thread suspended by itself stays suspended");
  const uint32_t previous = Word(Layout::kWords) + 16;
  bool resumed = false;
  for (int i = 0; i < 2000 && !resumed; ++i) {  // until its suspension has happened
    guest.Call(kImp_NtResumeThread, {self, previous});
    resumed = guest.Load32(previous) == 1;
    if (!resumed) SleepMs(guest, 1);
  }
  guest.Check(resumed && WaitHandle(guest, self) && guest.Load32(Word(Layout::kResumed)) == 1,
              "threads: the self-suspended thread goes on once resumed");
  Close(guest, self);

  // By another thread: a worker counting in a delay loop stops at its next delay.
  const uint32_t counter = Create(guest, kDelayCounter, 0, 0);
  guest.Check(AwaitWord(guest, Word(Layout::kCount), 3), "threads: the delay counter counts");
  guest.Check(guest.Call(kImp_NtSuspendThread, {counter, previous}) == 0 && guest.Load32(previous) == 0,
              "threads: NtSuspendThread of another thread");
  uint32_t settled = guest.Load32(Word(Layout::kCount));
  for (int i = 0; i < 100; ++i) {  // it stops within a few delays
    SleepMs(guest, 5);
    const uint32_t now = guest.Load32(Word(Layout::kCount));
    if (now == settled) break;
    settled = now;
  }
  SleepMs(guest, 30);
  guest.Check(guest.Load32(Word(Layout::kCount)) == settled, "threads: a suspended worker stops counting");
  guest.Check(guest.Call(kImp_NtResumeThread, {counter, previous}) == 0 && guest.Load32(previous) == 1,
              "threads: the worker's resume reports 1");
  guest.Check(AwaitWord(guest, Word(Layout::kCount), settled + 2), "threads: the resumed worker counts again");
  guest.Store32(Word(Layout::kStop), 1);
  guest.Check(WaitHandle(guest, counter), "threads: the delay counter ends");
  Close(guest, counter);
}

void MainThreadAndDelays(demo::Guest& guest) {
  guest.Check(guest.Load32(OwnKThread(guest) + kThreadStartAddress) == kMainEntry,
              "threads: the main thread's start address is the image's entry");
  guest.Check(guest.Load32(OwnKThread(guest) + kThreadCreationFlags) == 0, "threads: the main thread's creation flags");

  uint64_t (*const ticks)() = demo::Contract()->guest_tick_count;
  Delay(guest, -5000);
  Delay(guest, 0);
  Delay(guest, -1);
  const uint64_t before = ticks();
  Delay(guest, -20000);
  guest.Check(ticks() - before >= 2 * kTicksPerMs, "threads: a 2 ms delay lasts at least 2 ms");

  const uint32_t region = OwnKThread(guest) + kThreadCriticalRegion;
  const uint32_t count = guest.Load32(region);
  guest.Call(kImp_KeEnterCriticalRegion, {});
  guest.Check(guest.Load32(region) == count - 1, "threads: KeEnterCriticalRegion counts down");
  guest.Call(kImp_KeLeaveCriticalRegion, {});
  guest.Check(guest.Load32(region) == count, "threads: KeLeaveCriticalRegion counts back");
}

void TlsSlots(demo::Guest& guest) {
  std::vector<uint32_t> slots;
  for (uint32_t slot; (slot = guest.Call(kImp_KeTlsAlloc, {})) != 0xFFFFFFFF && slots.size() < 300;) slots.push_back(slot);
  std::vector<uint32_t> sorted = slots;
  std::sort(sorted.begin(), sorted.end());
  guest.Check(!slots.empty() && std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end(),
              "threads: KeTlsAlloc hands out distinct slots");
  guest.Check(sorted.empty() || sorted.back() < 64, "threads: no slot at or above the image's 64");
  if (slots.empty()) return;

  const uint32_t slot = slots.front();
  guest.Store32(Word(Layout::kTlsSlot), slot);
  const uint32_t holder = Create(guest, kTlsHolder, 0, 0);
  guest.Check(AwaitWord(guest, Word(Layout::kTlsStage), 1), "threads: the TLS holder set its value");
  guest.Check(guest.Call(kImp_KeTlsFree, {slot}) == 1, "threads: KeTlsFree gives 1");
  guest.Store32(Word(Layout::kTlsStage), 2);
  guest.Check(AwaitWord(guest, Word(Layout::kTlsStage), 3) && guest.Load32(Word(Layout::kTlsRead)) == 0,
              "threads: a freed slot reads 0 on another thread");
  guest.Check(WaitHandle(guest, holder), "threads: the TLS holder ends");
  Close(guest, holder);

  guest.Check(guest.Call(kImp_KeTlsFree, {0xFFFFFFFF}) == 0, "threads: KeTlsFree of 0xFFFFFFFF gives 0");
  guest.Check(guest.Call(kImp_KeTlsFree, {300}) == 1, "threads: KeTlsFree of slot 300 gives 1");
  for (size_t i = 1; i < slots.size(); ++i) guest.Call(kImp_KeTlsFree, {slots[i]});
}

void Termination(demo::Guest& guest) {
  const uint32_t handle = Create(guest, kTerminator, 0, 0);
  guest.Check(ExitStatusOf(guest, handle) == 0x1234, "threads: ExTerminateThread's status is the exit status");
  guest.Check(guest.Load32(Word(Layout::kAfterTerminate)) == 0, "threads: the code after ExTerminateThread never runs");
  Close(guest, handle);

  // The object stays waitable after its handle is closed, while the game holds its address.
  guest.Store32(Word(Layout::kGo), 0);
  const uint32_t waited = Create(guest, kAwaitGo, 0, 0);
  const uint32_t object = ObjectOf(guest, waited);
  guest.Check(object != 0, "threads: ObReferenceObjectByHandle of a running thread");
  Close(guest, waited);
  guest.Store32(Word(Layout::kGo), 1);
  if (object) {
    guest.Check(guest.Call(kImp_KeWaitForSingleObject, {object, 0, 0, 0, 0}) == 0 &&
                    guest.Load32(object + kThreadExitStatus) == 7,
                "threads: a wait on a thread object whose handle is closed ends with the thread");
    guest.Call(kImp_ObDereferenceObject, {object});
  }
}

DEMO_SCENARIO(550, "threads") {
  const uint32_t failures_before = guest.failures();
  guest.Check(AllocateData(guest), "threads: guest memory for the scenario");
  if (!g_data) return;
  MainThreadAndDelays(guest);
  ExitCodes(guest);
  SuspendedCreation(guest);
  BlocksAndProcessors(guest);
  Suspension(guest);
  TlsSlots(guest);
  Termination(guest);
  if (guest.failures() == failures_before) demo::Log(1, "demo: thread scenarios passed");
}

// Last: threads the game leaves behind when it ends, as a game's threads may be.
DEMO_SCENARIO(980, "threads left delaying, suspended and waiting") {
  if (!g_data) return;
  const int64_t second = -10'000'000;
  guest.Store32(Word(Layout::kInterval), uint32_t(uint64_t(second) >> 32));
  guest.Store32(Word(Layout::kInterval) + 4, uint32_t(second));
  Close(guest, Create(guest, kDelayForEver, 0, 0));

  guest.Store32(Word(Layout::kHandle), 0);
  guest.Store32(Word(Layout::kSuspending), 0);
  const uint32_t suspender = Create(guest, kSelfSuspender, 0, 0x01);
  guest.Store32(Word(Layout::kHandle), suspender);
  guest.Call(kImp_NtResumeThread, {suspender, 0});
  AwaitWord(guest, Word(Layout::kSuspending), 1);

  // An event the game lays out itself: notification, not set.
  guest.base()[Word(Layout::kEvent)] = 0;
  guest.base()[Word(Layout::kEvent) + 2] = 4;
  Close(guest, Create(guest, kWaitForEver, 0, 0));
  AwaitWord(guest, Word(Layout::kLeftStage), 1);
  SleepMs(guest, 20);  // the suspender and the waiter reach their waits
  Close(guest, suspender);
  demo::Log(1, "demo: three threads stay behind, delaying, suspended and waiting for ever");
}

}  // namespace
