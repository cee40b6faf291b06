// Threads writing into watched pages while another thread arms and checks them again and again: every
// write is seen, none is lost and nothing crashes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "render/write_watch.h"
#include "render/write_watch/watched_arena.h"
#include "support/in_child.h"

namespace {

using zq6render::WriteWatch;

constexpr uint32_t kFirst = 0xC00000;  // below 16 MiB, so that the 0x7F000000 view shows it too
constexpr uint32_t kPages = 8;
constexpr int kWriters = 4;
// Each writer stores through its own view; two writers share every page (words of their own in it),
// so that one often finds its page already released by the other.
constexpr uint32_t kViewOf[kWriters] = {0xA0000000, 0xC0000000, 0xE0000000 - 0x1000, 0x7F000000};

TEST(WriteWatchStress, EveryWriteIsSeen) {
  zq6test::WatchedBase();
  zq6test::ReleaseAll();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> stores{0};
  std::vector<uint32_t> last(kWriters * kPages, 0);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      uint32_t sequence = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        ++sequence;
        for (uint32_t page = w % 2; page < kPages; page += 2) {
          const uint32_t physical = kFirst + page * 0x1000 + static_cast<uint32_t>(w) * 4;
          zq6test::GuestStore(kViewOf[w] + physical, sequence);
          last[w * kPages + page] = sequence;
        }
        stores.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  const uint64_t faults_before = WriteWatch::GetStats().faults;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  int rounds = 0, unseen = 0;
  uint32_t snapshot[kPages][kWriters];
  while (std::chrono::steady_clock::now() < deadline || rounds < 200) {
    const uint32_t since = WriteWatch::Epoch();
    ASSERT_TRUE(WriteWatch::Arm(kFirst, kPages * 0x1000));
    for (uint32_t page = 0; page < kPages; ++page) {
      for (int w = 0; w < kWriters; ++w) snapshot[page][w] = zq6test::PhysicalLoad(kFirst + page * 0x1000 + w * 4);
    }
    for (int spin = 0; spin < 2000; ++spin) __builtin_ia32_pause();
    for (uint32_t page = 0; page < kPages; ++page) {
      bool changed = false;
      for (int w = 0; w < kWriters; ++w) {
        changed |= zq6test::PhysicalLoad(kFirst + page * 0x1000 + w * 4) != snapshot[page][w];
      }
      if (changed && !WriteWatch::Written(kFirst + page * 0x1000, 0x1000, since)) ++unseen;
    }
    ++rounds;
  }
  stop = true;
  for (auto& t : writers) t.join();

  EXPECT_EQ(unseen, 0) << "changes the watch did not see, in " << rounds << " rounds";
  EXPECT_GT(WriteWatch::GetStats().faults, faults_before);
  EXPECT_GT(stores.load(), 0u);
  // Every writer's last store reached memory.
  for (int w = 0; w < kWriters; ++w) {
    for (uint32_t page = w % 2; page < kPages; page += 2) {
      EXPECT_EQ(zq6test::PhysicalLoad(kFirst + page * 0x1000 + w * 4), last[w * kPages + page])
          << "writer " << w << " page " << page;
    }
  }
  zq6test::ReleaseAll();
}

// The watch is started by the GPU thread while guest threads already run that never synchronise with
// it: a write on such a thread still faults into a handler that knows the base. (In a fresh process, so
// that this test's own thread starts the watch; the writer learns of the armed page only through a
// relaxed flag, as a guest thread learns of it through memory.)
TEST(WriteWatchStress, AThreadThatNeverMetTheStartFaultsIntoTheWatch) {
  zq6test::InChild([] {
    constexpr uint32_t kPage = 0x400000;
    zq6test::ArenaBase();
    std::atomic<bool> armed{false};
    std::thread writer([&] {
      while (!armed.load(std::memory_order_relaxed)) std::this_thread::yield();
      zq6test::GuestStore(0xA0000000 + kPage + 8, 0x5EED);
    });
    REQUIRE(WriteWatch::Start(zq6test::ArenaBase()));
    const uint32_t since = WriteWatch::Epoch();
    REQUIRE(WriteWatch::Arm(kPage, 0x1000));
    armed.store(true, std::memory_order_relaxed);
    writer.join();
    REQUIRE(WriteWatch::Written(kPage, 0x1000, since));
    REQUIRE(zq6test::PhysicalLoad(kPage + 8) == 0x5EED);
    REQUIRE(WriteWatch::GetStats().faults == 1);
    return 0;
  });
}

}  // namespace
