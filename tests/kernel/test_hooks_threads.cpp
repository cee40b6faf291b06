// The native thread hooks over the process-wide native memory, with guest entries that are host
// functions in a test function table. Cases that depend on what a process does first (thread ids, the
// executable's defaults, the selection, the quiesce, a shrunken heap) run in child processes of their own.
#include <gtest/gtest.h>

#include <rex/testing/import_calls.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/hooks_objects.h"
#include "kernel/hooks_threads.h"
#include "kernel/sync/objects.h"
#include "kernel/sync/sync.h"
#include "kernel/thread/thread_records.h"
#include "rt/boundary.h"
#include "rt/fatal_end.h"
#include "support/in_child.h"
#include "support/mapping_count.h"
#include "support/stack_overflow.h"
#include "thread_world.h"

namespace {

using thread_test::Eventually;
using thread_test::World;
using zq6k::thread::KThread;
using zq6k::thread::Pcr;
namespace detail = zq6rt::hooks::detail;

constexpr uint32_t kNoMemory = 0xC0000017;

// Guest addresses of the test's entries.
constexpr uint32_t kReturnPlus = 0x82100000;
constexpr uint32_t kWrapper = 0x82100010;
constexpr uint32_t kRecordRan = 0x82100020;
constexpr uint32_t kSelfSuspend = 0x82100030;
constexpr uint32_t kDelayLoop = 0x82100040;
constexpr uint32_t kTerminate = 0x82100050;
constexpr uint32_t kHoldTls = 0x82100060;
constexpr uint32_t kAwaitRelease = 0x82100070;
constexpr uint32_t kDelayOnce = 0x82100080;
constexpr uint32_t kTimedDelay = 0x82100090;
constexpr uint32_t kRecordName = 0x821000A0;
constexpr uint32_t kInspect = 0x821000B0;
constexpr uint32_t kTouchGuard = 0x821000C0;
constexpr uint32_t kOverflowStack = 0x821000D0;

std::atomic<int> g_ran{0};
std::atomic<int> g_resumed{0};
std::atomic<uint32_t> g_count{0};
std::atomic<bool> g_stop{false};
std::atomic<bool> g_after_terminate{false};
std::atomic<int> g_tls_stage{0};
std::atomic<uint32_t> g_tls_read{0};
std::atomic<bool> g_release{false};
std::atomic<int> g_delay_stage{0};

uint32_t Call(PPCFunc* hook, PPCContext& ctx, std::initializer_list<uint32_t> args) {
  PPCRegister* r = &ctx.r3;
  for (uint32_t a : args) (r++)->u64 = a;
  hook(ctx, World::Get().base());
  return ctx.r3.u32;
}

void DelayFor(PPCContext& ctx, uint8_t* base, int64_t interval) {
  const uint32_t at = (ctx.r1.u32 & ~15u) - 64;
  zq6k::mem::StoreBE<int64_t>(base + at, interval);
  Call(__wrap___imp__KeDelayExecutionThread, ctx, {1, 0, at});
}

void ReturnPlus(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 0xABCD0000u + ctx.r3.u32; }
void Wrapper(PPCContext& ctx, uint8_t* base) {
  PPCFunc* entry = rex::runtime::ResolveIndirectFunction(ctx.r3.u32);
  ctx.r3.u64 = ctx.r4.u32;
  entry(ctx, base);
}
void RecordRan(PPCContext& ctx, uint8_t*) {
  g_ran.fetch_add(1);
  ctx.r3.u64 = 0;
}
std::atomic<uint32_t> g_self_handle{0};
void SelfSuspend(PPCContext& ctx, uint8_t*) {
  g_ran.fetch_add(1);
  Call(__wrap___imp__NtSuspendThread, ctx, {g_self_handle.load(), 0});
  g_resumed.fetch_add(1);
}
void DelayLoop(PPCContext& ctx, uint8_t* base) {
  while (!g_stop.load()) {
    DelayFor(ctx, base, -10000);  // 1 ms
    g_count.fetch_add(1);
  }
}
void Terminate(PPCContext& ctx, uint8_t*) {
  Call(__wrap___imp__ExTerminateThread, ctx, {0x1234});
  g_after_terminate = true;
}
// r3: a TLS slot. Sets its value, then reads it again once told.
void HoldTls(PPCContext& ctx, uint8_t*) {
  const uint32_t slot = ctx.r3.u32;
  zq6k::sync::TlsSet(World::Get().base(), ctx.r13.u32, slot, 0x55AA);
  g_tls_stage = 1;
  while (g_tls_stage.load() != 2) std::this_thread::sleep_for(std::chrono::microseconds(100));
  g_tls_read = zq6k::sync::TlsGet(World::Get().base(), ctx.r13.u32, slot);
  g_tls_stage = 3;
}
void AwaitRelease(PPCContext& ctx, uint8_t*) {
  while (!g_release.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  ctx.r3.u64 = 5;
}
// r3: the address of a big-endian interval. Delays once with it.
void DelayOnce(PPCContext& ctx, uint8_t*) {
  g_delay_stage = 1;
  Call(__wrap___imp__KeDelayExecutionThread, ctx, {1, 0, ctx.r3.u32});
  g_delay_stage = 2;
}

// r3: the address of a big-endian interval. Delays once with it, measuring the delay, on a host thread
// the test can signal.
std::atomic<pid_t> g_delaying{0};  // the host thread's id: a signal after its end finds nobody
std::atomic<int64_t> g_delay_ns{0};
void TimedDelay(PPCContext& ctx, uint8_t*) {
  g_delaying = pid_t(syscall(SYS_gettid));
  g_delay_stage = 1;
  const auto start = std::chrono::steady_clock::now();
  Call(__wrap___imp__KeDelayExecutionThread, ctx, {1, 0, ctx.r3.u32});
  g_delay_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  g_delay_stage = 2;
}

// r3: the index of the name slot to fill with the host thread's kernel name.
char g_names[2][16];
void RecordName(PPCContext& ctx, uint8_t*) { prctl(PR_GET_NAME, g_names[ctx.r3.u32]); }

// Counts in g_stale a thread whose own pieces do not read as a new thread's (records zero but for
// their fields, every TLS slot 0, the stack body 0xBE below r1), then leaves them as a busy thread
// would: every TLS slot set, the stack written, a critical region entered, the priority raised.
std::atomic<uint32_t> g_stale{0};
std::atomic<uint32_t> g_stack_low{0};  // the last inspected thread's stack body
void Inspect(PPCContext& ctx, uint8_t* base) {
  const uint32_t pcr = ctx.r13.u32;
  const uint32_t k = Pcr::CurrentThread::Load(base + pcr);
  const uint32_t low = KThread::StackLimit::Load(base + k), high = KThread::StackBase::Load(base + k);
  const uint32_t r1 = ctx.r1.u32;
  bool fresh = high - low == 0x10000 && r1 > low && r1 < high && Pcr::StackLow::Load(base + pcr) == low &&
               KThread::SignalState::Load(base + k) == 0 && KThread::CriticalRegion::Load(base + k) == 0 &&
               KThread::BasePriority::Load(base + k) == 0 && KThread::SuspendCount::Load(base + k) == 0 &&
               KThread::Terminated::Load(base + k) == 0 && KThread::ExitStatus::Load(base + k) == 0;
  for (uint32_t slot = 0; slot < thread_test::kTlsSlots; ++slot) {
    fresh = fresh && zq6k::sync::TlsGet(base, pcr, slot) == 0;
  }
  fresh = fresh && std::all_of(base + low, base + r1, [](uint8_t b) { return b == 0xBE; });
  if (!fresh) g_stale.fetch_add(1);
  g_stack_low = low;
  for (uint32_t slot = 0; slot < thread_test::kTlsSlots; ++slot) zq6k::sync::TlsSet(base, pcr, slot, ~0u);
  std::memset(base + low, 0x5A, r1 - low);
  Call(__wrap___imp__KeEnterCriticalRegion, ctx, {});
  Call(__wrap___imp__KeSetBasePriorityThread, ctx, {k, 20});
  ctx.r3.u64 = 0;
}
// r3: 0 to write just below the stack body, 1 just above it. Ends the process as a success (so that a
// death test fails) when the stack is not the last inspected thread's.
void TouchGuard(PPCContext& ctx, uint8_t* base) {
  const uint32_t k = Pcr::CurrentThread::Load(base + ctx.r13.u32);
  const uint32_t low = KThread::StackLimit::Load(base + k), high = KThread::StackBase::Load(base + k);
  if (low != g_stack_low.load()) {
    std::fputs("not on the stack an ended thread left\n", stderr);
    std::_Exit(0);
  }
  volatile uint8_t* guard = base + (ctx.r3.u32 == 0 ? low - 1 : high);
  *guard = 1;
}

volatile uint64_t g_overflow_sink = 0;
// Overflows the host stack of the thread it runs on, as a game's runaway recursion does.
void OverflowStack(PPCContext&, uint8_t*) { g_overflow_sink = zq6test::OverflowTheStack(); }

struct Created {
  uint32_t status;
  uint32_t handle;   // as written
  uint32_t id;
  uint32_t kthread;  // 0 when none
};

class NativeThreads : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    World& w = World::Get();
    w.Define(kReturnPlus, &ReturnPlus);
    w.Define(kWrapper, &Wrapper);
    w.Define(kRecordRan, &RecordRan);
    w.Define(kSelfSuspend, &SelfSuspend);
    w.Define(kDelayLoop, &DelayLoop);
    w.Define(kTerminate, &Terminate);
    w.Define(kHoldTls, &HoldTls);
    w.Define(kAwaitRelease, &AwaitRelease);
    w.Define(kDelayOnce, &DelayOnce);
    w.Define(kTimedDelay, &TimedDelay);
    w.Define(kRecordName, &RecordName);
    w.Define(kInspect, &Inspect);
  }
  void SetUp() override {
    for (const char* selector : {"ZQ6_THREADS", "ZQ6_OBJECTS"}) {
      const char* v = std::getenv(selector);
      if (v && *v && std::string(v) != "native") GTEST_SKIP() << selector << " selects the SDK";
    }
    ASSERT_NE(zq6k::mem::GlobalMemory(), nullptr);
    ASSERT_TRUE(detail::NativeThreadsActive());
    g_ran = 0;
    g_resumed = 0;
    g_count = 0;
    g_stop = false;
    g_release = false;
    g_tls_stage = 0;
    g_delay_stage = 0;
  }

  World& w() { return World::Get(); }
  uint8_t* base() { return w().base(); }

  Created Create(uint32_t entry, uint32_t context = 0, uint32_t flags = 0, uint32_t wrapper = 0, uint32_t stack = 0,
                 bool handle = true) {
    PPCContext ctx = w().Creator();
    const uint32_t out = w().Words();
    w().Store32(out, 0xEEEEEEEE);
    w().Store32(out + 4, 0xEEEEEEEE);
    Created c{};
    c.status = Call(__wrap___imp__ExCreateThread, ctx, {handle ? out : 0, stack, out + 4, wrapper, entry, context, flags});
    c.handle = w().Load32(out);
    c.id = w().Load32(out + 4);
    if (c.status == 0) c.kthread = flags & 0x80 ? c.handle : detail::ObjectOfHandle(c.handle);
    return c;
  }

  // Waits for the thread's end through its object.
  void Join(uint32_t kthread) {
    ASSERT_NE(kthread, 0u);
    EXPECT_EQ(zq6k::sync::Wait(base(), &kthread, 1, false, zq6k::sync::kInfinite), 0u);
  }
  void Close(uint32_t handle) { EXPECT_TRUE(detail::NativeObjectClose(handle)); }

  uint32_t CreatorCall(PPCFunc* hook, std::initializer_list<uint32_t> args) {
    PPCContext ctx = w().Creator();
    return Call(hook, ctx, args);
  }
};

TEST_F(NativeThreads, ExitCodeIsTheEntrysR3OrZeroWithAWrapper) {
  const Created plain = Create(kReturnPlus, 7);
  ASSERT_EQ(plain.status, 0u);
  EXPECT_EQ(plain.handle >> 24, 0x7Du) << "a native object handle";
  Join(plain.kthread);
  EXPECT_EQ(KThread::ExitStatus::Load(base() + plain.kthread), 0xABCD0007u);
  EXPECT_EQ(KThread::Terminated::Load(base() + plain.kthread), 1);
  EXPECT_EQ(KThread::StartAddress::Load(base() + plain.kthread), kReturnPlus);
  EXPECT_EQ(KThread::ThreadId::Load(base() + plain.kthread), plain.id);

  const Created wrapped = Create(kReturnPlus, 8, 0, kWrapper);
  Join(wrapped.kthread);
  EXPECT_EQ(KThread::ExitStatus::Load(base() + wrapped.kthread), 0u);
  EXPECT_EQ(wrapped.id, plain.id + 1) << "consecutive thread ids";
  Close(plain.handle);
  Close(wrapped.handle);
}

// Each game thread has a kernel name of its own, from its thread id: sampling by name picks one thread.
TEST_F(NativeThreads, EachGameThreadHasItsOwnKernelName) {
  uint32_t ids[2];
  for (uint32_t i = 0; i < 2; ++i) {
    const Created t = Create(kRecordName, i);
    ASSERT_EQ(t.status, 0u);
    Join(t.kthread);
    Close(t.handle);
    ids[i] = t.id;
  }
  for (uint32_t i = 0; i < 2; ++i) {
    char expected[16];
    std::snprintf(expected, sizeof expected, "zq6-game-%x", ids[i]);
    EXPECT_STREQ(g_names[i], expected);
  }
}

TEST_F(NativeThreads, ProcessorsComeFromTheCreationFlagsOrTheRotation) {
  const struct {
    uint32_t flags;
    uint8_t processor;
  } table[] = {{0x01000000, 0}, {0x02000000, 1}, {0x20000000, 5}, {0x80000000, 5}, {0x0C000000, 3}};
  for (const auto& c : table) {
    const Created t = Create(kReturnPlus, 0, c.flags);
    ASSERT_EQ(t.status, 0u);
    EXPECT_EQ(KThread::Processor::Load(base() + t.kthread), c.processor) << std::hex << c.flags;
    EXPECT_EQ(Pcr::Processor::Load(base() + KThread::Prcb::Load(base() + t.kthread) - 0x100), c.processor);
    Join(t.kthread);
    Close(t.handle);
  }
  uint8_t previous = 0;
  for (int i = 0; i < 7; ++i) {
    const Created t = Create(kReturnPlus, 0, 0x00FFFF7E);
    const uint8_t processor = KThread::Processor::Load(base() + t.kthread);
    if (i > 0) {
      EXPECT_EQ(processor, (previous + 1) % 6) << "below 0x1000000 the processors rotate";
    }
    previous = processor;
    Join(t.kthread);
    Close(t.handle);
  }
}

TEST_F(NativeThreads, Flag0x80WritesTheKThreadAndTheRecordGoesWithTheThread) {
  const Created t = Create(kRecordRan, 0, 0x80);
  ASSERT_EQ(t.status, 0u);
  EXPECT_EQ(t.handle >> 24, 0x30u) << "the KTHREAD from the 4 KiB window";
  EXPECT_EQ(detail::ObjectOfHandle(t.handle), 0u) << "no handle was made";
  ASSERT_TRUE(Eventually([&] { return !zq6k::sync::IsRegisteredThread(t.kthread); }))
      << "the record is deleted when the thread ends";
  EXPECT_EQ(g_ran.load(), 1);
  rex::testing::ResetImportCalls();
  CreatorCall(__wrap___imp__KeResumeThread, {t.kthread});
  EXPECT_EQ(rex::testing::ImportCalls(zq6lists::kImp_KeResumeThread).count, 1u) << "unknown KTHREADs go to the SDK";
}

TEST_F(NativeThreads, ASuspendedThreadRunsOnlyOnceResumed) {
  const Created t = Create(kRecordRan, 0, 0x01);
  ASSERT_EQ(t.status, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_ran.load(), 0);
  const uint32_t previous = w().Words() + 16;
  EXPECT_EQ(CreatorCall(__wrap___imp__NtResumeThread, {t.handle, previous}), 0u);
  EXPECT_EQ(w().Load32(previous), 1u);
  Join(t.kthread);
  EXPECT_EQ(g_ran.load(), 1);
  EXPECT_EQ(CreatorCall(__wrap___imp__NtSuspendThread, {t.handle, previous}), 0xC000004Bu) << "an ended thread";
  Close(t.handle);
}

TEST_F(NativeThreads, ASelfSuspensionBlocksUntilAnotherThreadResumes) {
  // Created suspended so that its own handle is known before it runs.
  const Created t = Create(kSelfSuspend, 0, 0x01);
  ASSERT_EQ(t.status, 0u);
  g_self_handle = t.handle;
  CreatorCall(__wrap___imp__NtResumeThread, {t.handle, 0});
  ASSERT_TRUE(Eventually([] { return g_ran.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_resumed.load(), 0);
  const uint32_t previous = w().Words() + 16;
  ASSERT_TRUE(Eventually([&] {  // once its suspension has happened, the resume finds count 1
    CreatorCall(__wrap___imp__NtResumeThread, {t.handle, previous});
    return w().Load32(previous) == 1;
  }));
  Join(t.kthread);
  EXPECT_EQ(g_resumed.load(), 1);
  uint64_t stats[6];
  detail::ThreadStats(stats);
  EXPECT_GE(stats[2], 1u) << "a self-suspension counted";
  Close(t.handle);
}

TEST_F(NativeThreads, ANativeDelayYieldsBelowOneMillisecondAndSleepsTheRest) {
  const int64_t cases[] = {-5000, 0, -1, 123456789};  // the positive one is an absolute time: a yield
  uint32_t interval = w().Words() + 32;
  for (int64_t c : cases) {
    zq6k::mem::StoreBE<int64_t>(base() + interval, c);
    const Created t = Create(kDelayOnce, interval);
    Join(t.kthread);
    EXPECT_EQ(g_delay_stage.load(), 2) << c;
    Close(t.handle);
  }
  zq6k::mem::StoreBE<int64_t>(base() + interval, -20000);
  g_delay_stage = 0;
  const auto start = std::chrono::steady_clock::now();
  const Created t = Create(kDelayOnce, interval);
  Join(t.kthread);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2));
  Close(t.handle);

  // The most negative interval sleeps for ever (not 18 days, not a yield).
  zq6k::mem::StoreBE<int64_t>(base() + interval, INT64_MIN);
  g_delay_stage = 0;
  const Created forever = Create(kDelayOnce, interval);
  ASSERT_TRUE(Eventually([] { return g_delay_stage.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(g_delay_stage.load(), 1);
  Close(forever.handle);
}

// The stall watchdog and the profiler signal guest threads every 2 ms; a delay sleeps on to its end.
TEST_F(NativeThreads, ADelayHitBySignalsLastsItsWholeInterval) {
  struct sigaction quiet {}, previous{};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &quiet, &previous), 0);
  // A word of its own: the interval word of the delay cases is still read by their thread that sleeps for ever.
  const uint32_t interval = w().Words() + 56;
  zq6k::mem::StoreBE<int64_t>(base() + interval, -2'000'000);  // 200 ms
  const Created t = Create(kTimedDelay, interval);
  ASSERT_TRUE(Eventually([] { return g_delay_stage.load() >= 1; }));
  int signals = 0;
  while (g_delay_stage.load() == 1) {
    syscall(SYS_tgkill, getpid(), g_delaying.load(), SIGUSR2);
    ++signals;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Join(t.kthread);
  Close(t.handle);
  sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_GE(g_delay_ns.load(), 200'000'000) << "after " << signals << " signals";
}

TEST_F(NativeThreads, AnotherThreadsSuspensionStopsItAtItsNextDelay) {
  const Created t = Create(kDelayLoop);
  ASSERT_TRUE(Eventually([] { return g_count.load() >= 3; }));
  const uint32_t previous = w().Words() + 16;
  EXPECT_EQ(CreatorCall(__wrap___imp__NtSuspendThread, {t.handle, previous}), 0u);
  EXPECT_EQ(w().Load32(previous), 0u);
  uint32_t settled = g_count.load();
  ASSERT_TRUE(Eventually([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::exchange(settled, g_count.load()) == g_count.load();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_count.load(), settled);
  EXPECT_EQ(CreatorCall(__wrap___imp__KeResumeThread, {t.kthread}), 1u);
  EXPECT_TRUE(Eventually([&] { return g_count.load() >= settled + 2; }));
  g_stop = true;
  Join(t.kthread);
  Close(t.handle);
}

TEST_F(NativeThreads, AffinityAndBasePriority) {
  const Created t = Create(kAwaitRelease);
  uint8_t* k = base() + t.kthread;
  const uint32_t previous = w().Words() + 16;
  const uint8_t before = KThread::Processor::Load(k);
  EXPECT_EQ(CreatorCall(__wrap___imp__KeSetAffinityThread, {t.kthread, 0x04, previous}), 0u);
  EXPECT_EQ(w().Load32(previous), 1u << before);
  EXPECT_EQ(KThread::Processor::Load(k), 2);
  EXPECT_EQ(CreatorCall(__wrap___imp__KeSetAffinityThread, {t.kthread, 0x300, previous}), 0u);
  EXPECT_EQ(w().Load32(previous), 1u << 2);
  EXPECT_EQ(CreatorCall(__wrap___imp__KeSetAffinityThread, {t.kthread, 0, previous}), 0xC000000Du);

  const struct {
    int32_t increment;
    int32_t previous_class;
    uint8_t byte;
  } table[] = {{16, 0, 16}, {40, 0, 31}, {-20, 2, 0}, {18, -1, 18}, {-35, 1, 0}, {0, -2, 0}};
  for (const auto& c : table) {
    PPCContext ctx = w().Creator();
    Call(__wrap___imp__KeSetBasePriorityThread, ctx, {t.kthread, uint32_t(c.increment)});
    EXPECT_EQ(ctx.r3.s64, c.previous_class) << c.increment;
    EXPECT_EQ(KThread::BasePriority::Load(k), c.byte) << c.increment;
  }
  g_release = true;
  Join(t.kthread);
  Close(t.handle);
}

TEST_F(NativeThreads, TlsSlotsFromTheBitmapAndAFreedSlotReadsZeroEverywhere) {
  w().ResetTlsBitmap(256);
  EXPECT_EQ(CreatorCall(__wrap___imp__KeTlsAlloc, {}), 0u) << "the top bit of the first word";
  for (uint32_t n = 1; n < 32; ++n) CreatorCall(__wrap___imp__KeTlsAlloc, {});
  EXPECT_EQ(CreatorCall(__wrap___imp__KeTlsAlloc, {}), 32u) << "then the second word";
  EXPECT_EQ(w().Load32(w().process() + 0x30), 0u);
  EXPECT_EQ(w().Load32(w().process() + 0x34), 0x7FFFFFFFu);

  const uint32_t words[2] = {w().Load32(w().process() + 0x30), w().Load32(w().process() + 0x34)};
  EXPECT_EQ(CreatorCall(__wrap___imp__KeTlsFree, {300}), 1u);
  EXPECT_EQ(CreatorCall(__wrap___imp__KeTlsFree, {40}), 1u) << "already free";
  EXPECT_EQ(CreatorCall(__wrap___imp__KeTlsFree, {0xFFFFFFFF}), 0u);
  EXPECT_EQ(w().Load32(w().process() + 0x30), words[0]);
  EXPECT_EQ(w().Load32(w().process() + 0x34), words[1]);

  const Created t = Create(kHoldTls, 5);
  ASSERT_TRUE(Eventually([] { return g_tls_stage.load() == 1; }));
  zq6k::sync::TlsSet(base(), w().creator().pcr, 5, 0x77);
  EXPECT_EQ(CreatorCall(__wrap___imp__KeTlsFree, {5}), 1u);
  EXPECT_EQ(w().Load32(w().process() + 0x30), 0x04000000u);
  EXPECT_EQ(zq6k::sync::TlsGet(base(), w().creator().pcr, 5), 0u);
  g_tls_stage = 2;
  Join(t.kthread);
  EXPECT_EQ(g_tls_read.load(), 0u) << "the native thread's value of the freed slot";
  Close(t.handle);
  w().ResetTlsBitmap(256);
}

TEST_F(NativeThreads, ExTerminateThreadEndsTheThreadWithItsStatus) {
  const Created t = Create(kTerminate);
  Join(t.kthread);
  EXPECT_EQ(KThread::ExitStatus::Load(base() + t.kthread), 0x1234u);
  EXPECT_FALSE(g_after_terminate.load());
  Close(t.handle);
  rex::testing::ResetImportCalls();
  CreatorCall(__wrap___imp__ExTerminateThread, {1});
  EXPECT_EQ(rex::testing::ImportCalls(zq6lists::kImp_ExTerminateThread).count, 1u) << "not a native thread: the SDK's";
}

TEST_F(NativeThreads, CallsOnOtherThreadsGoToTheSdk) {
  rex::testing::ResetImportCalls();
  const uint32_t words = w().Words();
  CreatorCall(__wrap___imp__NtSuspendThread, {0xF8000004, words});
  CreatorCall(__wrap___imp__NtResumeThread, {0xF8000004, words});
  CreatorCall(__wrap___imp__KeSetAffinityThread, {w().creator().kthread, 1, words});
  CreatorCall(__wrap___imp__KeSetBasePriorityThread, {0x12345678, 1});
  CreatorCall(__wrap___imp__KeDelayExecutionThread, {1, 0, words});
  CreatorCall(__wrap___imp__KeGetCurrentProcessType, {});
  CreatorCall(__wrap___imp__KeEnterCriticalRegion, {});
  using namespace zq6lists;
  for (uint32_t slot : {kImp_NtSuspendThread, kImp_NtResumeThread, kImp_KeSetAffinityThread, kImp_KeSetBasePriorityThread,
                        kImp_KeDelayExecutionThread, kImp_KeGetCurrentProcessType, kImp_KeEnterCriticalRegion}) {
    EXPECT_EQ(rex::testing::ImportCalls(slot).count, 1u) << slot;
  }
}

// The record and blocks of a thread stay while the game holds the address ObReferenceObjectByHandle
// gave it, after the handle closed and the thread ended; they go at its ObDereferenceObject.
TEST_F(NativeThreads, AReferencedThreadObjectOutlivesItsHandleAndItsThread) {
  const Created t = Create(kAwaitRelease);
  EXPECT_TRUE(detail::ThreadObjectReferenced(t.kthread));
  Close(t.handle);
  g_release = true;
  Join(t.kthread);
  EXPECT_TRUE(zq6k::sync::IsRegisteredThread(t.kthread)) << "still the thread's object";
  EXPECT_EQ(KThread::ExitStatus::Load(base() + t.kthread), 5u);
  EXPECT_TRUE(detail::ThreadObjectDereferenced(t.kthread));
  EXPECT_TRUE(Eventually([&] { return !zq6k::sync::IsRegisteredThread(t.kthread); }))
      << "gone once the thread's own reference went too";
  EXPECT_FALSE(detail::ThreadObjectDereferenced(t.kthread));
}

// A wait on a thread holds it: when its handle closes during the wait, or a thread created with flag
// 0x80 (whose only reference is its running one) ends during it, the thread's blocks stay until the
// waiter has seen it end. Released guest pages are inaccessible here, so a wait that re-read a freed
// KTHREAD would fault; one that re-read it after the next thread got it would wait on that one.
TEST_F(NativeThreads, AWaitHoldsTheThreadWhoseHandleClosesOrWhichEndsMeanwhile) {
  enum Way { kByHandleClosedMeanwhile, kByKThreadOf0x80, kBy0x80Handle };
  const uint32_t ten_seconds = w().Words() + 48;
  zq6k::mem::StoreBE<int64_t>(base() + ten_seconds, -100'000'000);
  for (int round = 0; round < 1000; ++round) {
    const Way way = Way(round % 3);
    g_release = false;
    const Created t = Create(kAwaitRelease, 0, way == kByHandleClosedMeanwhile ? 0 : 0x80);
    ASSERT_EQ(t.status, 0u);
    const uint64_t blocked = zq6k::sync::ObjectStats().blocked;
    std::atomic<uint32_t> status{0xFFFFFFFF};
    std::thread waiter([&] {
      PPCContext ctx = w().Creator();
      status = way == kByKThreadOf0x80 ? Call(__wrap___imp__KeWaitForSingleObject, ctx, {t.kthread, 0, 1, 0, ten_seconds})
                                       : Call(__wrap___imp__NtWaitForSingleObjectEx, ctx, {t.handle, 1, 0, ten_seconds});
    });
    // Once the waiter sleeps on the thread, its handle goes and the thread ends.
    ASSERT_TRUE(Eventually([&] { return zq6k::sync::ObjectStats().blocked > blocked || status.load() != 0xFFFFFFFF; }));
    if (way == kByHandleClosedMeanwhile) Close(t.handle);
    g_release = true;
    waiter.join();
    ASSERT_EQ(status.load(), 0u) << "round " << round << ", way " << way;
    ASSERT_TRUE(Eventually([&] { return !zq6k::sync::IsRegisteredThread(t.kthread); }))
        << "the thread goes once the wait is over, round " << round;
  }
}

// Suspends, resumes, affinity and priority calls race with threads ending: a record found for one of them
// stays alive for the call (released guest pages are inaccessible here, so a call on freed blocks would
// fault). Each thread is called on while it runs, then ends under the calls; every one is deleted after.
TEST_F(NativeThreads, OperationsRaceWithThreadsEnding) {
  std::atomic<uint32_t> current{0};
  std::atomic<int> round{-1}, touched{-1};  // the round whose thread the last calls were made on
  std::atomic<bool> done{false};
  std::thread poker([&] {
    const uint32_t out = w().Words() + 64;
    while (!done.load()) {
      const int r = round.load();
      const uint32_t k = current.load();
      if (r < 0) continue;
      PPCContext ctx = w().Creator();
      Call(__wrap___imp__KeSetAffinityThread, ctx, {k, 0x08, out});
      Call(__wrap___imp__KeSetBasePriorityThread, ctx, {k, 20});
      Call(__wrap___imp__KeResumeThread, ctx, {k});
      const uint32_t suspended = Call(__wrap___imp__NtSuspendThread, ctx, {k, 0});
      Call(__wrap___imp__NtResumeThread, ctx, {k, 0});
      if (suspended == 0) touched = r;  // answered for the running thread
    }
  });
  std::vector<uint32_t> kthreads;
  for (int i = 0; i < 200; ++i) {
    g_release = false;
    const Created t = Create(kAwaitRelease, 0, 0x80);
    ASSERT_EQ(t.status, 0u);
    kthreads.push_back(t.kthread);
    current = t.kthread;
    round = i;
    ASSERT_TRUE(Eventually([&] { return touched.load() == i; })) << "called on while it runs";
    g_release = true;  // it ends while the calls go on
  }
  done = true;
  poker.join();
  for (uint32_t k : kthreads) {
    EXPECT_TRUE(Eventually([&] { return !zq6k::sync::IsRegisteredThread(k); })) << "deleted once ended";
  }
}

TEST_F(NativeThreads, HugeStacksAndFailedHostThreadsLeaveNothingBehind) {
  const Created huge = Create(kReturnPlus, 0, 0, 0, 0xFFFFF000);
  EXPECT_EQ(huge.status, kNoMemory);
  EXPECT_EQ(huge.handle, 0xEEEEEEEEu) << "no handle written";

  uint64_t before[6], after[6];
  detail::ThreadStats(before);
  detail::testing::SetHostThreadStarter([](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
  const Created failed = Create(kRecordRan);
  detail::testing::SetHostThreadStarter(nullptr);
  EXPECT_EQ(failed.status, kNoMemory);
  EXPECT_EQ(failed.handle, 0u) << "the handle made is taken back";
  detail::ThreadStats(after);
  EXPECT_EQ(after[0], before[0]) << "no creation counted";

  // The next thread may get the same KTHREAD; it is not disturbed by anything of the failed one.
  const Created next = Create(kAwaitRelease);
  EXPECT_TRUE(zq6k::sync::IsRegisteredThread(next.kthread));
  g_release = true;
  Join(next.kthread);
  Close(next.handle);
  EXPECT_EQ(g_ran.load(), 0);
}

// A thread lives in what earlier threads left (their stacks and records are kept for the next): after a
// thousand lives it still reads as the first did, and no mapping is left behind.
TEST_F(NativeThreads, AThreadAfterAThousandLivesIsAsTheFirstAndLeavesNoMapping) {
  g_stale = 0;
  const auto live = [&] {
    const Created t = Create(kInspect, 0, 0, 0, 0x10000);
    ASSERT_EQ(t.status, 0u);
    Join(t.kthread);
    Close(t.handle);
  };
  for (int i = 0; i < 20; ++i) live();
  const size_t mappings = zq6test::MappingCount();
  for (int i = 0; i < 1000; ++i) live();
  EXPECT_EQ(g_stale.load(), 0u) << "threads that found what an earlier one left";
  // A mapping left by every life would add a thousand; the C library's cache of host stacks and a
  // sanitizer's allocator may add a few of their own.
  EXPECT_LE(zq6test::MappingCount(), mappings + 100);
}

TEST_F(NativeThreads, HostMadeThreadsRunTheirBodyWithTheirOwnBlocks) {
  struct Seen {
    std::atomic<uint32_t> r1{0}, id{0}, processor{0};
    std::atomic<int> exited{0};
    char name[16] = {};
  };
  static Seen seen[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(detail::StartGuestHostThread(
        base(), w().creator().pcr, 0x40000, i == 0 ? "zq6-test" : nullptr, 0x82000000 + i,
        [i](PPCContext& ctx, uint8_t* b) {
          prctl(PR_GET_NAME, seen[i].name);
          seen[i].r1 = ctx.r1.u32;
          seen[i].id = KThread::ThreadId::Load(b + Pcr::CurrentThread::Load(b + ctx.r13.u32));
          seen[i].processor = Pcr::Processor::Load(b + ctx.r13.u32);
        },
        [i] { seen[i].exited = 1; }));
  }
  ASSERT_TRUE(Eventually([] { return seen[0].exited.load() && seen[1].exited.load(); }));
  EXPECT_STREQ(seen[0].name, "zq6-test");
  EXPECT_STRNE(seen[1].name, "") << "a null name leaves the host thread's own";
  EXPECT_EQ(seen[1].id.load(), seen[0].id.load() + 1);
  EXPECT_EQ(seen[0].r1.load() % 16, 0u);
  EXPECT_EQ(seen[1].processor.load(), (seen[0].processor.load() + 1) % 6) << "consecutive rotation processors";
}

TEST_F(NativeThreads, XstartRunsTheGamesEntryOnZq6Main) {
  static std::atomic<uint32_t> start{0}, flags{0}, r10{0}, stack_body{0};
  static char name[16];
  zq6h_originals[zq6lists::kOvr_xstart] = [](PPCContext& ctx, uint8_t* b) {
    const uint32_t k = Pcr::CurrentThread::Load(b + ctx.r13.u32);
    start = KThread::StartAddress::Load(b + k);
    flags = KThread::CreateOptions::Load(b + k);
    stack_body = KThread::StackBase::Load(b + k) - KThread::StackLimit::Load(b + k);
    r10 = ctx.r10.u32;
    prctl(PR_GET_NAME, name);
    ctx.r3.u64 = 0x77777777'5A5A1234;
  };
  PPCContext ctx = w().Creator();
  ctx.r10.u64 = 0xA10;
  xstart(ctx, base());
  zq6h_originals[zq6lists::kOvr_xstart] = nullptr;
  EXPECT_EQ(ctx.r3.u64, 0x5A5A1234u) << "the low 32 bits of the game's result";
  EXPECT_STREQ(name, "zq6-main");
  EXPECT_EQ(start.load(), 0x823B51E0u);
  EXPECT_EQ(flags.load(), 0u);
  EXPECT_EQ(r10.load(), 0xA10u);
  EXPECT_EQ(stack_body.load(), 0x100000u) << "1 MiB without an executable header";
}

TEST(ThreadStackRequest, RoundedUpToPagesAtLeast16KiB) {
  using detail::testing::StackRequest;
  EXPECT_EQ(StackRequest(0, 0), 0x4000u);
  EXPECT_EQ(StackRequest(0x4001, 0), 0x5000u);
  EXPECT_EQ(StackRequest(0, 0x40000), 0x40000u);
  EXPECT_EQ(StackRequest(0x10, 0x40000), 0x4000u);
  EXPECT_EQ(StackRequest(0xFFFFF000, 0), 0xFFFFF000u);
  EXPECT_EQ(StackRequest(0xFFFFF001, 0), 0u) << "past 4 GiB: cannot be had";
  EXPECT_EQ(StackRequest(0xFFFFFFFF, 0), 0u);
}

// ---- once per process: in child processes ------------------------------------------------------------

// Scripted executable: a module record whose header gives a 0x40000 stack and 64 TLS slots, in the
// process record's page.
void ScriptedModule(PPCContext& ctx, uint8_t* base) {
  const uint32_t module = World::Get().process() + 0x200;
  zq6k::mem::StoreBE<uint32_t>(base + ctx.r4.u32, module);
  zq6k::mem::StoreBE<uint32_t>(base + module + 0x58, module + 0x100);
  ctx.r3.u64 = 0;
}
void ScriptedField(PPCContext& ctx, uint8_t* base) {
  const uint32_t tls = World::Get().process() + 0x400;
  zq6k::mem::StoreBE<uint32_t>(base + tls, 64);
  zq6k::mem::StoreBE<uint32_t>(base + tls + 4, 0);
  zq6k::mem::StoreBE<uint32_t>(base + tls + 8, 0);
  zq6k::mem::StoreBE<uint32_t>(base + tls + 12, 0);
  ctx.r3.u64 = ctx.r4.u32 == 0x20200 ? 0x40000 : ctx.r4.u32 == 0x20104 ? tls : 0;
}

using zq6test::InChild;

TEST(NativeThreadsDeathTest, FirstThreadIdsAndTheNoModuleLine) {
  InChild(
      [] {
        World& w = World::Get();
        w.Define(kReturnPlus, &ReturnPlus);
        PPCContext ctx = w.Creator();
        const uint32_t out = w.Words();
        Call(__wrap___imp__ExCreateThread, ctx, {out, 0, out + 4, 0, kReturnPlus, 0, 0});
        const uint32_t first = w.Load32(out + 4);
        const uint32_t k = detail::ObjectOfHandle(w.Load32(out));
        const uint32_t body = KThread::StackBase::Load(w.base() + k) - KThread::StackLimit::Load(w.base() + k);
        ctx = w.Creator();
        Call(__wrap___imp__ExCreateThread, ctx, {out, 0x4001, out + 4, 0, kReturnPlus, 0, 0});
        const uint32_t k2 = detail::ObjectOfHandle(w.Load32(out));
        const uint32_t body2 = KThread::StackBase::Load(w.base() + k2) - KThread::StackLimit::Load(w.base() + k2);
        return first == 0x1000 && w.Load32(out + 4) == 0x1001 && body == 0x10000 && body2 == 0x10000 ? 0 : 1;
      },
      "THREADS: no module handle \\(status 0xc0000225\\): default stack and TLS description unknown");
}

TEST(NativeThreadsDeathTest, TheExecutablesDefaultsAndItsTlsSlotCount) {
  InChild(
      [] {
        rex::testing::SetImportBehaviour(zq6lists::kImp_XexGetModuleHandle, &ScriptedModule);
        rex::testing::SetImportBehaviour(zq6lists::kImp_RtlImageXexHeaderField, &ScriptedField);
        World& w = World::Get();
        zq6h_originals[zq6lists::kOvr_xstart] = [](PPCContext& ctx, uint8_t* b) {
          const uint32_t k = Pcr::CurrentThread::Load(b + ctx.r13.u32);
          ctx.r3.u64 = KThread::StackBase::Load(b + k) - KThread::StackLimit::Load(b + k);
        };
        PPCContext ctx = w.Creator();
        xstart(ctx, w.base());
        if (ctx.r3.u32 != 0x40000) return 1;
        // Slots stop at the image's 64, though the bitmap says 256 are free.
        uint32_t count = 0;
        for (;; ++count) {
          PPCContext c = w.Creator();
          if (Call(__wrap___imp__KeTlsAlloc, c, {}) == 0xFFFFFFFF) break;
        }
        return count == 64 ? 0 : 2;
      },
      "THREADS: XEX header: default stack 0x40000, TLS slots 64, static data 0 \\(template 0 bytes at 00000000\\)");
}

TEST(NativeThreadsDeathTest, MainThreadModeWithoutNativeThreadsIsTheOriginal) {
  InChild(
      [] {
        setenv("ZQ6_THREADS", "sdk", 1);
        World& w = World::Get();
        static std::atomic<bool> on_caller{false};
        static std::thread::id caller;
        caller = std::this_thread::get_id();
        zq6h_originals[zq6lists::kOvr_xstart] = [](PPCContext& ctx, uint8_t*) {
          on_caller = std::this_thread::get_id() == caller;
          ctx.r3.u64 = 3;
        };
        const std::string log = std::string(testing::TempDir()) + "/xstart_sdk.log";
        std::fflush(stderr);
        if (!std::freopen(log.c_str(), "w", stderr)) return 2;
        PPCContext ctx = w.Creator();
        xstart(ctx, w.base());
        std::fflush(stderr);
        std::FILE* in = std::fopen(log.c_str(), "r");
        char text[4096] = {};
        const size_t n = in ? std::fread(text, 1, sizeof text - 1, in) : 0;
        const bool quiet = std::string(text, n).find("THREADS") == std::string::npos;
        return on_caller && ctx.r3.u64 == 3 && quiet ? 0 : 1;
      });
}

TEST(NativeThreadsDeathTest, ObjectsOnTheRuntimeKeepTheThreadsThere) {
  InChild(
      [] {
        setenv("ZQ6_OBJECTS", "sdk", 1);
        World::Get();
        return detail::NativeThreadsActive() ? 1 : 0;
      },
      "THREADS native needs the native heaps and --objects=native: staying with the runtime's");
}

TEST(NativeThreadsDeathTest, NoNativeHeapsNoHostMadeThreads) {
  InChild([] {
    std::vector<uint8_t> guest(0x1000);
    return detail::StartGuestHostThread(guest.data(), 0, 0x10000, "x", 0, [](PPCContext&, uint8_t*) {}, nullptr) ||
                   detail::NativeThreadsActive()
               ? 1
               : 0;
  });
}

// The host stack of a guest thread overflowing (a game's runaway recursion) is still told in the one
// "FATAL: " line before the signal ends the process: on a game thread, on a guest thread zq6 makes for
// itself (the GPU's, the audio pump's) and on the game's main thread "zq6-main".
TEST(NativeThreadsDeathTest, AGuestThreadsStackOverflowEndsWithTheFatalLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime keeps its own report of a fatal signal";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* what;
    void (*start)(World& w);
  } cases[] = {
      {"a game thread",
       [](World& w) {
         w.Define(kOverflowStack, &OverflowStack);
         PPCContext ctx = w.Creator();
         Call(__wrap___imp__ExCreateThread, ctx, {0, 0, 0, 0, kOverflowStack, 0, 0});
       }},
      {"a guest thread zq6 makes",
       [](World& w) {
         detail::StartGuestHostThread(w.base(), w.creator().pcr, 0x10000, "zq6-test", 0, &OverflowStack, nullptr);
       }},
      {"the game's main thread",
       [](World& w) {
         zq6h_originals[zq6lists::kOvr_xstart] = &OverflowStack;
         PPCContext ctx = w.Creator();
         xstart(ctx, w.base());
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          zq6rt::InstallFatalReports();
          c.start(World::Get());
          for (;;) pause();
        },
        testing::KilledBySignal(SIGSEGV),
        "^([^F\n][^\n]*\n)*FATAL: signal SIGSEGV \\(invalid memory access\\) in [^\n]* at \\+0x[0-9a-f]+, "
        "address 0x[0-9a-f]+\n$")
        << c.what;
  }
}

// A thread on a stack an ended thread left still faults just below and just above its stack body (the
// fault ends the process by its signal, or through a sanitizer's handler).
TEST(NativeThreadsDeathTest, AReusedStacksGuardPagesStillFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (uint32_t side : {0u, 1u}) {
    EXPECT_DEATH(
        {
          World& w = World::Get();
          w.Define(kInspect, &Inspect);
          w.Define(kTouchGuard, &TouchGuard);
          const uint32_t out = w.Words();
          for (uint32_t entry : {kInspect, kInspect, kTouchGuard}) {
            PPCContext ctx = w.Creator();
            Call(__wrap___imp__ExCreateThread, ctx, {out, 0x10000, 0, 0, entry, side, 0});
            uint32_t kthread = detail::ObjectOfHandle(w.Load32(out));
            zq6k::sync::Wait(w.base(), &kthread, 1, false, zq6k::sync::kInfinite);
            detail::NativeObjectClose(w.Load32(out));
            // Gone from the registry, the thread has given its stack back.
            if (!Eventually([&] { return !zq6k::sync::IsRegisteredThread(kthread); })) std::_Exit(0);
          }
          std::_Exit(0);
        },
        "")
        << (side ? "above" : "below");
  }
}

TEST(NativeThreadsDeathTest, AFullThreadWindowFailsTheCreation) {
  InChild(
      [] {
        World& w = World::Get();
        w.Define(kReturnPlus, &ReturnPlus);
        uint32_t all = 0;  // every page left in the 4 KiB heap's window of thread blocks
        for (uint32_t size = 0x10000000; size >= 0x1000; size /= 2) {
          while (w.memory().heap_4k().AllocRange(0x30000000, 0x3FFFFFFF, size, 0x1000, false, &all)) {}
        }
        PPCContext ctx = w.Creator();
        const uint32_t out = w.Words();
        w.Store32(out, 0xEEEEEEEE);
        const uint32_t status = Call(__wrap___imp__ExCreateThread, ctx, {out, 0, out + 4, 0, kReturnPlus, 0, 0});
        const bool host = detail::StartGuestHostThread(w.base(), w.creator().pcr, 0x10000, "full", 0,
                                                       [](PPCContext&, uint8_t*) {}, nullptr);
        return status == kNoMemory && w.Load32(out) == 0xEEEEEEEE && !host ? 0 : 1;
      },
      "THREADS: ExCreateThread failed: no memory for the TLS block\n(.|\n)*THREADS: host thread 'full' failed: no "
      "memory for the TLS block");
}

// With the object handles used up, a creation that asks for a handle fails whole: nothing is written,
// nothing stays registered or taken (its pieces go to the next thread), and no thread runs.
TEST(NativeThreadsDeathTest, NoObjectHandleLeftFailsTheCreationAndLeavesNothing) {
  InChild(
      [] {
        World& w = World::Get();
        w.Define(kRecordRan, &RecordRan);
        const size_t blocks = w.memory().heap_4k().blocks();
        uint64_t before[6], after[6];
        detail::ThreadStats(before);
        detail::testing::SetNextObjectHandleNumber((detail::kObjectHandleEnd - detail::kObjectHandleFirst) / 4);
        PPCContext ctx = w.Creator();
        const uint32_t out = w.Words();
        w.Store32(out, 0xEEEEEEEE);
        w.Store32(out + 4, 0xEEEEEEEE);
        REQUIRE(Call(__wrap___imp__ExCreateThread, ctx, {out, 0, out + 4, 0, kRecordRan, 0, 0}) == kNoMemory);
        REQUIRE(w.Load32(out) == 0xEEEEEEEE);
        REQUIRE(w.Load32(out + 4) == 0xEEEEEEEE);
        detail::ThreadStats(after);
        REQUIRE(after[0] == before[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        REQUIRE(g_ran.load() == 0);
        // Without a handle out, or with flag 0x80, no handle is needed and the creation goes on, in the
        // records the failed one gave back: the heap holds no more than these.
        ctx = w.Creator();
        REQUIRE(Call(__wrap___imp__ExCreateThread, ctx, {out, 0, 0, 0, kRecordRan, 0, 0x80}) == 0);
        REQUIRE(Eventually([] { return g_ran.load() == 1; }));
        REQUIRE(w.memory().heap_4k().blocks() == blocks + 3);
        return 0;
      },
      "THREADS: ExCreateThread failed: no object handle left");
}

// After the quiesce a thread that delays never returns, one held at a gate parks, and a second quiesce
// does nothing. In a child with a time limit: the parked threads stay for good.
TEST(NativeThreadsDeathTest, TheQuiesceParksEveryNativeThreadAtItsNextGate) {
  InChild([] {
    World& w = World::Get();
    w.Define(kDelayLoop, &DelayLoop);
    w.Define(kRecordRan, &RecordRan);
    PPCContext ctx = w.Creator();
    const uint32_t out = w.Words();
    Call(__wrap___imp__ExCreateThread, ctx, {out, 0, 0, 0, kDelayLoop, 0, 0});
    ctx = w.Creator();
    Call(__wrap___imp__ExCreateThread, ctx, {out + 8, 0, 0, 0, kRecordRan, 0, 1});  // held at its gate
    if (!Eventually([] { return g_count.load() >= 2; })) return 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    zq6rt::hooks::QuiesceNativeThreads();
    zq6rt::hooks::QuiesceNativeThreads();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint32_t parked = g_count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (g_count.load() != parked || g_ran.load() != 0) return 2;
    detail::ParkIfQuiescing();  // not a native thread: returns
    return std::chrono::steady_clock::now() < deadline ? 0 : 3;
  });
}

}  // namespace
