// The arena's aliased views, the five heaps over it, physical windows, stacks and the heap authority.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/address_space_limit.h"
#include "kernel/mem/arena.h"
#include "kernel/mem/heap_authority.h"
#include "kernel/mem/memory.h"

namespace {

using zq6k::mem::Arena;
using zq6k::mem::Block;
using zq6k::mem::Heap;
using zq6k::mem::Memory;
using zq6k::mem::NativeHeapAuthority;

constexpr uint64_t k4G = 0x100000000ull;

std::unique_ptr<Arena> MakeArena() {
  std::string error;
  auto arena = Arena::Create(&error);
  EXPECT_TRUE(arena) << error;
  return arena;
}

TEST(Arena, ExecutableRangesAliasBothWays) {
  auto arena = MakeArena();
  uint8_t* base = arena->base();
  for (uint32_t offset : {0x0u, 0x2000000u, 0xFFFFFFCu}) {
    base[0x80000000u + offset] = 0x5A;
    EXPECT_EQ(base[0x90000000u + offset], 0x5A) << std::hex << offset;
    base[0x90000000u + offset] = 0xA5;
    EXPECT_EQ(base[0x80000000u + offset], 0xA5) << std::hex << offset;
  }
}

TEST(Arena, PhysicalWindowsShowTheSamePages) {
  auto arena = MakeArena();
  uint8_t* base = arena->base();
  for (uint32_t p : {0x0u, 0x1000u, 0x123454u, 0xFFFFFCu, 0x1000000u, 0x1FFFFFFCu}) {
    const uint32_t value = 0xC0DE0000u | (p >> 12);
    std::memcpy(base + 0xA0000000u + p, &value, 4);
    auto read = [&](uint64_t host_offset) {
      uint32_t v;
      std::memcpy(&v, base + host_offset, 4);
      return v;
    };
    EXPECT_EQ(read(0xC0000000ull + p), value) << std::hex << p;
    EXPECT_EQ(read(k4G + p), value) << std::hex << p;
    if (p >= 0x1000) {
      EXPECT_EQ(read(0xE0000000ull + p - 0x1000), value) << std::hex << p;
    }
    if (p < 0x1000000) {
      EXPECT_EQ(read(0x7F000000ull + p), value) << std::hex << p;
    } else {
      EXPECT_NE(read(0x7F000000ull + p), value) << std::hex << p;  // past 16 MiB: the executable range
    }
  }
}

TEST(Arena, ShiftedWindowStartsAtPhysicalPageOneAndEndsInTheExtraPage) {
  auto arena = MakeArena();
  uint8_t* base = arena->base();
  base[k4G + 0x1000] = 0x11;
  EXPECT_EQ(base[0xE0000000u], 0x11);
  // Guest 0xFFFFF000 is physical 0x20000000: no other view shows it.
  base[0xFFFFF000u] = 0x77;
  EXPECT_EQ(base[k4G + 0x0], 0);
  EXPECT_EQ(base[0xBFFFF000u], 0);
  EXPECT_EQ(base[0xDFFFF000u], 0);
  // The virtual ranges are separate pages of their own.
  base[0x00001000u] = 0x22;
  EXPECT_EQ(base[0x40001000u], 0);
  EXPECT_EQ(base[k4G + 0x1000], 0x11);
}

TEST(Arena, ReservationFailureIsReported) {
  EXPECT_EXIT(
      {
        LimitAddressSpaceToCurrentPlus1G();
        std::string error;
        auto arena = Arena::Create(&error);
        std::fprintf(stderr, "[%s]\n", error.c_str());
        std::_Exit(arena ? 1 : 0);
      },
      testing::ExitedWithCode(0), "\\[reserving the address space: .+\\]");
}

// Takes every mapping the kernel allows this process (vm.max_map_count) but one: single pages of
// alternating protection, which never merge. The next mapping succeeds; the one after it fails.
bool TakeAllMappingsButOne(size_t limit) {
  std::vector<void*> pages;
  pages.reserve(limit);  // reserved before: growing it later would need a mapping
  for (int i = 0;; ++i) {
    void* p = mmap(nullptr, 4096, i % 2 ? PROT_READ : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) break;
    pages.push_back(p);
  }
  // A page between two of the other protection: its unmapping frees exactly one mapping.
  return pages.size() > 2 && munmap(pages[pages.size() / 2], 4096) == 0;
}

TEST(Arena, MemoryFileAndViewFailuresAreReported) {
  // The memory file cannot grow past a file-size limit below its 4.5 GiB.
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 1u << 30;
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        auto arena = Arena::Create(&error);
        std::fprintf(stderr, "[%s]\n", error.c_str());
        std::_Exit(arena ? 1 : 0);
      },
      testing::ExitedWithCode(0), "\\[creating the guest memory file: .+\\]");
  // The reservation takes the last mapping left; the first view, which splits it, finds none.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's runtime maps memory of its own as the process runs (AddressSanitizer's stack "
                  "depot for a new allocation's stack): with every mapping but one taken it cannot allocate and "
                  "ends the process first";
#endif
  size_t limit = 0;
  if (FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
    if (std::fscanf(f, "%zu", &limit) != 1) limit = 0;
    std::fclose(f);
  }
  if (limit == 0 || limit > (1u << 20)) GTEST_SKIP() << "vm.max_map_count is " << limit << ": too many mappings to take";
  EXPECT_EXIT(
      {
        std::string error;
        error.reserve(256);
        if (!TakeAllMappingsButOne(limit)) std::_Exit(2);
        auto arena = Arena::Create(&error);
        std::fprintf(stderr, "[%s]\n", error.c_str());
        std::_Exit(arena ? 1 : 0);
      },
      testing::ExitedWithCode(0), "\\[mapping a view: .+\\]");
}

TEST(Memory, HeapForCoversTheVirtualAndExecutableRangesOnly) {
  auto arena = MakeArena();
  auto memory = Memory::Over(arena.get());
  struct Case {
    uint32_t address;
    Heap* heap;
  } cases[] = {
      {0x00000000, &memory->heap_4k()},
      {0x3FFFFFFF, &memory->heap_4k()},
      {0x40000000, &memory->heap_64k()},
      {0x7EFFFFFF, &memory->heap_64k()},
      {0x7F000000, nullptr},
      {0x7FFFFFFF, nullptr},
      {0x80000000, &memory->executable_heap_64k()},
      {0x8FFFFFFF, &memory->executable_heap_64k()},
      {0x90000000, &memory->executable_heap_4k()},
      {0x9FFFFFFF, &memory->executable_heap_4k()},
      {0xA0000000, nullptr},
      {0xFFFFFFFF, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(memory->HeapFor(c.address), c.heap) << std::hex << c.address;
}

TEST(Memory, PhysicalOffsetOfEachWindow) {
  struct Case {
    uint32_t address, offset;
  } cases[] = {
      {0xA0000000, 0x0}, {0xBFFFFFFF, 0x1FFFFFFF}, {0xC0000000, 0x0},
      {0xDFFFFFFF, 0x1FFFFFFF}, {0xE0000000, 0x1000}, {0xFFFFEFFF, 0x1FFFFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(Memory::PhysicalOffset(c.address), c.offset) << std::hex << c.address;
}

TEST(Memory, PhysicalAllocationPicksTheWindowOfItsPageSize) {
  auto arena = MakeArena();
  auto memory = Memory::Over(arena.get());
  struct Case {
    uint32_t size, page_size, guest, allocated;
  } cases[] = {
      {0x100, 0x1000, 0xFFFFE000, 0x1000},           // physical 0x1FFFF000 through the shifted window
      {0x10000, 0x10000, 0xBFFE0000, 0x10000},       // 64 KiB pages: the 0xA0000000 window
      {0x1, 0x1000000, 0xDE000000, 0x1000000},       // 16 MiB pages: the 0xC0000000 window
  };
  for (const Case& c : cases) {
    uint32_t guest = 0;
    ASSERT_TRUE(memory->PhysicalAlloc(c.size, 0, c.page_size, 3, &guest)) << std::hex << c.page_size;
    EXPECT_EQ(guest, c.guest) << std::hex << c.page_size;
    EXPECT_EQ(memory->PhysicalAllocationSize(guest), c.allocated);
    EXPECT_EQ(memory->PhysicalAllocationSize(guest + 0x10), 0u);
  }
  EXPECT_EQ(memory->PhysicalAllocationSize(0x9FFFF000), 0u);
  uint32_t guest = 0;
  EXPECT_FALSE(memory->PhysicalAlloc(0xFFFFFFFF, 0, 0x1000000, 3, &guest));  // rounds past 32 bits
}

TEST(Memory, PhysicalFreeReleasesAndClearsThePages) {
  auto arena = MakeArena();
  auto memory = Memory::Over(arena.get());
  uint32_t guest = 0;
  ASSERT_TRUE(memory->PhysicalAlloc(0x2000, 0, 0x10000, 3, &guest));
  uint8_t* base = arena->base();
  base[guest + 0x100] = 0x42;
  const uint32_t offset = Memory::PhysicalOffset(guest);
  EXPECT_EQ(base[k4G + offset + 0x100], 0x42);
  uint32_t size = 0;
  EXPECT_FALSE(memory->PhysicalFree(0x9000000, &size));
  EXPECT_FALSE(memory->PhysicalFree(guest + 0x1000, &size));
  ASSERT_TRUE(memory->PhysicalFree(guest, &size));
  EXPECT_EQ(size, 0x10000u);
  EXPECT_EQ(base[guest + 0x100], 0);
  EXPECT_EQ(memory->physical_heap().blocks(), 0u);
}

TEST(Memory, LargePagePhysicalBlocksKeepTheirAlignmentWhateverIsAsked) {
  struct Case {
    uint32_t page_size, alignment, granule;
  } cases[] = {
      {0x10000, 0x30000, 0x10000},        // not a power of two: the granule, not the heap's 4 KiB
      {0x10000, 3, 0x10000},
      {0x10000, 0x20000, 0x20000},        // a larger power of two is kept
      {0x1000000, 0x3000000, 0x1000000},
      {0x1000000, 0x1001, 0x1000000},
      {0x1000, 0x3000, 0x1000},
  };
  for (const Case& c : cases) {
    auto arena = MakeArena();
    auto memory = Memory::Over(arena.get());
    // A 4 KiB block at the top first, so the top of the free space sits on a 4 KiB boundary only.
    uint32_t guest = 0;
    ASSERT_TRUE(memory->PhysicalAlloc(0x1000, 0, 0x1000, 3, &guest));
    ASSERT_TRUE(memory->PhysicalAlloc(c.page_size, c.alignment, c.page_size, 3, &guest));
    EXPECT_EQ(Memory::PhysicalOffset(guest) % c.granule, 0u)
        << std::hex << "page " << c.page_size << " alignment " << c.alignment << " gave " << guest;
  }
}

// Freeing discards the block's pages. Three threads allocate, fill, check and free the same top-of-heap
// pages over and over: a thread's fresh block must never lose what it wrote to another's free.
TEST(Memory, PhysicalFreeNeverClearsAnotherThreadsFreshBlock) {
  auto arena = MakeArena();
  auto memory = Memory::Over(arena.get());
  uint8_t* base = arena->base();
  std::atomic<uint64_t> cleared{0}, blocks{0};
  auto worker = [&](uint8_t mark) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end && cleared.load() == 0) {
      uint32_t guest = 0;
      if (!memory->PhysicalAlloc(0x1000, 0, 0x1000, 3, &guest)) continue;
      volatile uint8_t* page = base + guest;
      page[0] = mark;
      for (int spin = 0; spin < 2000; ++spin) {
        if (page[0] != mark) {
          cleared.fetch_add(1);
          break;
        }
      }
      blocks.fetch_add(1);
      memory->PhysicalFree(guest, nullptr);
    }
  };
  std::thread a(worker, 0xA1), b(worker, 0xB2), c(worker, 0xC3);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(cleared.load(), 0u) << "of " << blocks.load() << " fresh blocks";
}

TEST(Memory, FourKibPhysicalPagesNeverLandBelowTheShiftedWindow) {
  auto arena = MakeArena();
  auto memory = Memory::Over(arena.get());
  // Everything but physical page 0 is taken: the only 4 KiB block left cannot be reached.
  ASSERT_TRUE(memory->physical_heap().AllocFixed(0x1000, 0x20000000 - 0x1000, 3, true));
  uint32_t guest = 0;
  EXPECT_FALSE(memory->PhysicalAlloc(0x1000, 0, 0x1000, 3, &guest));
  EXPECT_EQ(memory->physical_heap().blocks(), 1u);
  // With 64 KiB pages, offset 0 is fine (guest 0xA0000000)... but no 64 KiB gap is left either.
  EXPECT_FALSE(memory->PhysicalAlloc(0x1000, 0, 0x10000, 3, &guest));
}

TEST(Memory, StacksHaveGuardPagesAndAFilledBody) {
  auto arena = MakeArena();
  auto memory = Memory::Over(arena.get());
  struct Case {
    uint32_t requested, body;
  } cases[] = {{0, 0x10000}, {0x4000, 0x10000}, {0x10001, 0x20000}, {0x100000, 0x100000}};
  for (const Case& c : cases) {
    Memory::Stack stack;
    ASSERT_TRUE(memory->AllocStack(c.requested, &stack)) << c.requested;
    EXPECT_GE(stack.start, 0x70000000u);
    EXPECT_EQ(stack.size, c.body + 0x20000);
    EXPECT_EQ(stack.low, stack.start + 0x10000);
    EXPECT_EQ(stack.high, stack.low + c.body);
    const uint8_t* body = arena->base() + stack.low;
    EXPECT_EQ(body[0], 0xBE);
    EXPECT_EQ(body[c.body - 1], 0xBE);
    memory->FreeStack(stack);
  }
  // The freed stacks stay reserved for the next of their sizes (the first two cases are one size).
  EXPECT_EQ(memory->heap_64k().blocks(), 3u);
  // A freed stack's place is used again.
  Memory::Stack first, again;
  ASSERT_TRUE(memory->AllocStack(0, &first));
  EXPECT_EQ(first.start, 0x70000000u);
  memory->FreeStack(first);
  ASSERT_TRUE(memory->AllocStack(0, &again));
  EXPECT_EQ(again.start, first.start);
}

TEST(MemoryDeathTest, TouchingAStackGuardPageFaults) {
  auto arena = MakeArena();
  auto memory = Memory::Over(arena.get());
  Memory::Stack stack;
  ASSERT_TRUE(memory->AllocStack(0, &stack));
  volatile uint8_t* base = arena->base();
  EXPECT_DEATH(base[stack.low - 1] = 1, "");
  EXPECT_DEATH(base[stack.high] = 1, "");
  base[stack.low] = 1;
  base[stack.high - 1] = 1;
}

TEST(MemoryDeathTest, AReusedStackIsFilledAgainAndItsGuardPagesStillFault) {
  auto arena = MakeArena();
  auto memory = Memory::Over(arena.get());
  Memory::Stack first;
  ASSERT_TRUE(memory->AllocStack(0x10000, &first));
  uint8_t* base = arena->base();
  std::memset(base + first.low, 0x5A, first.high - first.low);  // what a thread leaves on its stack
  memory->FreeStack(first);
  Memory::Stack again;
  ASSERT_TRUE(memory->AllocStack(0x10000, &again));
  ASSERT_EQ(again.start, first.start) << "the freed stack is handed out again";
  EXPECT_EQ(again.high, first.high);
  for (uint32_t a = again.low; a < again.high; ++a) ASSERT_EQ(base[a], 0xBE) << std::hex << a;
  volatile uint8_t* guest = base;
  EXPECT_DEATH(guest[again.low - 1] = 1, "");
  EXPECT_DEATH(guest[again.start] = 1, "");
  EXPECT_DEATH(guest[again.high] = 1, "");
  EXPECT_DEATH(guest[again.start + again.size - 1] = 1, "");
}

TEST(Memory, FreedStacksAreKeptPerSizeUpToTheirBound) {
  auto arena = MakeArena();
  auto memory = Memory::Over(arena.get());
  // A kept stack of another size is not handed out.
  Memory::Stack small, large;
  ASSERT_TRUE(memory->AllocStack(0x10000, &small));
  memory->FreeStack(small);
  ASSERT_TRUE(memory->AllocStack(0x20000, &large));
  EXPECT_NE(large.start, small.start);
  EXPECT_EQ(large.high - large.low, 0x20000u);
  memory->FreeStack(large);
  ASSERT_EQ(memory->heap_64k().blocks(), 2u);

  // 1 MiB bodies: the kept ones stop at the bound, the rest goes back to the heap, inaccessible.
  const uint64_t each = 0x100000 + 0x20000;
  const size_t keepable = (Memory::kKeptStackBytes - small.size - large.size) / each;
  std::vector<Memory::Stack> stacks(keepable + 3);
  for (Memory::Stack& s : stacks) ASSERT_TRUE(memory->AllocStack(0x100000, &s));
  for (const Memory::Stack& s : stacks) memory->FreeStack(s);
  EXPECT_EQ(memory->heap_64k().blocks(), 2 + keepable);
  // The kept ones are handed out first, then new ones.
  std::vector<Memory::Stack> again(keepable + 1);
  for (Memory::Stack& s : again) ASSERT_TRUE(memory->AllocStack(0x100000, &s));
  for (size_t i = 0; i < keepable; ++i) {
    EXPECT_EQ(again[i].start, stacks[keepable - 1 - i].start) << "the last kept first, " << i;
  }
  EXPECT_EQ(memory->heap_64k().blocks(), 3 + keepable);
}

TEST(Memory, ThreadRecordsAreKeptPerPageCountUpToTheirBound) {
  auto arena = MakeArena();
  auto memory = Memory::Over(arena.get());
  const uint32_t pcr = memory->AllocThreadRecord(0x2D8);
  ASSERT_NE(pcr, 0u);
  EXPECT_GE(pcr, 0x30000000u);
  EXPECT_EQ(pcr % 0x1000, 0u);
  memory->FreeThreadRecord(pcr, 0x2D8);
  const uint32_t two_pages = memory->AllocThreadRecord(0x1004);
  EXPECT_NE(two_pages, pcr) << "a kept page is not given for two";
  EXPECT_EQ(memory->AllocThreadRecord(0xAB0), pcr) << "nor kept away from a record of its page count";
  EXPECT_EQ(memory->AllocThreadRecord(0), 0u);
  EXPECT_EQ(memory->AllocThreadRecord(0xFFFFF001), 0u);

  // One page each: the kept ones stop at the bound, the rest goes back to the heap.
  const size_t keepable = Memory::kKeptRecordBytes / 0x1000;
  std::vector<uint32_t> records(keepable + 5);
  for (uint32_t& r : records) ASSERT_NE(r = memory->AllocThreadRecord(0x100), 0u);
  const size_t before = memory->heap_4k().blocks();
  for (uint32_t r : records) memory->FreeThreadRecord(r, 0x100);
  EXPECT_EQ(memory->heap_4k().blocks(), before - 5);
  for (size_t i = 0; i < keepable; ++i) {
    ASSERT_EQ(memory->AllocThreadRecord(0x1000), records[keepable - 1 - i]) << i;
  }
  EXPECT_EQ(memory->heap_4k().blocks(), before - 5);
}

TEST(Memory, OwnArenaLayout) {
  std::string error;
  auto memory = Memory::Create(&error);
  ASSERT_TRUE(memory) << error;
  // Guest null pointers never point into a block.
  Block block;
  ASSERT_TRUE(memory->heap_4k().Query(0, &block));
  EXPECT_EQ(block.size, 0x10000u);
  EXPECT_FALSE(block.committed);
  // The physical heap is 0x1FD01000 bytes, top-down.
  uint32_t guest = 0;
  ASSERT_TRUE(memory->PhysicalAlloc(0x1000, 0, 0x1000, 3, &guest));
  EXPECT_EQ(guest, 0xDFFFF000u + 0x1FD00000u);
  // The executable 4 KiB heap punches holes in the file pages of the 64 KiB executable range.
  uint8_t* base = memory->base();
  ASSERT_TRUE(memory->executable_heap_64k().AllocFixed(0x80010000, 0x10000, 3, true));
  base[0x80011000] = 0x99;
  ASSERT_TRUE(memory->executable_heap_4k().AllocFixed(0x90011000, 0x1000, 3, true));
  EXPECT_EQ(base[0x90011000], 0x99);
  ASSERT_TRUE(memory->executable_heap_4k().Release(0x90011000, nullptr));
  EXPECT_EQ(base[0x80011000], 0);
}

TEST(MemoryDeathTest, OwnArenaKeepsUnallocatedPagesInaccessible) {
  std::string error;
  auto memory = Memory::Create(&error);
  ASSERT_TRUE(memory) << error;
  volatile uint8_t* base = memory->base();
  EXPECT_DEATH(base[0] = 1, "");
  EXPECT_DEATH(base[0x80000000u] = 1, "");
  uint32_t start = 0;
  ASSERT_TRUE(memory->heap_4k().Alloc(0x1000, 0, 3, true, &start));
  base[start] = 1;  // committed read-write
  ASSERT_TRUE(memory->heap_4k().Release(start, nullptr));
  EXPECT_DEATH(base[start] = 1, "");
}


// In a heap that owns its pages, a decommitted page loses its bytes and its access at once, a read-only
// page refuses writes, and the rest of the block is left alone.
TEST(MemoryDeathTest, OwnArenaDecommitAndProtectReachThePages) {
  std::string error;
  auto memory = Memory::Create(&error);
  ASSERT_TRUE(memory) << error;
  Heap& heap = memory->heap_4k();
  volatile uint8_t* base = memory->base();
  uint32_t start = 0;
  ASSERT_TRUE(heap.Alloc(0x3000, 0, 3, true, &start));
  base[start] = 0x5A;
  base[start + 0x1000] = 0x6B;
  base[start + 0x2000] = 0x7C;

  ASSERT_TRUE(heap.Decommit(start, 0x1000));
  EXPECT_DEATH(base[start] = 1, "");
  EXPECT_EQ(base[start + 0x1000], 0x6B);
  ASSERT_TRUE(heap.Commit(start, 0x1000, 3));
  EXPECT_EQ(base[start], 0) << "a recommitted page starts empty";

  ASSERT_TRUE(heap.Protect(start + 0x2000, 0x1000, 1));
  EXPECT_EQ(base[start + 0x2000], 0x7C);
  EXPECT_DEATH(base[start + 0x2000] = 1, "");
  base[start + 0x1000] = 0x6C;  // its neighbour stays writable
}
TEST(HeapAuthority, RoutesTheFiveHeapsAndCountsEveryAnswer) {
  auto arena = MakeArena();
  NativeHeapAuthority authority(arena.get());
  Memory& m = authority.memory();
  struct Case {
    rex::memory::HeapDescriptor descriptor;
    Heap* heap;
  } cases[] = {
      {{0x00000000, 4096, 0}, &m.heap_4k()},
      {{0x40000000, 65536, 0}, &m.heap_64k()},
      {{0x80000000, 65536, 0}, &m.executable_heap_64k()},
      {{0x90000000, 4096, 0}, &m.executable_heap_4k()},
      {{0x00000000, 4096, 1}, &m.physical_heap()},
      {{0x00000000, 65536, 0}, nullptr},
      {{0xA0000000, 4096, 1}, nullptr},
      {{0x50000000, 4096, 0}, nullptr},
  };
  int allocations = 0, refused = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(authority.Handles(c.descriptor), c.heap != nullptr) << std::hex << c.descriptor.range_start;
    const uint32_t low = c.descriptor.physical ? 0 : c.descriptor.range_start;
    uint32_t out = 0;
    const bool ok = authority.AllocRange(c.descriptor, low, low + 0x0FFFFFFF, 0x10000, 0, false, &out);
    EXPECT_EQ(ok, c.heap != nullptr);
    if (c.heap) {
      ++allocations;
      Block block;
      ASSERT_TRUE(c.heap->Query(out, &block));
      EXPECT_EQ(block.size, 0x10000u);
    } else {
      ++refused;
    }
  }
  EXPECT_FALSE(authority.AllocRange({0x40000000, 65536, 0}, 0x40000000, 0x7EFFFFFF, 0, 0, false, nullptr));
  ++refused;
  const std::string expected = "HEAPS T+10s native allocations " + std::to_string(allocations) +
                               " (fixed 0), releases 0, refused " + std::to_string(refused) +
                               " | live blocks: 4K 1, 64K 1, xex 1+1, physical 1 (0.1 MB)";
  EXPECT_EQ(authority.StatisticsLine(10), expected);
}

TEST(HeapAuthority, FixedBlocksAndReleases) {
  auto arena = MakeArena();
  NativeHeapAuthority authority(arena.get());
  const rex::memory::HeapDescriptor exe{0x80000000, 65536, 0};
  ASSERT_TRUE(authority.AllocFixed(exe, 0x82000000, 0x30000));
  EXPECT_FALSE(authority.AllocFixed(exe, 0x82010000, 0x10000));  // overlaps
  EXPECT_FALSE(authority.AllocFixed({0x12340000, 4096, 0}, 0x12340000, 0x1000));
  Block block;
  ASSERT_TRUE(authority.memory().executable_heap_64k().Query(0x82000000, &block));
  EXPECT_EQ(block.size, 0x30000u);
  EXPECT_FALSE(block.committed);  // reserved only: the runtime commits
  authority.Release(exe, 0x82010000);  // not a block start: counted, nothing freed
  authority.Release({0x12340000, 4096, 0}, 0x12340000);  // unrouted: not counted
  EXPECT_EQ(authority.memory().executable_heap_64k().blocks(), 1u);
  authority.Release(exe, 0x82000000);
  EXPECT_EQ(authority.memory().executable_heap_64k().blocks(), 0u);
  EXPECT_EQ(authority.StatisticsLine(20),
            "HEAPS T+20s native allocations 0 (fixed 1), releases 2, refused 2 | live blocks: 4K 0, 64K 0, "
            "xex 0+0, physical 0 (0.0 MB)");
}

}  // namespace
