// The fourteen object hooks and NtClose over a native guest memory of the test's own, with the SDK
// runtime's exports recording what reaches them: which calls are answered natively and which fall back,
// the handle table, the object slots, the I/O-completion watcher. Facts of a whole process (the first
// handle, exhaustion, the selection) are checked in child processes of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <rex/testing/import_calls.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>

#include "kernel/hooks_objects.h"
#include "kernel/mem/memory.h"
#include "kernel/sync/objects.h"
#include "os/guest_bytes.h"
#include "rt/boundary.h"
#include "process_memory.h"
#include "support/scoped_env.h"
#include "support/time_scale.h"
#include "sync_guest.h"

namespace {

using zq6rt::hooks::detail::GuestScratchAlloc;
using zq6rt::hooks::detail::kObjectHandleEnd;
using zq6rt::hooks::detail::kObjectHandleFirst;
using zq6rt::hooks::detail::NativeEventHandle;
using zq6rt::hooks::detail::NativeEventSetByHandle;
using zq6rt::hooks::detail::NativeObjectClose;
using zq6rt::hooks::detail::NativeObjectsActive;
using zq6rt::hooks::detail::ObjectHandleCreate;
using zq6rt::hooks::detail::ObjectOfHandle;
using zq6rt::hooks::detail::ObjectTableCounters;
using zq6rt::hooks::detail::ObjectTableStats;
using zq6rt::hooks::detail::WatchIoCompletion;
namespace sync = zq6k::sync;

// Handle numbers outside the native object range; the hooks must forward these to the runtime.
constexpr uint32_t kSdkHandle = 0xF8000010;
constexpr uint32_t kFileHandle = 0x7E000000;
// Set in r3 before every call, so a hook that leaves r3 alone gives it back, and a status must
// clear it.
constexpr uint64_t kHigh = 0xEEEEEEEE00000000ull;  // r3's upper half before a call

using kernel_test::ProcessMemory;

// Guest data of one test: a block of committed guest memory holding the calling thread's PCR and
// KTHREAD, scratch words, and objects the game lays out itself.
class ObjectHooks : public testing::Test {
 protected:
  // Offsets inside the test's 64 KiB block: the thread's PCR, its KTHREAD, scratch words and
  // game-laid objects.
  static constexpr uint32_t kPcr = 0x0000, kKThread = 0x1000, kWords = 0x2000, kGameObjects = 0x3000,
                            kBlock = 0x10000;

  // Skips when ZQ6_OBJECTS is set to anything but "native", because then the hooks forward
  // everything.
  void SetUp() override {
    const char* selector = std::getenv("ZQ6_OBJECTS");
    if (selector && *selector && std::string(selector) != "native") GTEST_SKIP() << "ZQ6_OBJECTS selects the SDK";
    if (!ProcessMemory()) GTEST_SKIP() << "no guest address space can be reserved here";
    // The block comes from the process's 4 KiB heap, and its guest address is stored in data_.
    ASSERT_TRUE(ProcessMemory()->heap_4k().Alloc(kBlock, 0x1000, 3, true, &data_));
    base_ = ProcessMemory()->base();
    std::memset(base_ + data_, 0, kBlock);
    // The PCR's word at 0x100 points at the KTHREAD, and the KTHREAD's first byte is the thread
    // type. Together they make the calling thread look like a guest thread to the hooks.
    Store32(data_ + kPcr + 0x100, data_ + kKThread);
    base_[data_ + kKThread] = sync::kThread;
    // r13 holds the PCR address for every call made through ctx_.
    ctx_.r13.u64 = data_ + kPcr;
    ASSERT_TRUE(NativeObjectsActive());
    // Clears the SDK call records, so each test counts only its own forwarded calls.
    rex::testing::ResetImportCalls();
  }

  // Calls a hook with the arguments from r3 on; returns r3.
  uint64_t Call(PPCFunc* hook, std::initializer_list<uint32_t> args) {
    // Each call clears r3..r10 first, so arguments of an earlier call cannot leak into this one.
    PPCRegister* regs[] = {&ctx_.r3, &ctx_.r4, &ctx_.r5, &ctx_.r6, &ctx_.r7, &ctx_.r8, &ctx_.r9, &ctx_.r10};
    for (PPCRegister* r : regs) r->u64 = 0;
    size_t i = 0;
    for (uint32_t a : args) regs[i++]->u64 = a;
    // The high half is set after the arguments go in, so r3's argument value keeps its low word.
    ctx_.r3.u64 |= kHigh;
    hook(ctx_, base_);
    return ctx_.r3.u64;
  }
  uint32_t Status(PPCFunc* hook, std::initializer_list<uint32_t> args) {
    const uint64_t r3 = Call(hook, args);
    EXPECT_EQ(r3 >> 32, 0u) << "a status is zero-extended";
    return static_cast<uint32_t>(r3);
  }

  uint32_t Load32(uint32_t address) { return zq6k::mem::LoadBE<uint32_t>(base_ + address); }
  void Store32(uint32_t address, uint32_t value) { zq6k::mem::StoreBE<uint32_t>(base_ + address, value); }
  int32_t State(uint32_t object) { return sync::ReadSignalState(base_, object); }
  // Scratch words sit 8 bytes apart. Word(60) and Word(61) hold the timeouts, so the tests use
  // lower numbers for their own data.
  uint32_t Word(uint32_t n) { return data_ + kWords + 8 * n; }
  // A 64-bit guest timeout of 0 (do not wait) at a scratch word.
  uint32_t NoWait() {
    Store32(Word(60), 0);
    Store32(Word(60) + 4, 0);
    return Word(60);
  }
  // A relative guest timeout in milliseconds.
  uint32_t Timeout(int64_t ms) {
    // A relative timeout is negative in 100 ns ticks: 50 ms becomes -500000. The 64-bit value is
    // stored big-endian, high word first.
    const uint64_t ticks = static_cast<uint64_t>(-ms * 10000);
    Store32(Word(61), uint32_t(ticks >> 32));
    Store32(Word(61) + 4, uint32_t(ticks));
    return Word(61);
  }

  // r3 is where the handle is written (Word(0)), r5 the type and r6 the initial state. The helpers
  // for both object kinds reuse Word(0).
  uint32_t CreateEvent(uint32_t type, uint32_t state) {
    EXPECT_EQ(Status(__wrap___imp__NtCreateEvent, {Word(0), 0, type, state}), 0u);
    return Load32(Word(0));
  }
  uint32_t CreateSemaphore(int32_t count, int32_t limit) {
    EXPECT_EQ(Status(__wrap___imp__NtCreateSemaphore, {Word(0), 0, uint32_t(count), uint32_t(limit)}), 0u);
    return Load32(Word(0));
  }
  uint32_t ObjectOf(uint32_t handle) { return ObjectOfHandle(handle); }
  // An event the game lays out in its own memory.
  uint32_t GameEvent(uint32_t n, uint8_t type, bool set) {
    // Game events are 32 bytes apart in the block's game-object area.
    const uint32_t object = data_ + kGameObjects + 32 * n;
    sync::InitEvent(base_, object, type, set);
    return object;
  }
  uint64_t Forwarded(uint32_t slot) { return rex::testing::ImportCalls(slot).count; }

  // Allocates slots until one starts a page: the next slot is the second of that page.
  uint32_t StartFreshPage() {
    // A page holds 128 slots, so 129 allocations always reach a page start. The slot after the
    // returned one is the second of that page.
    for (int i = 0; i < 129; ++i) {
      const uint32_t slot = GuestScratchAlloc(base_);
      if (slot % 4096 == 0) return slot;
    }
    ADD_FAILURE() << "no page start within 129 slots";
    return 0;
  }

  PPCContext ctx_{};
  uint8_t* base_ = nullptr;
  uint32_t data_ = 0;
};

TEST_F(ObjectHooks, HandlesCountUpByFourAndAClosedNumberIsNeverHandedOutAgain) {
  const uint32_t first = CreateEvent(0, 0);
  const uint32_t second = CreateEvent(0, 0);
  EXPECT_GE(first, kObjectHandleFirst);
  EXPECT_LT(second, kObjectHandleEnd);
  // Handles grow by 4 from the range start and stay below its end.
  EXPECT_EQ(second, first + 4);
  EXPECT_EQ(Status(__wrap___imp__NtClose, {first}), 0u);
  EXPECT_EQ(Status(__wrap___imp__NtClose, {first}), zq6k::status::kInvalidHandle) << "a second close";
  const uint32_t third = CreateSemaphore(0, 1);
  // The handle after a close is second + 4, so the closed number is not handed out again.
  EXPECT_EQ(third, second + 4);
  EXPECT_EQ(ObjectOf(first), 0u);
  // Native handles are closed without the SDK's NtClose.
  EXPECT_EQ(Forwarded(zq6lists::kImp_NtClose), 0u);
}

TEST_F(ObjectHooks, CreatedEventsTakeTheTypeAndStateOfTheirArguments) {
  const struct {
    uint32_t r5, r6;
    uint8_t type;
    int32_t state;
  } cases[] = {{0, 0, 0, 0}, {2, 0, 1, 0}, {0, 5, 0, 1}, {1, 1, 1, 1}};
  for (const auto& c : cases) {
    const uint32_t object = ObjectOf(CreateEvent(c.r5, c.r6));
    ASSERT_NE(object, 0u);
    EXPECT_EQ(base_[object], c.type) << c.r5;
    // Byte 2 is the object's size in words: 4 for an event and 5 for a semaphore.
    EXPECT_EQ(base_[object + 2], 4) << "an event is four words";
    EXPECT_EQ(State(object), c.state) << c.r6;
  }
  const uint32_t semaphore = ObjectOf(CreateSemaphore(2, 3));
  EXPECT_EQ(base_[semaphore], sync::kSemaphore);
  EXPECT_EQ(base_[semaphore + 2], 5);
  EXPECT_EQ(State(semaphore), 2);
  // The semaphore's limit is the word at offset 16.
  EXPECT_EQ(Load32(semaphore + 16), 3u);
}

TEST_F(ObjectHooks, AnEventMadeWithoutAHandleAddressStillTakesASlot) {
  const uint32_t before = StartFreshPage();
  Store32(Word(1), 0x5A5A5A5A);
  // With r3 = 0 no handle is written anywhere, yet the event still takes the slot after before.
  // The next event therefore lands 64 bytes past the page start.
  EXPECT_EQ(Call(__wrap___imp__NtCreateEvent, {0, 0, 1, 1}), 0u) << "r3 = 0: success, zero-extended";
  const uint32_t after = ObjectOf(CreateEvent(0, 0));
  EXPECT_EQ(after, before + 64) << "the event without a handle took the slot between";
  EXPECT_EQ(base_[before + 32], sync::kSynchronizationEvent);
  // The scratch word is untouched, which shows nothing was written through a null handle address.
  EXPECT_EQ(Load32(Word(1)), 0x5A5A5A5Au);
}

TEST_F(ObjectHooks, The129thSlotStartsANewPageAndScratchSlotsAreZeroed) {
  const uint32_t page = StartFreshPage();
  uint32_t slot = page;
  for (int i = 1; i < 128; ++i) {
    const uint32_t next = GuestScratchAlloc(base_);
    ASSERT_EQ(next, slot + 32);
    slot = next;
  }
  // 128 slots of 32 bytes fill one 4096-byte page, so the last one lies 32 bytes below the page's
  // end.
  EXPECT_EQ(slot, page + 4096 - 32) << "128 slots to a page";
  const uint32_t second = GuestScratchAlloc(base_);
  EXPECT_EQ(second % 4096, 0u);
  EXPECT_NE(second, page);
  // New slot pages come from guest addresses 0x30000000..0x3FFFFFFF.
  EXPECT_GE(second, 0x30000000u);
  EXPECT_LE(second, 0x3FFFFFFFu);

  // A scratch slot is zeroed whatever lay there.
  std::memset(base_ + second + 32, 0xCD, 32);
  const uint32_t scratch = GuestScratchAlloc(base_);
  ASSERT_EQ(scratch, second + 32);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(base_[scratch + i], 0) << i;
}

// Which calls are answered natively: every hook with a native handle or object, and with handles and
// addresses that are not (the runtime's handles, file handles, plain memory, null).
TEST_F(ObjectHooks, EachHookFallsBackForEverythingThatIsNotANativeObject) {
  const uint32_t event = CreateEvent(0, 1);
  const uint32_t semaphore = CreateSemaphore(0, 100);
  const uint32_t event_object = ObjectOf(event);
  const uint32_t semaphore_object = ObjectOf(semaphore);
  const uint32_t game_event = GameEvent(0, 1, true);
  // Its first byte, 0x42, is not an object type the hooks know, so every hook must forward this
  // address.
  const uint32_t plain = data_ + kGameObjects + 0x800;  // no dispatcher header
  base_[plain] = 0x42;
  const uint32_t out = Word(2);
  const uint32_t no_wait = NoWait();
  ASSERT_NE(event_object, 0u);

  enum Kind { kNative, kForward };
  const struct {
    const char* what;
    PPCFunc* hook;
    uint32_t slot;
    std::initializer_list<uint32_t> args;
    Kind kind;
  } cases[] = {
      {"NtSetEvent native handle", __wrap___imp__NtSetEvent, zq6lists::kImp_NtSetEvent, {event, out}, kNative},
      {"NtSetEvent SDK handle", __wrap___imp__NtSetEvent, zq6lists::kImp_NtSetEvent, {kSdkHandle, out}, kForward},
      {"NtSetEvent file handle", __wrap___imp__NtSetEvent, zq6lists::kImp_NtSetEvent, {kFileHandle, out}, kForward},
      {"NtClearEvent native handle", __wrap___imp__NtClearEvent, zq6lists::kImp_NtClearEvent, {event}, kNative},
      {"NtClearEvent SDK handle", __wrap___imp__NtClearEvent, zq6lists::kImp_NtClearEvent, {kSdkHandle}, kForward},
      {"NtReleaseSemaphore native handle", __wrap___imp__NtReleaseSemaphore, zq6lists::kImp_NtReleaseSemaphore,
       {semaphore, 1, out}, kNative},
      {"NtReleaseSemaphore SDK handle", __wrap___imp__NtReleaseSemaphore, zq6lists::kImp_NtReleaseSemaphore,
       {kSdkHandle, 1, out}, kForward},
      {"NtWaitForSingleObjectEx native handle", __wrap___imp__NtWaitForSingleObjectEx,
       zq6lists::kImp_NtWaitForSingleObjectEx, {semaphore, 1, 0, no_wait}, kNative},
      {"NtWaitForSingleObjectEx SDK handle", __wrap___imp__NtWaitForSingleObjectEx,
       zq6lists::kImp_NtWaitForSingleObjectEx, {kSdkHandle, 1, 0, no_wait}, kForward},
      {"NtWaitForSingleObjectEx file handle", __wrap___imp__NtWaitForSingleObjectEx,
       zq6lists::kImp_NtWaitForSingleObjectEx, {kFileHandle, 1, 0, no_wait}, kForward},
      {"KeSetEvent slot", __wrap___imp__KeSetEvent, zq6lists::kImp_KeSetEvent, {event_object, 1, 0}, kNative},
      {"KeSetEvent game event", __wrap___imp__KeSetEvent, zq6lists::kImp_KeSetEvent, {game_event, 1, 0}, kNative},
      {"KeSetEvent plain memory", __wrap___imp__KeSetEvent, zq6lists::kImp_KeSetEvent, {plain, 1, 0}, kForward},
      {"KeSetEvent null", __wrap___imp__KeSetEvent, zq6lists::kImp_KeSetEvent, {0, 1, 0}, kForward},
      {"KeResetEvent game event", __wrap___imp__KeResetEvent, zq6lists::kImp_KeResetEvent, {game_event}, kNative},
      {"KeResetEvent plain memory", __wrap___imp__KeResetEvent, zq6lists::kImp_KeResetEvent, {plain}, kForward},
      {"KeReleaseSemaphore slot", __wrap___imp__KeReleaseSemaphore, zq6lists::kImp_KeReleaseSemaphore,
       {semaphore_object, 1, 1, 0}, kNative},
      {"KeReleaseSemaphore plain memory", __wrap___imp__KeReleaseSemaphore, zq6lists::kImp_KeReleaseSemaphore,
       {plain, 1, 1, 0}, kForward},
      {"KeWaitForSingleObject slot", __wrap___imp__KeWaitForSingleObject, zq6lists::kImp_KeWaitForSingleObject,
       {event_object, 0, 1, 0, no_wait}, kNative},
      {"KeWaitForSingleObject game event", __wrap___imp__KeWaitForSingleObject,
       zq6lists::kImp_KeWaitForSingleObject, {game_event, 0, 1, 0, no_wait}, kNative},
      {"KeWaitForSingleObject plain memory", __wrap___imp__KeWaitForSingleObject,
       zq6lists::kImp_KeWaitForSingleObject, {plain, 0, 1, 0, no_wait}, kForward},
      {"KeWaitForSingleObject null", __wrap___imp__KeWaitForSingleObject, zq6lists::kImp_KeWaitForSingleObject,
       {0, 0, 1, 0, no_wait}, kForward},
      {"KeWaitForSingleObject unregistered thread", __wrap___imp__KeWaitForSingleObject,
       zq6lists::kImp_KeWaitForSingleObject, {data_ + kKThread, 0, 1, 0, no_wait}, kForward},
      {"ObReferenceObjectByHandle native handle", __wrap___imp__ObReferenceObjectByHandle,
       zq6lists::kImp_ObReferenceObjectByHandle, {event, 0, out}, kNative},
      {"ObReferenceObjectByHandle SDK handle", __wrap___imp__ObReferenceObjectByHandle,
       zq6lists::kImp_ObReferenceObjectByHandle, {kSdkHandle, 0, out}, kForward},
      {"ObDereferenceObject slot", __wrap___imp__ObDereferenceObject, zq6lists::kImp_ObDereferenceObject,
       {event_object}, kNative},
      {"ObDereferenceObject game event", __wrap___imp__ObDereferenceObject, zq6lists::kImp_ObDereferenceObject,
       {game_event}, kForward},
      {"NtClose SDK handle", __wrap___imp__NtClose, zq6lists::kImp_NtClose, {kSdkHandle}, kForward},
      {"NtClose file handle", __wrap___imp__NtClose, zq6lists::kImp_NtClose, {kFileHandle}, kForward},
  };
  // Records are reset per case, so each case's forwarded count is its own: 1 when forwarded, 0
  // when answered natively. A forwarded call must keep its first argument and the same base.
  for (const auto& c : cases) {
    rex::testing::ResetImportCalls();
    Call(c.hook, c.args);
    EXPECT_EQ(Forwarded(c.slot), c.kind == kForward ? 1u : 0u) << c.what;
    if (c.kind == kForward) {
      const rex::testing::ImportCall call = rex::testing::ImportCalls(c.slot);
      EXPECT_EQ(call.base, base_) << c.what;
      EXPECT_EQ(call.args[0], *c.args.begin()) << c.what << ": the runtime gets the call unchanged";
    }
  }
}

TEST_F(ObjectHooks, SetClearAndReleaseReportPreviousStates) {
  const uint32_t event = CreateEvent(1, 0);
  // The previous state goes to the word at r4: 0 before the first set and 1 before the second.
  EXPECT_EQ(Status(__wrap___imp__NtSetEvent, {event, Word(3)}), 0u);
  EXPECT_EQ(Load32(Word(3)), 0u);
  EXPECT_EQ(Status(__wrap___imp__NtSetEvent, {event, Word(3)}), 0u);
  EXPECT_EQ(Load32(Word(3)), 1u);
  EXPECT_EQ(Status(__wrap___imp__NtSetEvent, {event, 0}), 0u) << "no previous-state address";
  EXPECT_EQ(Status(__wrap___imp__NtClearEvent, {event}), 0u);
  EXPECT_EQ(State(ObjectOf(event)), 0);

  const uint32_t semaphore = CreateSemaphore(2, 3);
  EXPECT_EQ(Status(__wrap___imp__NtReleaseSemaphore, {semaphore, 1, Word(4)}), 0u);
  EXPECT_EQ(Load32(Word(4)), 2u);
  // A release that would pass the limit of 3 fails. It still writes the previous count of 3 and
  // leaves the count at 3.
  EXPECT_EQ(Status(__wrap___imp__NtReleaseSemaphore, {semaphore, 1, Word(4)}), zq6k::status::kSemaphoreLimitExceeded);
  EXPECT_EQ(Load32(Word(4)), 3u) << "the previous count also when the release fails";
  EXPECT_EQ(State(ObjectOf(semaphore)), 3);

  // By address: the previous state or count is the result; a failed release changes nothing.
  const uint32_t game = GameEvent(1, 0, false);
  // The address-based calls return the previous state in r3: 0, then 1, and the reset also returns
  // 1.
  EXPECT_EQ(Call(__wrap___imp__KeSetEvent, {game, 1, 0}), 0u);
  EXPECT_EQ(Call(__wrap___imp__KeSetEvent, {game, 1, 0}), 1u);
  EXPECT_EQ(Call(__wrap___imp__KeResetEvent, {game}), 1u);
  EXPECT_EQ(State(game), 0);
  const uint32_t own = data_ + kGameObjects + 0x200;
  // Garbage is laid first, so the semaphore type byte shows that KeInitializeSemaphore wrote the
  // header natively.
  std::memset(base_ + own, 0x77, 20);
  EXPECT_EQ(Call(__wrap___imp__KeInitializeSemaphore, {own, 1, 2}), kHigh | own) << "r3 unchanged";
  EXPECT_EQ(base_[own], sync::kSemaphore);
  // Each release of 1 returns the count before it: 1 and then 2.
  EXPECT_EQ(Call(__wrap___imp__KeReleaseSemaphore, {own, 1, 1, 0}), 1u);
  EXPECT_EQ(Call(__wrap___imp__KeReleaseSemaphore, {own, 1, 1, 0}), 2u);
  EXPECT_EQ(State(own), 2);
  EXPECT_EQ(Forwarded(zq6lists::kImp_KeInitializeSemaphore), 0u);
}

TEST_F(ObjectHooks, WaitsTakeTheirObjectsAndTimeOut) {
  const uint32_t semaphore = CreateSemaphore(1, 5);
  // A count of 1 serves one no-wait take, and the next one times out.
  EXPECT_EQ(Status(__wrap___imp__NtWaitForSingleObjectEx, {semaphore, 1, 0, NoWait()}), 0u);
  EXPECT_EQ(Status(__wrap___imp__NtWaitForSingleObjectEx, {semaphore, 1, 0, NoWait()}), zq6k::status::kTimeout);

  const uint32_t clear = GameEvent(2, 1, false), set = GameEvent(3, 1, true), also = GameEvent(4, 0, true);
  const uint32_t array = Word(10);
  // The array holds a cleared type-1 event, a set type-1 event and a set type-0 event.
  for (uint32_t i = 0; i < 3; ++i) Store32(array + 4 * i, (uint32_t[]){clear, set, also}[i]);
  // Wait-any (r5 not 0): the first signalled one, alone consumed.
  EXPECT_EQ(Status(__wrap___imp__KeWaitForMultipleObjects, {3, array, 1, 0, 1, 0, NoWait()}), 1u);
  EXPECT_EQ(State(set), 0);
  EXPECT_EQ(State(also), 1);
  // Wait-all (r5 = 0): all or nothing.
  EXPECT_EQ(Status(__wrap___imp__KeWaitForMultipleObjects, {2, array + 4, 0, 0, 1, 0, NoWait()}),
            zq6k::status::kTimeout);
  sync::EventSet(base_, set);
  // Once both entries are signalled the wait-all succeeds and consumes the type-1 event again.
  EXPECT_EQ(Status(__wrap___imp__KeWaitForMultipleObjects, {2, array + 4, 0, 0, 1, 0, NoWait()}), 0u);
  EXPECT_EQ(State(set), 0);

  // A finite wait satisfied by another thread; a finite one that runs out.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sync::EventSet(base_, clear);
  });
  // The other thread sets the event 20 ms into a 10 s wait, so success shows the wake came from
  // the set and not from the timeout.
  EXPECT_EQ(Status(__wrap___imp__KeWaitForSingleObject, {clear, 0, 1, 0, Timeout(10000)}), 0u);
  setter.join();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Status(__wrap___imp__KeWaitForSingleObject, {clear, 0, 1, 0, Timeout(50)}), zq6k::status::kTimeout);
  // The expired wait took at least its 50 ms, and none of these waits reached the SDK.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(Forwarded(zq6lists::kImp_KeWaitForMultipleObjects), 0u);
  EXPECT_EQ(Forwarded(zq6lists::kImp_KeWaitForSingleObject), 0u);
}

TEST_F(ObjectHooks, MultipleWaitsTheHooksCannotAnswerGoToTheRuntimeAndAMixOfObjectsWarnsOnce) {
  const uint32_t event = GameEvent(5, 0, true);
  // 65 words at 4 bytes from Word(20) end at Word(20) + 260, below the timeout words.
  const uint32_t array = Word(20);  // room for 65 entries up to Word(20) + 260
  for (uint32_t i = 0; i < 65; ++i) Store32(array + 4 * i, event);
  const uint32_t plain = data_ + kGameObjects + 0x900;
  base_[plain] = 0x42;
  const ObjectTableCounters before = ObjectTableStats();
  testing::internal::CaptureStderr();
  const struct {
    const char* what;
    uint32_t count, array;
    uint32_t entry1;  // the second entry's value (the first is a native event)
  } cases[] = {
      {"65 objects", 65, array, event},  {"no object", 0, array, event},   {"null array", 2, 0, event},
      {"null entry", 2, array, 0},       {"an SDK object", 2, array, plain}, {"again", 2, array, plain},
  };
  uint64_t forwarded = 0;
  for (const auto& c : cases) {
    // Only entry 1 changes between cases; entry 0 stays the native event.
    Store32(array + 4, c.entry1);
    rex::testing::ResetImportCalls();
    Call(__wrap___imp__KeWaitForMultipleObjects, {c.count, c.array, 1, 0, 1, 0, NoWait()});
    EXPECT_EQ(Forwarded(zq6lists::kImp_KeWaitForMultipleObjects), 1u) << c.what;
    ++forwarded;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const ObjectTableCounters after = ObjectTableStats();
  EXPECT_EQ(after.waits_forwarded - before.waits_forwarded, forwarded);
  // A null entry and the SDK object beside a native one are mixed waits (65 entries are not looked at);
  // the warning comes once in the process, so it shows here only when no other test printed it first.
  EXPECT_EQ(after.mixed_waits - before.mixed_waits, 3u);
  const std::string warning =
      "OBJECTS WARNING: KeWaitForMultipleObjects mixes native objects with others (count 2); forwarded to the "
      "runtime\n";
  // The warning appears at most once per process, so the captured output is empty or exactly one
  // copy of the line.
  EXPECT_THAT(err, testing::AnyOf(testing::Eq(""), testing::Eq(warning)));

  // 64 native objects are the most the hooks answer.
  Store32(array + 4, event);
  rex::testing::ResetImportCalls();
  EXPECT_EQ(Status(__wrap___imp__KeWaitForMultipleObjects, {64, array, 0, 0, 1, 0, NoWait()}), 0u);
  EXPECT_EQ(Forwarded(zq6lists::kImp_KeWaitForMultipleObjects), 0u);
}

TEST_F(ObjectHooks, ReferenceByHandleOfTheCurrentThreadNeedsARegisteredThread) {
  const uint32_t kthread = data_ + kKThread;
  // The pseudo handle for the current thread; it is answered natively only once the calling
  // KTHREAD is registered.
  constexpr uint32_t kCurrentThread = 0xFFFFFFFE;
  Store32(Word(5), 0);
  EXPECT_EQ(Forwarded(zq6lists::kImp_ObReferenceObjectByHandle), 0u);
  Call(__wrap___imp__ObReferenceObjectByHandle, {kCurrentThread, 0, Word(5)});
  EXPECT_EQ(Forwarded(zq6lists::kImp_ObReferenceObjectByHandle), 1u) << "an SDK thread's";

  sync::ThreadRegister(kthread);
  rex::testing::ResetImportCalls();
  EXPECT_EQ(Status(__wrap___imp__ObReferenceObjectByHandle, {kCurrentThread, 0, Word(5)}), 0u);
  // The reference answers the KTHREAD's own address.
  EXPECT_EQ(Load32(Word(5)), kthread);
  EXPECT_EQ(Forwarded(zq6lists::kImp_ObReferenceObjectByHandle), 0u);
  // Unregistered again, so later tests see this KTHREAD unregistered, as the fallback table's last
  // KeWaitForSingleObject case needs.
  sync::ThreadUnregister(kthread);

  // An event's handle: the address, through which a KeSetEvent is seen by the handle's waiters.
  const uint32_t event = CreateEvent(1, 0);
  EXPECT_EQ(Status(__wrap___imp__ObReferenceObjectByHandle, {event, 0, Word(6)}), 0u);
  const uint32_t object = Load32(Word(6));
  EXPECT_EQ(object, ObjectOf(event));
  Call(__wrap___imp__KeSetEvent, {object, 1, 0});
  // The wait on the handle succeeds at once, so the handle and the address both lead to the same
  // object.
  EXPECT_EQ(Status(__wrap___imp__NtWaitForSingleObjectEx, {event, 1, 0, NoWait()}), 0u);
}

TEST_F(ObjectHooks, DereferenceDoesNothingInsideTheObjectPagesAndForwardsOutside) {
  const uint32_t page = StartFreshPage();
  const struct {
    uint32_t address;
    uint64_t forwarded;
  } cases[] = {{page, 0}, {page + 4095, 0}, {page + 4096, 1}, {data_, 1}};
  for (const auto& c : cases) {
    rex::testing::ResetImportCalls();
    const uint64_t r3 = Call(__wrap___imp__ObDereferenceObject, {c.address});
    if (!c.forwarded) {
      // A dereference answered natively leaves r3 as it was.
      EXPECT_EQ(r3, kHigh | c.address) << "unchanged";
    }
    EXPECT_EQ(Forwarded(zq6lists::kImp_ObDereferenceObject), c.forwarded) << std::hex << c.address;
  }
}

TEST_F(ObjectHooks, NativeObjectCloseAnswersForTheWholeObjectRange) {
  uint32_t status = 0x1234;
  EXPECT_FALSE(NativeObjectClose(kFileHandle, &status));
  EXPECT_FALSE(NativeObjectClose(kSdkHandle, &status));
  // Handles outside the range return false and leave the status untouched.
  EXPECT_FALSE(NativeObjectClose(kObjectHandleFirst - 4, &status));
  EXPECT_EQ(status, 0x1234u) << "untouched when the handle is not the range's";
  // Any handle in the range is answered, even one never made, with kInvalidHandle.
  EXPECT_TRUE(NativeObjectClose(kObjectHandleEnd - 4, &status)) << "never made";
  EXPECT_EQ(status, zq6k::status::kInvalidHandle);
  const uint32_t event = CreateEvent(0, 0);
  EXPECT_TRUE(NativeEventHandle(event));
  EXPECT_TRUE(NativeObjectClose(event, &status));
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(NativeEventHandle(event));
  EXPECT_FALSE(NativeEventSetByHandle(base_, event)) << "a closed handle";
  // The form without a status still reports that the handle belongs to the range.
  EXPECT_TRUE(NativeObjectClose(event));
}

TEST_F(ObjectHooks, NativeEventSetByHandleSetsOnlyOpenNativeHandles) {
  const uint32_t event = CreateEvent(0, 0);
  EXPECT_TRUE(NativeEventSetByHandle(base_, event));
  EXPECT_EQ(State(ObjectOf(event)), 1);
  EXPECT_FALSE(NativeEventSetByHandle(base_, kSdkHandle));
  EXPECT_FALSE(NativeEventHandle(kSdkHandle));
  // A handle made for any guest address is a multiple of 4.
  EXPECT_EQ(ObjectHandleCreate(data_ + kKThread) % 4, 0u);
}

TEST_F(ObjectHooks, AWatchedReadSetsItsEventOnceItsStatusLeavesPending) {
  const uint32_t event = CreateEvent(1, 0);
  const uint32_t block = Word(40);
  Store32(block, zq6k::status::kPending);
  const uint64_t bridged = ObjectTableStats().reads_bridged;
  // Each call is counted in reads_bridged, even one with a non-native handle or a null block. The
  // test only waits on the first call's event.
  WatchIoCompletion(base_, block, event);
  WatchIoCompletion(base_, block, kSdkHandle);  // counted, nothing watched
  WatchIoCompletion(base_, 0, event);
  EXPECT_EQ(ObjectTableStats().reads_bridged - bridged, 3u);

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The block's status is still pending, so the watcher must not have set the event.
  EXPECT_EQ(State(ObjectOf(event)), 0) << "still pending";
  std::atomic<int64_t> completed_at{0};
  std::thread runtime([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    completed_at = std::chrono::steady_clock::now().time_since_epoch().count();
    // The status leaves pending through a release store from another thread.
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_ + block)).store(0, std::memory_order_release);
  });
  EXPECT_EQ(Status(__wrap___imp__NtWaitForSingleObjectEx, {event, 1, 0, Timeout(10000)}), 0u);
  const auto woke = std::chrono::steady_clock::now().time_since_epoch().count();
  runtime.join();
  // Far below the wait's own 10 s: the watcher woke it (a loaded machine may hold either thread for a while).
  EXPECT_LT(std::chrono::nanoseconds(woke - completed_at.load()), std::chrono::seconds(1))
      << "within a few passes of the watcher";
  // Set once: the record is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The event is type 1, so the wait consumed its set. It staying 0 shows the watcher set it only
  // once.
  EXPECT_EQ(State(ObjectOf(event)), 0);
}

// Facts of a whole process, each in a child of its own.
class ObjectProcess : public ObjectHooks {
 protected:
  // The threadsafe style re-runs the test binary for each child, so every child starts with a
  // fresh handle table and its own first reads of the settings. The parent sets up no memory; each
  // child does that through InChild.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* selector = std::getenv("ZQ6_OBJECTS");
    if (selector && *selector && std::string(selector) != "native") GTEST_SKIP() << "ZQ6_OBJECTS selects the SDK";
  }
  void InChild() { ObjectHooks::SetUp(); }
};

// The first handles are 0x7D000000 and the next one 4 higher. Setting the next number to the
// range's last places one final handle at 0x7DFFFFFC, just under kFileHandle. After that both
// creates fail with kNoMemory and leave Word(0) as it was.
TEST_F(ObjectProcess, TheFirstHandleIsTheRangeStartAndTheLastFitsBelowTheFileHandles) {
  EXPECT_EXIT(
      {
        InChild();
        if (CreateEvent(0, 0) != 0x7D000000u || CreateEvent(0, 0) != 0x7D000004u) std::_Exit(1);
        zq6rt::hooks::detail::testing::SetNextObjectHandleNumber((kObjectHandleEnd - kObjectHandleFirst) / 4 - 1);
        if (CreateEvent(0, 0) != 0x7DFFFFFCu) std::_Exit(2);
        Store32(Word(0), 0xAAAAAAAA);
        if (Status(__wrap___imp__NtCreateEvent, {Word(0), 0, 0, 0}) != zq6k::status::kNoMemory) std::_Exit(3);
        if (Status(__wrap___imp__NtCreateSemaphore, {Word(0), 0, 0, 1}) != zq6k::status::kNoMemory) std::_Exit(4);
        if (Load32(Word(0)) != 0xAAAAAAAAu) std::_Exit(5);
        if (ObjectHandleCreate(data_) != 0) std::_Exit(6);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ObjectProcess, WithoutAPageThereIsNoSlotAndNoHandle) {
  EXPECT_EXIT(
      {
        InChild();
        zq6k::mem::Heap& heap = ProcessMemory()->heap_4k();
        uint32_t page;
        for (uint32_t size = 0x10000000; size >= 4096; size /= 2) {
          // Sizes halve from 256 MiB down to one page, and each size is taken until none fits.
          // This leaves no free page in the slot range.
          while (heap.AllocRange(0x30000000, 0x3FFFFFFF, size, 4096, false, &page)) {
          }
        }
        Store32(Word(0), 0xAAAAAAAA);
        // The current page may still have slots; then they run out.
        uint32_t status = 0;
        for (int i = 0; i < 129 && status == 0; ++i) status = Status(__wrap___imp__NtCreateEvent, {Word(0), 0, 0, 0});
        if (status != zq6k::status::kNoMemory) std::_Exit(1);
        const uint32_t last = Load32(Word(0));
        if (Status(__wrap___imp__NtCreateSemaphore, {Word(1), 0, 0, 1}) != zq6k::status::kNoMemory) std::_Exit(2);
        if (Load32(Word(0)) != last || Load32(Word(1)) != 0) std::_Exit(3);
        if (GuestScratchAlloc(base_) != 0) std::_Exit(4);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// With both diagnostics on: a slow wait on five objects is logged once with four of them, and records
// ring entries for its first three; the ring is printed at the first operation after its time.
TEST_F(ObjectProcess, TheRingAndTheSlowWaitLogSeeTheHooksOperations) {
  // The ring's time counts from the program's load, which a sanitized build reaches its first wait later
  // after: its time and the sleep past it stretch with the build's pace.
  zq6test::ScopedEnv env;
  // The ring's time is scaled with the build's pace; the 120 ms wait below is above the slow-wait
  // threshold.
  env.Set("ZQ6_OBJECTS_RING", std::to_string(0.5 * zq6test::TimeScale()));
  env.Set("ZQ6_OBJECTS_SLOW", "0.05");
  EXPECT_EXIT(
      {
        InChild();
        testing::internal::CaptureStderr();
        const uint32_t array = Word(20);
        for (uint32_t i = 0; i < 5; ++i) Store32(array + 4 * i, GameEvent(i, 1, false));
        ctx_.lr = 0x8200ABCD;
        const auto start = std::chrono::steady_clock::now();
        if (Status(__wrap___imp__KeWaitForMultipleObjects, {5, array, 1, 0, 1, 0, Timeout(120)}) != 0x102) {
          std::_Exit(1);
        }
        if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(120)) std::_Exit(2);
        std::this_thread::sleep_for(zq6test::Scaled(std::chrono::milliseconds(600)));
        const uint32_t event = CreateEvent(1, 0);
        Call(__wrap___imp__NtSetEvent, {event, 0});
        Call(__wrap___imp__NtSetEvent, {event, 0});  // after the dump
        const std::string err = testing::internal::GetCapturedStderr();
        char slow[200];
        std::snprintf(slow, sizeof slow,
                      "OBJECTS SLOW WAIT KeWaitForMultipleObjects on thread pcr %08X (lr 8200ABCD): 5 object(s) "
                      "[%08X type 1 state 0] [%08X type 1 state 0] [%08X type 1 state 0] [%08X type 1 state 0]\n",
                      data_ + kPcr, Load32(array), Load32(array + 4), Load32(array + 8), Load32(array + 12));
        std::fputs(err.c_str(), stderr);
        if (err.find(slow) == std::string::npos || err.find(slow) != err.rfind("OBJECTS SLOW WAIT")) std::_Exit(3);
        if (err.find("OBJECTS RING (4 entries, oldest first)\n") == std::string::npos) std::_Exit(4);
        size_t kewaits = 0;
        for (size_t at = err.find(" KeWait     obj "); at != std::string::npos; at = err.find(" KeWait     obj ", at + 1)) {
          ++kewaits;
        }
        if (kewaits != 3 || err.find(" NtSetEvent obj ") == std::string::npos) std::_Exit(5);
        if (err.find("waitDone") != std::string::npos) std::_Exit(6);  // not on the slicing path
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// With the slow-wait log on, at either threshold, every set and reset of an event through the hooks still
// releases all three of its sleeping waiters; and a wait that outlasts the threshold is still logged while
// it waits, and still ends at its timeout.
TEST_F(ObjectProcess, TheSlowWaitLogLosesNoWaiterOfAnEventSetAndResetAtOnce) {
  for (const char* threshold : {"0.001", "0.01"}) {
    SCOPED_TRACE(threshold);
    zq6test::ScopedEnv env;
    env.Set("ZQ6_OBJECTS_SLOW", threshold);
    EXPECT_EXIT(
        {
          InChild();
          testing::internal::CaptureStderr();
          const uint32_t event = GameEvent(0, sync::kNotificationEvent, false);
          const uint32_t pcr = data_ + kPcr;
          constexpr int kWaiters = 3;
          constexpr int kRounds = 300;
          const int released = sync_test::PulseSleepingWaiters(
              kWaiters, kRounds,
              [&] {
                PPCContext ctx{};
                ctx.r13.u64 = pcr;
                ctx.r3.u64 = event;  // r7 = 0: no timeout
                __wrap___imp__KeWaitForSingleObject(ctx, base_);
                return static_cast<uint32_t>(ctx.r3.u64);
              },
              [&] {
                Call(__wrap___imp__KeSetEvent, {event});
                Call(__wrap___imp__KeResetEvent, {event});
              },
              [&] { Call(__wrap___imp__KeSetEvent, {event}); });
          const uint32_t lone = GameEvent(1, sync::kNotificationEvent, false);
          ctx_.lr = 0x8200ABCD;
          const uint32_t status = Status(__wrap___imp__KeWaitForSingleObject, {lone, 0, 0, 0, Timeout(50)});
          const std::string err = testing::internal::GetCapturedStderr();
          char slow[160];
          std::snprintf(slow, sizeof slow,
                        "OBJECTS SLOW WAIT KeWaitForSingleObject on thread pcr %08X (lr 8200ABCD): 1 object(s) "
                        "[%08X type 0 state 0]\n",
                        pcr, lone);
          std::fprintf(stderr, "released %d of %d\n", released, kWaiters * kRounds);
          if (released != kWaiters * kRounds) std::_Exit(1);
          if (status != zq6k::status::kTimeout) std::_Exit(2);
          if (err.find(slow) == std::string::npos) std::_Exit(3);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
}

// The selection: the setting, a non-empty ZQ6_OBJECTS in its place, exactly "native", and the native
// heaps as a prerequisite.
void ExpectSelection(const char* environment, bool with_memory, bool native, const char* line) {
  // Each selection runs in its own child, because the selection is made once per process. The
  // child exits 0 when the hooks answered natively and 1 when they forwarded, and the expected
  // stderr is matched as given.
  EXPECT_EXIT(
      {
        if (environment) setenv("ZQ6_OBJECTS", environment, 1);
        else unsetenv("ZQ6_OBJECTS");
        if (with_memory && !ProcessMemory()) std::_Exit(3);
        std::vector<uint8_t> guest(0x100, 0);
        PPCContext ctx{};
        ctx.r3.u64 = 0;  // no handle stored
        __wrap___imp__NtCreateEvent(ctx, with_memory ? ProcessMemory()->base() : guest.data());
        const bool sdk = rex::testing::ImportCalls(zq6lists::kImp_NtCreateEvent).count == 1;
        if (NativeObjectsActive() == sdk || NativeObjectClose(0x7D000000) == sdk) std::_Exit(4);
        std::fflush(nullptr);
        std::_Exit(sdk ? 1 : 0);
      },
      testing::ExitedWithCode(native ? 0 : 1), line);
}

TEST(ObjectSelectionDeathTest, NativeNeedsTheExactTextAndTheNativeHeaps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // (The inert settings' first read may print its own lines before.)
  const char* native = "OBJECTS native: events, semaphores and their waits are answered by zq6k::sync\n$";
  const char* needs =
      "^OBJECTS native needs the native heaps \\(--heaps=native\\): staying with the runtime's\n$";
  // Unset, empty and exactly "native" select the native objects. "sdk" and the differently cased
  // "Native" stay with the runtime and print nothing. "native" without the native heaps prints why
  // it stays.
  ExpectSelection(nullptr, true, true, native);  // the inert settings say "native"
  ExpectSelection("", true, true, native);
  ExpectSelection("native", true, true, native);
  ExpectSelection("sdk", true, false, "^$");
  ExpectSelection("Native", true, false, "^$");
  ExpectSelection("native", false, false, needs);
}

}  // namespace
