// The range allocator: placement, alignment, window edges, fixed blocks and range operations. The heaps
// here have external pages and fixed protections, so they touch no host memory at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "kernel/mem/heap.h"

namespace {

using zq6k::mem::Block;
using zq6k::mem::Heap;

// Every heap in this file except `physical` below comes from here: the range [start, start + size)
// with the given page size and direction, and the other arguments the same each time; `physical`
// passes them by hand with only the sixth set to true.
Heap MakeHeap(uint32_t start, uint32_t size, uint32_t page, bool top_down) {
  return Heap(nullptr, start, size, page, top_down, false, -1, 0, true);
}

TEST(Heap, AllocRangeRefusesSizeZeroAndEmptyWindows) {
  Heap heap = MakeHeap(0x40000000, 0x3F000000, 0x10000, false);
  uint32_t out = 0xDEAD;
  // The window here is exactly the heap (0x40000000 + 0x3F000000 = 0x7F000000), so size zero alone
  // is what fails.
  EXPECT_FALSE(heap.AllocRange(0x40000000, 0x7EFFFFFF, 0, 0, false, &out));
  // Window below the heap, and a window smaller than the rounded size.
  EXPECT_FALSE(heap.AllocRange(0x10000000, 0x2FFFFFFF, 0x10000, 0, false, &out));
  // 0x10001 rounds up to two 64 KiB pages, 0x20000 bytes, which cannot fit in the 0x10000-byte
  // window.
  EXPECT_FALSE(heap.AllocRange(0x50000000, 0x5000FFFF, 0x10001, 0, false, &out));
  // Failed calls leave `out` untouched and add no block.
  EXPECT_EQ(out, 0xDEADu);
  EXPECT_EQ(heap.blocks(), 0u);
}

TEST(Heap, AllocRangeHighBoundIsInclusive) {
  Heap heap = MakeHeap(0x40000000, 0x3F000000, 0x10000, false);
  uint32_t out = 0;
  // Exactly one page fits in [0x50000000, 0x5000FFFF].
  ASSERT_TRUE(heap.AllocRange(0x50000000, 0x5000FFFF, 0x10000, 0, true, &out));
  EXPECT_EQ(out, 0x50000000u);
  Block block;
  ASSERT_TRUE(heap.Query(out, &block));
  // The end is summed in 64 bits, and it lands one past the inclusive high bound, so the page
  // fills the window exactly.
  EXPECT_EQ(uint64_t{block.start} + block.size, 0x5000FFFFull + 1);
  // AllocRange only reserves: the block is uncommitted and has protection 0.
  EXPECT_FALSE(block.committed);
  EXPECT_EQ(block.protection, 0u);
}

TEST(Heap, AlignmentThatIsNotAPowerOfTwoFallsBackToThePageSize) {
  Heap heap = MakeHeap(0x00000000, 0x40000000, 0x1000, false);
  ASSERT_TRUE(heap.AllocFixed(0x30000000, 0x1000, 3, false));
  struct Case {
    uint32_t alignment;
    uint32_t expected;
  } cases[] = {
      {3, 0x30001000},        // max(3, 4096) = 4096
      {0x3000, 0x30002000},   // not a power of two: page size
      {0x10000, 0x30010000},  // a real alignment is kept
  };
  // The allocations pile up bottom-up after the fixed page at 0x30000000: alignment 3 and 0x3000
  // both become 0x1000 and take the next two pages, then 0x10000 skips ahead to the next 64 KiB
  // boundary, 0x30010000.
  for (const Case& c : cases) {
    uint32_t out = 0;
    ASSERT_TRUE(heap.AllocRange(0x30000000, 0x3FFFFFFF, 0x1000, c.alignment, false, &out)) << c.alignment;
    EXPECT_EQ(out, c.expected) << c.alignment;
  }
}

TEST(Heap, FirstAllocationsOfEmptyHeaps) {
  Heap heap64k = MakeHeap(0x40000000, 0x3F000000, 0x10000, false);
  uint32_t out = 0;
  // The window's low end is already 64 KiB aligned and the heap is empty, so bottom-up takes it.
  ASSERT_TRUE(heap64k.AllocRange(0x70000000, 0x7EFFFFFF, 0x30000, 0x10000, false, &out));
  EXPECT_EQ(out, 0x70000000u);

  Heap physical(nullptr, 0, 0x20000000, 0x1000, true, true, -1, 0, true);
  ASSERT_TRUE(physical.Alloc(0x10000, 0x10000, 3, true, &out));
  // Top-down from the heap's end: 0x20000000 − 0x10000 = 0x1FFF0000.
  EXPECT_EQ(out, 0x1FFF0000u);
}

// Blocks straddling either edge of the search window, searched in both directions.
TEST(Heap, FindGapAroundBlocksStraddlingTheWindowEdges) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;  // start, size
    // For FindGap the window is [low, high): with nothing placed, top-down puts 0x2000 bytes at
    // 0x9000 − 0x2000 = 0x7000, ending exactly at high.
    uint64_t low, high, size;
    bool top_down;
    bool found;
    uint32_t expected;
  } cases[] = {
      {"empty bottom-up", {}, 0x1000, 0x9000, 0x2000, false, true, 0x1000},
      {"empty top-down", {}, 0x1000, 0x9000, 0x2000, true, true, 0x7000},
      {"straddles low, bottom-up", {{0x0000, 0x3000}}, 0x1000, 0x9000, 0x2000, false, true, 0x3000},
      {"straddles high, top-down", {{0x8000, 0x3000}}, 0x1000, 0x9000, 0x2000, true, true, 0x6000},
      {"block at low, bottom-up", {{0x1000, 0x1000}}, 0x1000, 0x9000, 0x2000, false, true, 0x2000},
      {"block ending at high, top-down", {{0x8000, 0x1000}}, 0x1000, 0x9000, 0x2000, true, true, 0x6000},
      {"gap too small in the middle", {{0x1000, 0x1000}, {0x3000, 0x5000}}, 0x1000, 0x9000, 0x2000, false, false, 0},
      {"gap too small, top-down", {{0x1000, 0x1000}, {0x3000, 0x5000}}, 0x1000, 0x9000, 0x2000, true, false, 0},
      {"exact gap bottom-up", {{0x1000, 0x1000}, {0x4000, 0x5000}}, 0x1000, 0x9000, 0x2000, false, true, 0x2000},
      {"exact gap top-down", {{0x1000, 0x1000}, {0x4000, 0x5000}}, 0x1000, 0x9000, 0x2000, true, true, 0x2000},
      {"top-down takes the highest gap", {{0x3000, 0x1000}}, 0x1000, 0x9000, 0x1000, true, true, 0x8000},
      {"bottom-up takes the lowest gap", {{0x3000, 0x1000}}, 0x1000, 0x9000, 0x1000, false, true, 0x1000},
      {"covers the whole window", {{0x0000, 0xA000}}, 0x1000, 0x9000, 0x1000, false, false, 0},
      {"covers the whole window top-down", {{0x0000, 0xA000}}, 0x1000, 0x9000, 0x1000, true, false, 0},
      {"blocks above the window ignored", {{0x9000, 0x1000}}, 0x1000, 0x9000, 0x8000, true, true, 0x1000},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh bottom-up heap, so only the case's own top_down steers the
    // search.
    Heap heap = MakeHeap(0, 0x100000, 0x1000, false);
    for (auto [start, size] : c.blocks) ASSERT_TRUE(heap.AllocFixed(start, size, 0, false)) << c.name;
    uint32_t out = 0;
    EXPECT_EQ(heap.FindGap(c.size, 0x1000, c.low, c.high, c.top_down, &out), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(out, c.expected) << c.name;
    }
  }
}

TEST(Heap, FindGapNearTheTopOfTheAddressSpaceDoesNotWrap) {
  Heap heap = MakeHeap(0xF0000000, 0x10000000, 0x1000, false);
  ASSERT_TRUE(heap.AllocFixed(0xFFFFE000, 0x1000, 0, false));
  uint32_t out = 0;
  // Only one page is left in the top window, so two pages cannot fit.
  EXPECT_FALSE(heap.AllocRange(0xFFFFF000, 0xFFFFFFFF, 0x2000, 0, false, &out));
  ASSERT_TRUE(heap.AllocRange(0xFFFFF000, 0xFFFFFFFF, 0x1000, 0, false, &out));
  EXPECT_EQ(out, 0xFFFFF000u);
  // Searching down from the very top, 0xFFFFF000 and 0xFFFFE000 are taken, so the highest free
  // page is 0xFFFFD000.
  ASSERT_TRUE(heap.AllocRange(0xF0000000, 0xFFFFFFFF, 0x1000, 0, true, &out));
  EXPECT_EQ(out, 0xFFFFD000u);
}

TEST(Heap, AllocFixedEdges) {
  Heap heap = MakeHeap(0x90000000, 0x10000000, 0x1000, false);
  ASSERT_TRUE(heap.AllocFixed(0x90010000, 0x2000, 3, false));  // [0x90010000, 0x90012000)
  struct Case {
    const char* name;
    uint32_t start, size;
    bool ok;
  } cases[] = {
      {"size zero", 0x90020000, 0, false},
      {"unaligned start", 0x90020800, 0x1000, false},
      {"below the range", 0x8FFFF000, 0x1000, false},
      {"past the end", 0x9FFFF000, 0x2000, false},
      {"overlaps the block from below", 0x9000F000, 0x2000, false},
      {"overlaps the block from above", 0x90011000, 0x2000, false},
      {"duplicates the block", 0x90010000, 0x2000, false},
      {"touches the block below", 0x90012000, 0x1000, true},
      {"touches the block above", 0x9000F000, 0x1000, true},
      {"ends at the range end", 0x9FFFF000, 0x1000, true},
  };
  // The refusals cover size zero, misalignment, leaving the heap, and any shared byte; blocks that
  // only touch a neighbour are accepted.
  for (const Case& c : cases) EXPECT_EQ(heap.AllocFixed(c.start, c.size, 3, false), c.ok) << c.name;
  // The first block plus the three accepted cases.
  EXPECT_EQ(heap.blocks(), 4u);
}

TEST(Heap, ReleaseOnlyAtABlockStart) {
  Heap heap = MakeHeap(0, 0x40000000, 0x1000, false);
  ASSERT_TRUE(heap.AllocFixed(0x10000, 0x3000, 0, false));
  uint32_t size = 0;
  // An address inside a block but not at its start releases nothing.
  EXPECT_FALSE(heap.Release(0x11000, &size));
  EXPECT_EQ(heap.blocks(), 1u);
  EXPECT_EQ(heap.reserved_bytes(), 0x3000u);
  ASSERT_TRUE(heap.Release(0x10000, &size));
  EXPECT_EQ(size, 0x3000u);
  EXPECT_EQ(heap.blocks(), 0u);
  EXPECT_EQ(heap.reserved_bytes(), 0u);
  // The peak keeps the highest reserved count after the release.
  EXPECT_EQ(heap.peak_reserved_bytes(), 0x3000u);
  // A second release of the same start fails; the size pointer may be null, as a successful
  // release also shows further down.
  EXPECT_FALSE(heap.Release(0x10000, nullptr));
}

TEST(Heap, RangeOperationsRecordCommitAndProtection) {
  Heap heap = MakeHeap(0, 0x40000000, 0x1000, false);
  ASSERT_TRUE(heap.AllocFixed(0x20000, 0x4000, 0, false));
  Block block;
  // Partial commit marks the whole block committed.
  ASSERT_TRUE(heap.Commit(0x21000, 0x1000, 1));
  // The last byte of the block still finds it.
  ASSERT_TRUE(heap.Query(0x23FFF, &block));
  EXPECT_TRUE(block.committed);
  EXPECT_EQ(block.protection, 1u);
  // Partial decommit keeps the mark; a decommit of the whole block clears it.
  ASSERT_TRUE(heap.Decommit(0x20000, 0x1000));
  ASSERT_TRUE(heap.Query(0x20000, &block));
  EXPECT_TRUE(block.committed);
  // Protecting half a page still sets the protection of the whole block.
  ASSERT_TRUE(heap.Protect(0x22000, 0x800, 3));
  ASSERT_TRUE(heap.Query(0x20000, &block));
  EXPECT_EQ(block.protection, 3u);
  EXPECT_TRUE(block.committed);
  ASSERT_TRUE(heap.Decommit(0x20000, 0x4000));
  ASSERT_TRUE(heap.Query(0x20000, &block));
  EXPECT_FALSE(block.committed);
  // Ranges reaching past the block, and addresses outside any block.
  EXPECT_FALSE(heap.Commit(0x23000, 0x1001, 3));
  // 0x1F000 lies below the block, in no block at all.
  EXPECT_FALSE(heap.Protect(0x1F000, 0x1000, 3));
  EXPECT_FALSE(heap.Decommit(0x24000, 0x1000));
  EXPECT_FALSE(heap.Query(0x24000, &block));
  EXPECT_FALSE(heap.Query(0x1FFFF, &block));
}

TEST(Heap, AllocRecordsCommitAndRefusesOversizedRequests) {
  Heap heap = MakeHeap(0x80000000, 0x10000000, 0x10000, false);
  uint32_t out = 0;
  EXPECT_FALSE(heap.Alloc(0, 0, 3, true, &out));
  // One byte more than the whole 0x10000000-byte heap.
  EXPECT_FALSE(heap.Alloc(0x10000001, 0, 3, true, &out));
  ASSERT_TRUE(heap.Alloc(0x10000000, 0, 3, true, &out));
  EXPECT_EQ(out, 0x80000000u);
  Block block;
  ASSERT_TRUE(heap.Query(0x8FFFFFFF, &block));
  // The fourth argument true leaves the block committed, with the protection given.
  EXPECT_TRUE(block.committed);
  EXPECT_EQ(block.protection, 3u);
  // The previous allocation filled the heap, so nothing more fits.
  EXPECT_FALSE(heap.Alloc(0x10000, 0, 3, false, &out));
}

// Many threads allocating and releasing: blocks never overlap and the byte count adds up.
TEST(Heap, ConcurrentAllocationsNeverOverlap) {
  Heap heap = MakeHeap(0, 0x40000000, 0x1000, false);
  constexpr int kThreads = 4;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&heap, &kept, t] {
      std::mt19937 rng(t);
      std::vector<uint32_t> mine;
      for (int i = 0; i < 2000; ++i) {
        uint32_t out = 0;
        const uint32_t size = 0x1000 * (1 + rng() % 8);
        // Both the size (one to eight pages) and the direction are random, so bottom-up and
        // top-down searches race each other in the same window.
        if (heap.AllocRange(0x10000000, 0x1FFFFFFF, size, 0, rng() & 1, &out)) mine.push_back(out);
        if (!mine.empty() && rng() % 3 == 0) {
          // A failing ASSERT here leaves only this thread's lambda.
          ASSERT_TRUE(heap.Release(mine.back(), nullptr));
          mine.pop_back();
        }
      }
      // Only the blocks this thread still holds are recorded, read back through Query.
      for (uint32_t start : mine) {
        Block block;
        ASSERT_TRUE(heap.Query(start, &block));
        kept[t].emplace_back(block.start, block.size);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::pair<uint32_t, uint32_t>> all;
  uint64_t total = 0;
  for (auto& v : kept) {
    all.insert(all.end(), v.begin(), v.end());
    for (auto& b : v) total += b.second;
  }
  std::sort(all.begin(), all.end());
  for (size_t i = 1; i < all.size(); ++i) {
    // Sorted by start, each block must end, in 64 bits, at or before the next one begins.
    EXPECT_LE(uint64_t{all[i - 1].first} + all[i - 1].second, all[i].first);
  }
  // The heap's count and byte total must match exactly what the threads kept, so every release was
  // counted once.
  EXPECT_EQ(heap.blocks(), all.size());
  EXPECT_EQ(heap.reserved_bytes(), total);
}

}  // namespace
