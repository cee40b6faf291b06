// Critical sections and TLS slots over a plain guest buffer: the section's words through enters and
// leaves, the hand-off to exactly one parked thread, the window in which a leave must not be lost, and
// exact counters under more threads than cores.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/sync/sync.h"
#include "sync_guest.h"

namespace {

namespace sync = zq6k::sync;
using sync_test::Eventually;
using sync_test::GuestBuffer;

constexpr uint32_t kSection = 0x8000;

// The spin byte is the spin count divided by 256 and rounded up: 257 gives 2, and 65280 (255 ×
// 256) gives exactly 255. Larger counts such as 100000 stay at 255, and the table expects 0 for
// 0xFFFFFFFF.
TEST(CritInit, SpinByteIsTheSpinCountIn256sRoundedUpAtMost255) {
  GuestBuffer g;
  const struct {
    uint32_t spin_count;
    uint8_t spin_byte;
  } cases[] = {{0, 0}, {1, 1}, {256, 1}, {257, 2}, {65280, 255}, {100000, 255}, {0xFFFFFFFF, 0}};
  for (const auto& c : cases) {
    // The section is pre-filled with 0xAA so the test can see which bytes CritInit writes: kind 1
    // at byte 0, the lock count of -1 at bytes 16 to 19, and zero everywhere else.
    std::memset(g.base() + kSection, 0xAA, sync::kCritSize);
    sync::CritInit(g.base(), kSection, c.spin_count);
    EXPECT_EQ(g.base()[kSection + 1], c.spin_byte) << c.spin_count;
    EXPECT_EQ(g.base()[kSection], 1);
    EXPECT_EQ(g.LockCount(kSection), -1);
    for (uint32_t i = 2; i < sync::kCritSize; ++i) {
      if (i < 16 || i >= 20) {
        EXPECT_EQ(g.base()[kSection + i], 0) << "byte " << i;
      }
    }
  }
}

TEST(CritSection, NestedEntersAndLeavesReturnItToFree) {
  GuestBuffer g;
  const uint32_t a = g.Thread(0);
  sync::CritInit(g.base(), kSection, 0);
  for (uint32_t depth = 1; depth <= 3; ++depth) {
    sync::CritEnter(g.base(), a, kSection);
    // The lock count starts at -1 when the section is free and rises by one per enter, so at depth
    // 3 it reads 2.
    EXPECT_EQ(g.LockCount(kSection), int32_t(depth) - 1);
    EXPECT_EQ(g.Recursion(kSection), depth);
    EXPECT_EQ(g.OwnerKThread(kSection), g.KThreadOf(a));
  }
  for (uint32_t depth = 3; depth >= 1; --depth) sync::CritLeave(g.base(), a, kSection);
  EXPECT_EQ(g.LockCount(kSection), -1);
  EXPECT_EQ(g.Recursion(kSection), 0u);
  EXPECT_EQ(g.OwnerKThread(kSection), 0u);
  // The last leave must leave no parking-bucket entry behind for the section.
  EXPECT_FALSE(sync::testing::BucketEntry(kSection, nullptr));
}

TEST(CritSection, TryEnterTakesAFreeSectionOrNestsButNeverWaits) {
  GuestBuffer g;
  const uint32_t a = g.Thread(0), b = g.Thread(1);
  // A section the game lays out itself: kind 1, lock count all ones, the rest zero.
  g.base()[kSection] = 1;
  // A lock count of all ones (-1) marks the section as free, the same state CritInit produces.
  std::memset(g.base() + kSection + 16, 0xFF, 4);
  EXPECT_TRUE(sync::CritTryEnter(g.base(), a, kSection));
  EXPECT_TRUE(sync::CritTryEnter(g.base(), a, kSection));
  EXPECT_EQ(g.Recursion(kSection), 2u);
  EXPECT_EQ(g.LockCount(kSection), 1);
  // The try fails at once while a owns the section, and it leaves the lock count unchanged.
  EXPECT_FALSE(sync::CritTryEnter(g.base(), b, kSection));
  EXPECT_EQ(g.LockCount(kSection), 1) << "a failed try leaves no trace";
  sync::CritLeave(g.base(), a, kSection);
  sync::CritLeave(g.base(), a, kSection);
  EXPECT_TRUE(sync::CritTryEnter(g.base(), b, kSection));
  EXPECT_EQ(g.OwnerKThread(kSection), g.KThreadOf(b));
  sync::CritLeave(g.base(), b, kSection);
  EXPECT_EQ(g.LockCount(kSection), -1);
}

// A thread that enters the section, reports it, waits to be let go and leaves.
struct Contender {
  std::atomic<bool> entered{false};
  std::atomic<bool> let_go{false};
  std::thread thread;

  // The thread enters, reports it, spins until let_go is set and then leaves. Each started thread
  // must be joined before the Contender is destroyed.
  void Start(GuestBuffer& g, uint32_t pcr, uint32_t cs) {
    thread = std::thread([this, &g, pcr, cs] {
      sync::CritEnter(g.base(), pcr, cs);
      entered = true;
      while (!let_go) std::this_thread::yield();
      sync::CritLeave(g.base(), pcr, cs);
    });
  }
};

TEST(CritSection, EachFinalLeaveHandsTheSectionToExactlyOneParkedThread) {
  GuestBuffer g;
  const uint32_t a = g.Thread(0);
  sync::CritInit(g.base(), kSection, 0);
  sync::CritEnter(g.base(), a, kSection);
  const uint64_t slept_before = sync::Stats().contended;

  Contender b, c;
  b.Start(g, g.Thread(1), kSection);
  c.Start(g, g.Thread(2), kSection);
  // The test waits until both threads have been counted as contended, which means they are parked;
  // the lock count is then 2.
  ASSERT_TRUE(Eventually([&] { return sync::Stats().contended == slept_before + 2; }));
  EXPECT_EQ(g.LockCount(kSection), 2) << "the owner and two parked threads";

  sync::CritLeave(g.base(), a, kSection);
  ASSERT_TRUE(Eventually([&] { return b.entered || c.entered; }));
  Contender& first = b.entered ? b : c;
  Contender& second = b.entered ? c : b;
  EXPECT_EQ(g.Recursion(kSection), 1u);
  EXPECT_EQ(g.LockCount(kSection), 1) << "the new owner and one parked thread";
  // The pause gives a wrongly woken second thread time to show up before the test checks that it
  // has not entered.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second.entered) << "one leave wakes one owner";

  first.let_go = true;
  ASSERT_TRUE(Eventually([&] { return second.entered.load(); }));
  // With the second thread as owner and nobody parked, the lock count reads 0.
  EXPECT_EQ(g.LockCount(kSection), 0);
  second.let_go = true;
  b.thread.join();
  c.thread.join();
  EXPECT_EQ(g.LockCount(kSection), -1);
  EXPECT_EQ(g.OwnerKThread(kSection), 0u);
  EXPECT_FALSE(sync::testing::BucketEntry(kSection, nullptr));
}

// The waiter stops between its increment and its bucket until the owner has left.
std::atomic<int> g_park_stage{0};
// Installed as the before-park hook, this signals stage 1 and then holds the waiter between its
// increment of the lock count and its bucket until the test moves to stage 2.
void HoldBeforePark(uint32_t) {
  g_park_stage = 1;
  while (g_park_stage != 2) std::this_thread::yield();
}

TEST(CritSection, ALeaveBeforeTheWaiterReachesItsBucketIsNotLost) {
  GuestBuffer g;
  const uint32_t a = g.Thread(0);
  sync::CritInit(g.base(), kSection, 0);
  sync::CritEnter(g.base(), a, kSection);
  g_park_stage = 0;
  sync::testing::SetBeforeParkHook(&HoldBeforePark);
  Contender b;
  b.Start(g, g.Thread(1), kSection);
  ASSERT_TRUE(Eventually([] { return g_park_stage == 1; }));
  // The leave happens while the waiter is held by the hook. Its wake must stay in the bucket as a
  // token for the late waiter instead of being lost.
  sync::CritLeave(g.base(), a, kSection);
  uint32_t tokens = 0;
  EXPECT_TRUE(sync::testing::BucketEntry(kSection, &tokens));
  EXPECT_EQ(tokens, 1u) << "the leave left its token for the late waiter";
  g_park_stage = 2;
  EXPECT_TRUE(Eventually([&] { return b.entered.load(); }));
  // The hook is global, so it is cleared here to keep it out of later tests.
  sync::testing::SetBeforeParkHook(nullptr);
  EXPECT_EQ(g.OwnerKThread(kSection), g.KThreadOf(g.Thread(1)));
  b.let_go = true;
  b.thread.join();
  EXPECT_EQ(g.LockCount(kSection), -1);
  EXPECT_FALSE(sync::testing::BucketEntry(kSection, nullptr));
}

// Eight threads (more than this machine's cores, in CI) on three sections of one parking bucket, one of
// which spins before it parks; each section guards a plain counter.
TEST(CritSectionStress, CountersUnderContentionAreExact) {
  GuestBuffer g;
  constexpr uint32_t kSections[] = {0x8000, 0x8200, 0x8400};  // 512 bytes apart: one bucket
  constexpr int kThreads = 8;
  constexpr int kRounds = 100000;
  sync::CritInit(g.base(), kSections[0], 0);
  sync::CritInit(g.base(), kSections[1], 0);
  // A spin count of 4000 gives a spin byte of 16 (4000 / 256 = 15.6, rounded up), so this section
  // spins before it parks.
  sync::CritInit(g.base(), kSections[2], 4000);
  uint64_t counters[3] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    const uint32_t pcr = g.Thread(uint32_t(t));
    threads.emplace_back([&, pcr, t] {
      for (int i = 0; i < kRounds; ++i) {
        // (i + t) % 3 rotates each thread over the sections. Each thread's 100000 rounds split
        // 33334/33333/33333, so each section ends within 8 of 800000 / 3.
        const int s = (i + t) % 3;
        sync::CritEnter(g.base(), pcr, kSections[s]);
        if (i % 7 == 0) sync::CritEnter(g.base(), pcr, kSections[s]);  // nested now and then
        // The counters are plain integers, so the totals come out exact only if the sections
        // really exclude each other.
        counters[s] = counters[s] + 1;
        if (i % 7 == 0) sync::CritLeave(g.base(), pcr, kSections[s]);
        sync::CritLeave(g.base(), pcr, kSections[s]);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counters[0] + counters[1] + counters[2], uint64_t{kThreads} * kRounds);
  for (int s = 0; s < 3; ++s) {
    EXPECT_NEAR(double(counters[s]), kThreads * kRounds / 3.0, 8) << s;
    EXPECT_EQ(g.LockCount(kSections[s]), -1);
    EXPECT_EQ(g.OwnerKThread(kSections[s]), 0u);
    EXPECT_FALSE(sync::testing::BucketEntry(kSections[s], nullptr));
  }
}

TEST(SpinLockStress, CountersUnderContentionAreExact) {
  GuestBuffer g;
  constexpr uint32_t kLock = 0x9000;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  uint64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    const uint32_t pcr = g.Thread(uint32_t(t));
    threads.emplace_back([&, pcr] {
      for (int i = 0; i < kRounds; ++i) {
        // The acquire returns the previous byte, and the matching release must be given that same
        // byte back.
        const uint8_t old = sync::SpinAcquireRaising(g.base(), pcr, kLock);
        counter = counter + 1;
        sync::SpinReleaseLowering(g.base(), pcr, kLock, old);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, uint64_t{kThreads} * kRounds);
  // Once every thread has released it, the lock word must read 0.
  EXPECT_EQ(g.Load32(kLock), 0u);
}

TEST(Tls, SlotsBelongToTheCallingThread) {
  GuestBuffer g;
  const uint32_t a = g.Thread(0), b = g.Thread(1);
  sync::TlsSet(g.base(), a, 5, 0xA0A0A0A5);
  sync::TlsSet(g.base(), b, 5, 0xB0B0B0B5);
  sync::TlsSet(g.base(), a, 63, 0x12345678);
  EXPECT_EQ(sync::TlsGet(g.base(), a, 5), 0xA0A0A0A5u);
  EXPECT_EQ(sync::TlsGet(g.base(), b, 5), 0xB0B0B0B5u);
  EXPECT_EQ(sync::TlsGet(g.base(), a, 63), 0x12345678u);
  // The pointer to the slot array is at KThread + 0x68, and slot 5 is 20 bytes into that array.
  const uint32_t slots = g.Load32(g.KThreadOf(a) + 0x68);
  EXPECT_EQ(g.Load32(slots + 4 * 5), 0xA0A0A0A5u) << "stored big-endian";
}

TEST(Tls, AnIndexPastTheSlotsWrapsInsideTheGuestSpace) {
  GuestBuffer g;
  const uint32_t a = g.Thread(0);
  const uint32_t slots = g.Load32(g.KThreadOf(a) + 0x68);
  // slots + 4 * index passes 2^32 and lands at guest address 0x40, inside the buffer, never 4 GiB past it.
  const uint32_t index = (0x100000040u - slots) / 4;
  // As a worked example, if slots were 0x1000 the index would be 0x3FFFFC10. Four times that is
  // 0xFFFFF040, and adding 0x1000 wraps the 32-bit address to 0x40.
  sync::TlsSet(g.base(), a, index, 0xCAFEF00D);
  EXPECT_EQ(g.Load32(0x40), 0xCAFEF00Du);
  EXPECT_EQ(sync::TlsGet(g.base(), a, index), 0xCAFEF00Du);
}

}  // namespace
