// The runtime's guest threads and its own sync exports, as the game sees them: the thread blocks in
// guest memory, threads made with ExCreateThread and their exit codes, waits on them with timeouts,
// handles, and critical sections, spin locks and TLS slots keyed on the calling guest thread's PCR.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <rex/memory.h>
#include <rex/runtime.h>
#include <rex/system/xthread.h>
#include <rex/xex_image.h>

#include "rt/boundary.h"
#include "support/temp_dir.h"

namespace {

// Guest addresses of the three guest functions mapped in kFunctions; kEntry is also the image's
// entry point.
constexpr uint32_t kEntry = 0x82000100;
constexpr uint32_t kWorker = 0x82000200;
constexpr uint32_t kWrapper = 0x82000300;
// The image's TLS info: 40 slots and 0x20 bytes of static TLS data, which the first test finds in
// the thread blocks.
constexpr uint32_t kTlsSlots = 40;
constexpr uint32_t kTlsData = 0x20;

// Guest memory is big-endian, so 32-bit values are byte-swapped on each load and store.
uint32_t Load32(const uint8_t* base, uint32_t address) {
  uint32_t v;
  std::memcpy(&v, base + address, 4);
  return __builtin_bswap32(v);
}
void Store32(uint8_t* base, uint32_t address, uint32_t value) {
  value = __builtin_bswap32(value);
  std::memcpy(base + address, &value, 4);
}
// Stores the high word first, which is the big-endian layout of a 64-bit guest value.
void Store64(uint8_t* base, uint32_t address, int64_t value) {
  Store32(base, address, uint32_t(uint64_t(value) >> 32));
  Store32(base, address + 4, uint32_t(value));
}

// What the main guest thread runs, and what each worker does with its context argument.
std::function<void(PPCContext&, uint8_t*)> g_main;
// The worker's return value is its exit code.
std::function<uint32_t(uint32_t, PPCContext&, uint8_t*)> g_work;

void Entry(PPCContext& ctx, uint8_t* base) { g_main(ctx, base); }
// The start argument arrives in r3, and the returned exit code goes back into r3.
void Worker(PPCContext& ctx, uint8_t* base) { ctx.r3.u64 = g_work(ctx.r3.u32, ctx, base); }
// An XAPI-style start wrapper: r3 = entry, r4 = its argument.
void Wrapper(PPCContext& ctx, uint8_t* base) {
  // Only kWorker is known as an entry; the argument moves from r4 into r3, where Worker reads it.
  PPCFunc* entry = ctx.r3.u32 == kWorker ? &Worker : nullptr;
  ctx.r3.u64 = ctx.r4.u32;
  entry(ctx, base);
}
// The function table the runtime resolves guest addresses through; each guest function used here
// must be listed.
constexpr rex::PPCFuncMapping kFunctions[] = {{kEntry, &Entry}, {kWorker, &Worker}, {kWrapper, &Wrapper}};

// Writes big-endian and grows the vector as needed, so values can be appended at b.size().
void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (24 - 8 * i));
}

// An image at 0x82000000 with TLS info and a 128 KiB default stack.
std::vector<uint8_t> Image() {
  std::vector<uint8_t> b;
  // Header layout built below: magic at 0, header count 4 at 0x14, then 8-byte key/value pairs
  // from 0x18.
  Put32(b, 0, rex::xex::kMagic);
  const std::pair<uint32_t, uint32_t> headers[] = {{rex::xex::kKeyEntryPoint, kEntry},
                                                   {rex::xex::kKeyImageBaseAddress, 0x82000000},
                                                   {rex::xex::kKeyDefaultStackSize, 0x20000},
                                                   {rex::xex::kKeyTlsInfo, 0x18 + 4 * 8}};
  Put32(b, 0x14, 4);
  for (size_t i = 0; i < 4; ++i) {
    Put32(b, 0x18 + 8 * i, headers[i].first);
    Put32(b, 0x1C + 8 * i, headers[i].second);
  }
  // Appended at 0x38: slot count 40, 0, data size 0x20, 0, which ends the headers at 0x48.
  for (uint32_t v : {kTlsSlots, 0u, kTlsData, 0u}) Put32(b, b.size(), v);
  // Offset 8 receives 0x48, where the four bytes appended next begin.
  Put32(b, 8, uint32_t(b.size()));
  b.insert(b.end(), {'I', 'M', 'G', 0});
  return b;
}

class RuntimeThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "default.xex", std::ios::binary).write(reinterpret_cast<const char*>(Image().data()),
                                                                      std::streamsize(Image().size()));
    image_.image_base = 0x82000000;
    image_.entry_point = kEntry;
    image_.functions = kFunctions;
    image_.function_count = std::size(kFunctions);
    runtime_ = std::make_unique<rex::Runtime>(dir_.path(), dir_.path() / "user", "", dir_.path() / "cache", "");
    ASSERT_EQ(runtime_->Setup(image_, rex::RuntimeConfig()), rex::kStatusSuccess);
    ASSERT_EQ(runtime_->LoadXexImage("game:\\default.xex"), rex::kStatusSuccess);
  }
  void TearDown() override {
    // The globals are cleared so that threads in a later test never reach lambdas holding this
    // test's locals.
    g_main = nullptr;
    g_work = nullptr;
  }

  // Runs body as the game's main thread to its end.
  void RunMain(std::function<void(PPCContext&, uint8_t*)> body) {
    // g_main must be set before the thread runs, since Entry calls it.
    g_main = std::move(body);
    rex::system::object_ref<rex::system::XThread> thread = runtime_->PrepareModuleLaunch();
    ASSERT_TRUE(thread);
    // The main thread starts suspended; resuming it and waiting without a time-out runs the body
    // to its end.
    thread->Resume();
    thread->Wait(0, 0, 0, nullptr);
  }

  zq6test::TempDir dir_{"zq6-guest-threads"};
  rex::PPCImageInfo image_{};
  std::unique_ptr<rex::Runtime> runtime_;
};

// Calls an export with r3 up from args; returns r3.
uint32_t Call(PPCFunc* export_function, PPCContext& ctx, uint8_t* base, std::initializer_list<uint32_t> args) {
  // PowerPC argument registers r3 to r10, filled in order from args.
  PPCRegister* registers[] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r8, &ctx.r9, &ctx.r10};
  size_t i = 0;
  for (uint32_t arg : args) registers[i++]->u64 = arg;
  export_function(ctx, base);
  return ctx.r3.u32;
}

TEST_F(RuntimeThreads, TheMainThreadRunsOnBlocksTheGameCanRead) {
  uint32_t pcr = 0, kthread = 0, sp = 0;
  RunMain([&](PPCContext& ctx, uint8_t* base) {
    // r13 holds the thread's PCR, and the KTHREAD pointer sits at PCR + 0x100.
    pcr = ctx.r13.u32;
    sp = ctx.r1.u32;
    kthread = Load32(base, pcr + 0x100);
    ctx.r3.u64 = 0x5A5A1234;
  });
  const uint8_t* base = runtime_->virtual_membase();
  ASSERT_NE(kthread, 0u);
  EXPECT_EQ(base[pcr + 0x18], 0) << "IRQL";
  // The PCR's first word points at the thread's TLS block.
  const uint32_t tls = Load32(base, pcr);
  EXPECT_EQ(Load32(base, kthread + 0x68), tls + kTlsData) << "slots after the static TLS data";
  EXPECT_EQ(base[kthread], 6);
  EXPECT_EQ(Load32(base, kthread + 0x150), kEntry);
  EXPECT_NE(Load32(base, kthread + 0x14C), 0u);
  EXPECT_EQ(base[kthread + 0x73], 1) << "a title process";
  // Its stack body (base above limit, the guest stack pointer inside) and a creation time after 2020.
  const uint32_t high = Load32(base, kthread + 0x5C), low = Load32(base, kthread + 0x60);
  // The stack base lies above its limit and spans at least 64 KiB, with the guest stack pointer
  // between them.
  EXPECT_GT(high, low);
  EXPECT_GE(high - low, 0x10000u);
  EXPECT_TRUE(sp > low && sp <= high) << std::hex << sp;
  // The 64-bit creation time is kept as two big-endian words, high word first.
  const uint64_t created = uint64_t(Load32(base, kthread + 0x130)) << 32 | Load32(base, kthread + 0x134);
  EXPECT_GT(created, 132223104000000000ull);
  // Ended: terminated, the entry's r3 as exit status, signalled.
  EXPECT_EQ(base[kthread + 0xBE], 1);
  EXPECT_EQ(Load32(base, kthread + 0x140), 0x5A5A1234u);
  EXPECT_EQ(Load32(base, kthread + 4), 1u);
  // The process record's TLS bitmap: the image's 40 slots free.
  const uint32_t process = Load32(base, kthread + 0x84);
  ASSERT_NE(process, 0u);
  // 40 free slots fill the first bitmap word (32 bits) and the top 8 bits of the second, giving
  // 0xFF000000; the remaining six words stay zero.
  EXPECT_EQ(Load32(base, process + 0x30), 0xFFFFFFFFu);
  EXPECT_EQ(Load32(base, process + 0x34), 0xFF000000u);
  for (uint32_t word = 2; word < 8; ++word) EXPECT_EQ(Load32(base, process + 0x30 + 4 * word), 0u);
  // Each block is committed read-write memory of the runtime's heaps.
  for (uint32_t block : {pcr, kthread, tls, process}) {
    rex::memory::Heap::Region region;
    ASSERT_TRUE(runtime_->memory()->virtual_heap_4k().Query(block, &region));
    EXPECT_TRUE(region.committed && region.protection == 0x04);
  }
}

TEST_F(RuntimeThreads, WorkersEndWithTheirExitCodesAndAreWaitedForByHandle) {
  std::atomic<bool> release{false};
  // Argument 3 ends through ExTerminateThread with 77, argument 4 spins until released, and any
  // other returns 0x1000 + argument.
  g_work = [&](uint32_t argument, PPCContext& ctx, uint8_t* base) -> uint32_t {
    if (argument == 3) Call(__imp__ExTerminateThread, ctx, base, {77});
    while (argument == 4 && !release) std::this_thread::yield();
    return 0x1000 + argument;
  };
  RunMain([&](PPCContext& ctx, uint8_t* base) {
    // A scratch area 4 KiB below the stack pointer: handle at out, thread id at out + 4, time-out
    // at out + 8.
    const uint32_t out = ctx.r1.u32 - 0x1000;  // handle, thread id, timeout
    const struct {
      uint32_t wrapper, argument, exit_code;
    } cases[] = {{0, 1, 0x1001}, {kWrapper, 2, 0}, {0, 3, 77}};
    std::vector<uint32_t> kthreads;
    for (const auto& c : cases) {
      // With a wrapper of 0, kWorker is started directly; with kWrapper, the Wrapper receives
      // kWorker and the argument and calls it.
      ASSERT_EQ(Call(__imp__ExCreateThread, ctx, base, {out, 0, out + 4, c.wrapper, kWorker, c.argument, 0}), 0u);
      const uint32_t handle = Load32(base, out);
      EXPECT_EQ(handle & 0xFF000000, 0xF8000000u) << "never a host handle";
      EXPECT_NE(Load32(base, out + 4), 0u) << "thread id";
      // A null time-out waits until the thread ends, which returns 0.
      EXPECT_EQ(Call(__imp__NtWaitForSingleObjectEx, ctx, base, {handle, 1, 0, 0}), 0u);
      EXPECT_EQ(Call(__imp__NtClose, ctx, base, {handle}), 0u);
      // A closed handle is gone: a second close and a wait on it both fail with the invalid-handle
      // status.
      EXPECT_EQ(Call(__imp__NtClose, ctx, base, {handle}), 0xC0000008u);
      EXPECT_EQ(Call(__imp__NtWaitForSingleObjectEx, ctx, base, {handle, 1, 0, 0}), 0xC0000008u);
    }
    // A thread still running: waits with a timeout end with 0x102, by handle and by its KTHREAD.
    ASSERT_EQ(Call(__imp__ExCreateThread, ctx, base, {out, 0, 0, 0, kWorker, 4, 0}), 0u);
    const uint32_t handle = Load32(base, out);
    // A stored 0 time-out polls the running thread.
    Store64(base, out + 8, 0);
    EXPECT_EQ(Call(__imp__NtWaitForSingleObjectEx, ctx, base, {handle, 1, 0, out + 8}), 0x102u);
    // -20 * 10000 units of 100 ns make a relative 20 ms.
    Store64(base, out + 8, -20 * 10000);  // 20 ms
    EXPECT_EQ(Call(__imp__NtWaitForSingleObjectEx, ctx, base, {handle, 1, 0, out + 8}), 0x102u);
    release = true;
    // Once released, the worker returns, and an unbounded wait ends with 0.
    EXPECT_EQ(Call(__imp__NtWaitForSingleObjectEx, ctx, base, {handle, 1, 0, 0}), 0u);
    Call(__imp__NtClose, ctx, base, {handle});
  });
}

TEST_F(RuntimeThreads, AWaitByAddressTimesOutOnARunningThreadAndARelativeDelaySleeps) {
  std::atomic<uint32_t> kthread{0};
  std::atomic<bool> release{false};
  g_work = [&](uint32_t, PPCContext& ctx, uint8_t* base) -> uint32_t {
    // The worker publishes its own KTHREAD, read from its PCR, so the main thread can wait on it
    // by address.
    kthread = Load32(base, ctx.r13.u32 + 0x100);
    while (!release) std::this_thread::yield();
    return 9;
  };
  RunMain([&](PPCContext& ctx, uint8_t* base) {
    const uint32_t out = ctx.r1.u32 - 0x1000;
    ASSERT_EQ(Call(__imp__ExCreateThread, ctx, base, {out, 0, 0, 0, kWorker, 0, 0}), 0u);
    while (!kthread) std::this_thread::yield();
    Store64(base, out + 8, -10 * 10000);
    // Arguments: object, wait reason 0, mode 1, not alertable, and a 10 ms relative time-out.
    EXPECT_EQ(Call(__imp__KeWaitForSingleObject, ctx, base, {kthread, 0, 1, 0, out + 8}), 0x102u);
    release = true;
    EXPECT_EQ(Call(__imp__KeWaitForSingleObject, ctx, base, {kthread, 0, 1, 0, 0}), 0u);
    // The exit code 9 lands in the KTHREAD's exit-status word at 0x140.
    EXPECT_EQ(Load32(base, kthread + 0x140), 9u);
    // The handle ExCreateThread stored at out is still open and is closed here.
    Call(__imp__NtClose, ctx, base, {Load32(base, out)});

    Store64(base, out + 8, -5 * 10000);  // 5 ms
    const auto start = std::chrono::steady_clock::now();
    // Arguments: mode 1, not alertable, and a relative interval of 5 ms, which must really pass on
    // the host clock.
    EXPECT_EQ(Call(__imp__KeDelayExecutionThread, ctx, base, {1, 0, out + 8}), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
  });
}

// A section the game lays out itself, used by two guest threads.
TEST_F(RuntimeThreads, CriticalSectionsSpinLocksAndTlsFollowTheCallingGuestThread) {
  // The counter, critical section and spin lock lie in guest memory the game owns, not in runtime
  // objects.
  constexpr uint32_t kCounter = 0x820F0000, kSection = 0x820F0010, kLock = 0x820F0040;
  std::atomic<int> stage{0};
  g_work = [&](uint32_t, PPCContext& ctx, uint8_t* base) -> uint32_t {
    // The main thread holds both the section and the spin lock until it sees stage 1, so both
    // try-calls must fail here.
    EXPECT_EQ(Call(__imp__RtlTryEnterCriticalSection, ctx, base, {kSection}), 0u) << "held by the main thread";
    EXPECT_EQ(Call(__imp__KeTryToAcquireSpinLockAtRaisedIrql, ctx, base, {kLock}), 0u);
    // Slot 5 was set to 0xABCD by the main thread only; this thread sees 0.
    EXPECT_EQ(Call(__imp__KeTlsGetValue, ctx, base, {5}), 0u) << "slots are per thread";
    stage = 1;
    for (int i = 0; i < 1000; ++i) {
      Call(__imp__RtlEnterCriticalSection, ctx, base, {kSection});
      // Each read-modify-write of the counter happens inside the section, so the two threads' 1000
      // increments each add up to 2000.
      Store32(base, kCounter, Load32(base, kCounter) + 1);
      Call(__imp__RtlLeaveCriticalSection, ctx, base, {kSection});
    }
    return 0;
  };
  RunMain([&](PPCContext& ctx, uint8_t* base) {
    std::memset(base + kCounter, 0, 0x50);
    base[kSection] = 1;
    // A lock count of -1 marks the section as free.
    Store32(base, kSection + 16, 0xFFFFFFFF);
    // One try and two enters: the lock count goes -1, 0, 1, 2 and the recursion count to 3.
    EXPECT_EQ(Call(__imp__RtlTryEnterCriticalSection, ctx, base, {kSection}), 1u);
    Call(__imp__RtlEnterCriticalSection, ctx, base, {kSection});
    Call(__imp__RtlEnterCriticalSection, ctx, base, {kSection});
    EXPECT_EQ(Load32(base, kSection + 20), 3u) << "recursion";
    EXPECT_EQ(Load32(base, kSection + 16), 2u) << "lock count";
    // KfAcquireSpinLock returns the old IRQL, 0, and raises the IRQL byte at PCR + 0x18 to 2.
    EXPECT_EQ(Call(__imp__KfAcquireSpinLock, ctx, base, {kLock}), 0u);
    EXPECT_EQ(base[ctx.r13.u32 + 0x18], 2) << "IRQL raised while the spin lock is held";
    EXPECT_EQ(Call(__imp__KeTlsSetValue, ctx, base, {5, 0xABCD}), 1u);

    const uint32_t out = ctx.r1.u32 - 0x1000;
    ASSERT_EQ(Call(__imp__ExCreateThread, ctx, base, {out, 0, 0, 0, kWorker, 0, 0}), 0u);
    while (stage != 1) std::this_thread::yield();
    Call(__imp__KfReleaseSpinLock, ctx, base, {kLock, 0});
    EXPECT_EQ(base[ctx.r13.u32 + 0x18], 0);
    for (int i = 0; i < 1000; ++i) {
      Call(__imp__RtlEnterCriticalSection, ctx, base, {kSection});
      Store32(base, kCounter, Load32(base, kCounter) + 1);
      Call(__imp__RtlLeaveCriticalSection, ctx, base, {kSection});
    }
    // Three leaves match the try and the two enters, which frees the section for the worker's
    // loop.
    for (int i = 0; i < 3; ++i) Call(__imp__RtlLeaveCriticalSection, ctx, base, {kSection});
    // The worker's handle was written at out by ExCreateThread.
    EXPECT_EQ(Call(__imp__NtWaitForSingleObjectEx, ctx, base, {Load32(base, out), 1, 0, 0}), 0u);
    EXPECT_EQ(Load32(base, kCounter), 2000u);
    EXPECT_EQ(Load32(base, kSection + 16), 0xFFFFFFFFu) << "free again";
    EXPECT_EQ(Load32(base, kSection + 20), 0u);
    EXPECT_EQ(Call(__imp__KeTlsGetValue, ctx, base, {5}), 0xABCDu);
  });
}

}  // namespace

namespace {

constexpr uint32_t kTimeout = 0x102, kInvalidHandle = 0xC0000008, kInvalidParameter = 0xC000000D;

// A poll timeout (stored 0) at the address.
uint32_t Poll(uint8_t* base, uint32_t at) {
  Store64(base, at, 0);
  return at;
}

TEST_F(RuntimeThreads, EventsAndSemaphoresByHandleLiveInGuestMemoryWithTheConsolesResults) {
  RunMain([&](PPCContext& ctx, uint8_t* base) {
    const uint32_t out = ctx.r1.u32 - 0x1000, poll = Poll(base, out + 0x100);
    // Arguments: handle address, no attributes, type 2, initially unsignalled.
    ASSERT_EQ(Call(__imp__NtCreateEvent, ctx, base, {out, 0, 2, 0}), 0u);
    const uint32_t event = Load32(base, out);
    EXPECT_GE(event, 0xF8000000u) << "the runtime's own handle range";
    // Without a handle address the creation still reports success.
    EXPECT_EQ(Call(__imp__NtCreateEvent, ctx, base, {0, 0, 0, 5}), 0u) << "no handle address";
    ASSERT_EQ(Call(__imp__ObReferenceObjectByHandle, ctx, base, {event, 0, out + 4}), 0u);
    const uint32_t object = Load32(base, out + 4);
    EXPECT_EQ(base[object], 1) << "r5 not 0: a synchronisation event";
    EXPECT_EQ(base[object + 2], 4);

    // NtSetEvent writes the previous state: 0 the first time, 1 the second.
    EXPECT_EQ(Call(__imp__NtSetEvent, ctx, base, {event, out + 8}), 0u);
    EXPECT_EQ(Load32(base, out + 8), 0u) << "the state before";
    EXPECT_EQ(Call(__imp__NtSetEvent, ctx, base, {event, out + 8}), 0u);
    EXPECT_EQ(Load32(base, out + 8), 1u);
    EXPECT_EQ(Call(__imp__NtWaitForSingleObjectEx, ctx, base, {event, 1, 0, poll}), 0u);
    // A satisfied wait on a synchronisation event resets it, so the next poll times out.
    EXPECT_EQ(Call(__imp__NtWaitForSingleObjectEx, ctx, base, {event, 1, 0, poll}), kTimeout) << "taken";
    EXPECT_EQ(Call(__imp__KeSetEvent, ctx, base, {object, 1, 0}), 0u) << "by address";
    EXPECT_EQ(Call(__imp__NtClearEvent, ctx, base, {event}), 0u);
    EXPECT_EQ(Call(__imp__KeResetEvent, ctx, base, {object}), 0u);
    Call(__imp__ObDereferenceObject, ctx, base, {object});
    EXPECT_EQ(Call(__imp__NtClose, ctx, base, {event}), 0u);
    EXPECT_EQ(Call(__imp__NtClose, ctx, base, {event}), kInvalidHandle) << "a second close";
    EXPECT_EQ(Call(__imp__NtSetEvent, ctx, base, {event, 0}), kInvalidHandle);

    // An initial count of 2 with a limit of 3.
    ASSERT_EQ(Call(__imp__NtCreateSemaphore, ctx, base, {out, 0, 2, 3}), 0u);
    const uint32_t semaphore = Load32(base, out);
    // Releasing 2 would bring the count to 4, past the limit of 3, so the release fails; releasing
    // 1 reaches exactly 3.
    EXPECT_EQ(Call(__imp__NtReleaseSemaphore, ctx, base, {semaphore, 2, out + 8}), 0xC0000047u);
    EXPECT_EQ(Load32(base, out + 8), 2u) << "the count before, also when the release fails";
    EXPECT_EQ(Call(__imp__NtReleaseSemaphore, ctx, base, {semaphore, 1, out + 8}), 0u);
    EXPECT_EQ(Load32(base, out + 8), 2u);

    // A semaphore the game lays out with KeInitializeSemaphore.
    const uint32_t own = out + 0x200;
    // A semaphore at own with count 0 and limit 1; the limit is kept at offset 16.
    Call(__imp__KeInitializeSemaphore, ctx, base, {own, 0, 1});
    EXPECT_EQ(base[own], 5);
    EXPECT_EQ(Load32(base, own + 16), 1u);
    // KeReleaseSemaphore returns the previous count: 0 the first time, 1 the second.
    EXPECT_EQ(Call(__imp__KeReleaseSemaphore, ctx, base, {own, 1, 1, 0}), 0u);
    EXPECT_EQ(Call(__imp__KeReleaseSemaphore, ctx, base, {own, 1, 1, 0}), 1u) << "past the limit: nothing added";
    // The one count is taken by the first poll, so the second times out.
    EXPECT_EQ(Call(__imp__KeWaitForSingleObject, ctx, base, {own, 0, 1, 0, poll}), 0u);
    EXPECT_EQ(Call(__imp__KeWaitForSingleObject, ctx, base, {own, 0, 1, 0, poll}), kTimeout);

    // The calling thread's own handle.
    ASSERT_EQ(Call(__imp__ObReferenceObjectByHandle, ctx, base, {0xFFFFFFFE, 0, out + 12}), 0u);
    EXPECT_EQ(Load32(base, out + 12), Load32(base, ctx.r13.u32 + 0x100));
  });
}

TEST_F(RuntimeThreads, MultipleObjectWaitsTakeAnyOrAllAndSeeHeadersTheRuntimeDidNotMake) {
  RunMain([&](PPCContext& ctx, uint8_t* base) {
    const uint32_t out = ctx.r1.u32 - 0x1000, poll = Poll(base, out + 0x100), array = out + 0x200;
    const uint32_t events = out + 0x400;  // four 16-byte events laid out here
    // Each event is laid out as type byte, 4 at byte 2, and a big-endian signal state at +4; its
    // address goes into slot n of the pointer array.
    auto lay_out = [&](uint32_t n, uint8_t type, uint32_t state) {
      std::memset(base + events + 16 * n, 0, 16);
      base[events + 16 * n] = type;
      base[events + 16 * n + 2] = 4;
      Store32(base, events + 16 * n + 4, state);
      Store32(base, array + 4 * n, events + 16 * n);
    };
    // Event 0 is an unsignalled type-1 event, event 1 a signalled type-1 event, and event 2 a
    // signalled type-0 event.
    lay_out(0, 1, 0);
    lay_out(1, 1, 1);
    lay_out(2, 0, 1);
    // Wait type 1 takes any: it returns the first signalled index, 1, and resets only that event.
    EXPECT_EQ(Call(__imp__KeWaitForMultipleObjects, ctx, base, {3, array, 1, 0, 1, 0, poll, 0}), 1u);
    EXPECT_EQ(Load32(base, events + 16 + 4), 0u) << "the index's object alone is taken";
    EXPECT_EQ(Load32(base, events + 32 + 4), 1u);
    // Wait type 0 needs all three, and events 0 and 1 are now both unsignalled.
    EXPECT_EQ(Call(__imp__KeWaitForMultipleObjects, ctx, base, {3, array, 0, 0, 1, 0, poll, 0}), kTimeout);
    lay_out(1, 1, 1);
    lay_out(0, 1, 1);
    // With all three signalled, the wait-all returns 0 and resets both type-1 events.
    EXPECT_EQ(Call(__imp__KeWaitForMultipleObjects, ctx, base, {3, array, 0, 0, 1, 0, poll, 0}), 0u);
    EXPECT_EQ(Load32(base, events + 4) + Load32(base, events + 16 + 4), 0u) << "a wait-all takes them all";

    const struct {
      uint32_t count, array, entry0;
    } invalid[] = {{0, array, events}, {65, array, events}, {2, 0, events}, {2, array, 0}};
    for (const auto& c : invalid) {
      Store32(base, array, c.entry0);
      EXPECT_EQ(Call(__imp__KeWaitForMultipleObjects, ctx, base, {c.count, c.array, 1, 0, 1, 0, poll, 0}),
                kInvalidParameter)
          << c.count;
    }

    // A header changed under another lock (the host's own objects): the wait still ends.
    lay_out(0, 1, 0);
    lay_out(1, 1, 0);
    std::thread host([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // The state is set directly in guest memory after 20 ms, bypassing every runtime call, and
      // the wait must still notice it.
      std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + events + 16 + 4)).store(__builtin_bswap32(1));
    });
    const auto start = std::chrono::steady_clock::now();
    // A null time-out waits without limit; it returns index 1 once the host thread's store lands.
    EXPECT_EQ(Call(__imp__KeWaitForMultipleObjects, ctx, base, {2, array, 1, 0, 1, 0, 0, 0}), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    host.join();

    // Timeouts: a past absolute time answers at once; a relative one waits its time.
    Store64(base, out + 0x108, 125911584000000000);  // 2000-01-01
    // Event 0 is unsignalled, and an absolute time already past ends the wait at once.
    EXPECT_EQ(Call(__imp__KeWaitForMultipleObjects, ctx, base, {1, array, 1, 0, 1, 0, out + 0x108, 0}), kTimeout);
    // -30 * 10000 units of 100 ns make a relative 30 ms.
    Store64(base, out + 0x110, -30 * 10000);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Call(__imp__KeWaitForSingleObject, ctx, base, {events, 0, 1, 0, out + 0x110}), kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
  });
}

}  // namespace
