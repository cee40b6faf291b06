// Contract of the stand-in runtime's guest memory: laid over an external arena when one is set, and
// every heap placement asked from the heap authority when one handles the heap.
#include <gtest/gtest.h>

#include <rex/memory.h>

#include <vector>

namespace {

using rex::memory::HeapDescriptor;

// One recorded AllocRange call, kept whole so a test can check both the heap descriptor and the
// bounds, size, alignment and direction the heap passed on.
struct Request {
  HeapDescriptor heap;
  uint32_t low, high, size, alignment;
  bool top_down;
};

// Handles the 64 KiB heap only; answers a scripted start and records what it was asked.
class RecordingAuthority : public rex::memory::HeapAuthority {
 public:
  // Claims only the non-physical heap whose range starts at 0x40000000, the 64 KiB virtual heap.
  // Every other heap, including the 4 KiB virtual heap at 0, stays with the runtime's own
  // placement, which the last test relies on.
  bool Handles(const HeapDescriptor& heap) override { return heap.range_start == 0x40000000 && !heap.physical; }
  // Records the request before deciding, so refused requests are counted too. An answer of zero is
  // the refusal, and *out is then left untouched.
  bool AllocRange(const HeapDescriptor& heap, uint32_t low, uint32_t high, uint32_t size, uint32_t alignment,
                  bool top_down, uint32_t* out) override {
    requests.push_back({heap, low, high, size, alignment, top_down});
    if (!answer) return false;
    *out = answer;
    return true;
  }
  // Records the start and size of every fixed placement, then accepts or refuses as fixed_ok says.
  bool AllocFixed(const HeapDescriptor& heap, uint32_t start, uint32_t size) override {
    fixed.emplace_back(start, size);
    return fixed_ok;
  }
  // Only records the start; the heap's own bookkeeping is what the test checks afterwards.
  void Release(const HeapDescriptor& heap, uint32_t start) override { released.push_back(start); }

  // The start handed back for every range request until a test sets it to zero.
  uint32_t answer = 0x5A000000;
  bool fixed_ok = true;
  std::vector<Request> requests;
  std::vector<std::pair<uint32_t, uint32_t>> fixed;
  std::vector<uint32_t> released;
};

// TearDown clears the process-wide authority and arena so the next test's Memory reserves and
// places for itself. The authority each test installs is a local that is gone once the test ends.
class RexMemory : public testing::Test {
 protected:
  void TearDown() override {
    rex::memory::SetHeapAuthority(nullptr);
    rex::memory::SetExternalArena({});
  }
};

// A Memory built with no arena reserves its own span and can write at its top word, 0xFFFFFFFC.
// Once an arena is set, a new Memory takes the arena's pointer as its base without owning it.
// Offset 4 then translates to arena + 4, which stays inside the 16 bytes.
TEST_F(RexMemory, LaysOverTheExternalArenaWhenOneIsSet) {
  {
    rex::memory::Memory own;
    EXPECT_TRUE(own.owns_reservation());
    own.TranslateVirtual(0xFFFFFFFC)[0] = 1;  // its own reservation is read-write
  }
  static uint8_t fake_arena[16];
  rex::memory::SetExternalArena({fake_arena, 7});
  rex::memory::Memory laid;
  EXPECT_FALSE(laid.owns_reservation());
  EXPECT_EQ(laid.virtual_membase(), fake_arena);
  EXPECT_EQ(laid.TranslateVirtual(4), fake_arena + 4);
}

// The table walks each heap boundary. The 4 KiB heap runs up to 0x3FFFFFFF and the 64 KiB heap
// from 0x40000000 to 0x7EFFFFFF. 0x7F000000 falls in no heap, so LookupHeap gives null there.
// Above that come the executable heaps, then the physical heap up to 0xFFFFFFFF.
TEST_F(RexMemory, LookupHeapByAddress) {
  rex::memory::Memory memory;
  struct Case {
    uint32_t address;
    rex::memory::Heap* heap;
  } cases[] = {
      {0x00000000, &memory.virtual_heap_4k()},      {0x3FFFFFFF, &memory.virtual_heap_4k()},
      {0x40000000, &memory.virtual_heap_64k()},     {0x7EFFFFFF, &memory.virtual_heap_64k()},
      {0x7F000000, nullptr},                        {0x80000000, &memory.executable_heap_64k()},
      {0x90000000, &memory.executable_heap_4k()},   {0xA0000000, &memory.physical_heap()},
      {0xFFFFFFFF, &memory.physical_heap()},
  };
  // Streaming the address in hex names the failing case.
  for (const Case& c : cases) EXPECT_EQ(memory.LookupHeap(c.address), c.heap) << std::hex << c.address;
  EXPECT_EQ(memory.physical_heap().descriptor().physical, 1);
  EXPECT_EQ(memory.executable_heap_4k().descriptor().page_size, 4096u);
}

// With no authority the heap places blocks itself. 0x1800 bytes from low bound 0x10000 land at
// 0x10000 and round up to two 4 KiB pages, 0x2000. The next request, aligned to 0x10000, cannot
// use 0x12000, so it lands at 0x20000. A top-down Alloc takes the last page below 0x40000000,
// which is 0x3FFFF000.
TEST_F(RexMemory, OwnPlacementWithoutAnAuthority) {
  rex::memory::Memory memory;
  rex::memory::Heap& heap = memory.virtual_heap_4k();
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_TRUE(heap.AllocRange(0x10000, 0x3FFFFFFF, 0x1800, 0, false, &a));
  EXPECT_EQ(a, 0x10000u);
  EXPECT_EQ(heap.QuerySize(a), 0x2000u);
  ASSERT_TRUE(heap.AllocRange(0x10000, 0x3FFFFFFF, 0x1000, 0x10000, false, &b));
  EXPECT_EQ(b, 0x20000u);
  ASSERT_TRUE(heap.Alloc(0x1000, 0, true, &c));
  EXPECT_EQ(c, 0x3FFFF000u);
  // 0x11000 lies inside the first block (0x10000 to 0x11FFF), so it is refused; 0x12000 is free
  // and is taken.
  EXPECT_FALSE(heap.AllocFixed(0x11000, 0x1000));
  EXPECT_TRUE(heap.AllocFixed(0x12000, 0x1000));
  // 0x10000 to 0x12FFF is now fully used by the first block's two pages and the fixed page, so no
  // placement fits.
  EXPECT_FALSE(heap.AllocRange(0x10000, 0x12FFF, 0x1000, 0, false, &c));
  uint32_t size = 0;
  // Release reports the block's rounded size. A second release of the same start fails, and
  // QuerySize then answers 0.
  EXPECT_TRUE(heap.Release(a, &size));
  EXPECT_EQ(size, 0x2000u);
  EXPECT_FALSE(heap.Release(a, &size));
  EXPECT_EQ(heap.QuerySize(a), 0u);
}

// The steps share one heap and run in order, each starting from what the previous left. Step two
// commits 0x100000 to 0x103FFF but reports only the pages not yet committed: 0x100000 and 0x102000
// to 0x103FFF. After the middle is decommitted, committing the whole block reports 0x101000 to
// 0x102FFF plus 0x104000 to 0x105FFF, which were never committed. A range past the block's end, an
// address in no block, and zero length are all refused without committing anything.
TEST_F(RexMemory, CommitReportsOnlyThePagesItNewlyCommits) {
  using Span = rex::memory::Heap::Span;
  rex::memory::Memory memory;
  rex::memory::Heap& heap = memory.virtual_heap_4k();
  ASSERT_TRUE(heap.AllocFixed(0x100000, 0x6000));
  rex::memory::Heap::Region region;
  struct Step {
    const char* name;
    bool commit;  // else decommit
    uint32_t address, length;
    bool accepted;
    std::vector<Span> fresh;
    bool committed_after;  // as a query of the block reports it
  } steps[] = {
      {"one page, unaligned", true, 0x101010, 0x10, true, {{0x101000, 0x1000}}, true},
      {"around the committed page", true, 0x100000, 0x4000, true, {{0x100000, 0x1000}, {0x102000, 0x2000}}, true},
      {"all committed already", true, 0x100800, 0x2000, true, {}, true},
      {"past the block's end", true, 0x105000, 0x2000, false, {}, true},
      {"outside every block", true, 0x200000, 0x1000, false, {}, true},
      {"decommit the middle", false, 0x101000, 0x2000, true, {}, true},
      {"the middle again", true, 0x100000, 0x6000, true, {{0x101000, 0x2000}, {0x104000, 0x2000}}, true},
      {"decommit all of it", false, 0x100000, 0x6000, true, {}, false},
      {"no bytes", true, 0x100000, 0, false, {}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<Span> fresh;
    // Decommit gives no spans, so fresh stays empty on decommit steps.
    const bool accepted = step.commit ? heap.Commit(step.address, step.length, 0x04, &fresh)
                                      : heap.Decommit(step.address, step.length);
    EXPECT_EQ(accepted, step.accepted);
    EXPECT_EQ(fresh, step.fresh);
    // The block is always queried at its start, so committed_after describes the page at 0x100000.
    ASSERT_TRUE(heap.Query(0x100000, &region));
    EXPECT_EQ(region.committed, step.committed_after);
  }
  // After everything was decommitted, this SetState call on one address leaves every page
  // committed. The full commit that follows therefore finds nothing fresh.
  ASSERT_TRUE(heap.SetState(0x103000, 0x02, true));
  std::vector<Span> fresh;
  ASSERT_TRUE(heap.Commit(0x100000, 0x6000, 0x02, &fresh));
  EXPECT_TRUE(fresh.empty()) << "SetState committed every page of the block";
}

// 0x18000 bytes on a heap of 0x10000-byte pages round up to 0x20000 before reaching the authority.
// The authority's answer becomes the start, and the heap then keeps a block there of the rounded
// size.
TEST_F(RexMemory, AuthorityPlacesTheHeapsItHandles) {
  RecordingAuthority authority;
  rex::memory::SetHeapAuthority(&authority);
  rex::memory::Memory memory;
  uint32_t start = 0;
  ASSERT_TRUE(memory.virtual_heap_64k().AllocRange(0x50000000, 0x5FFFFFFF, 0x18000, 0x20000, true, &start));
  EXPECT_EQ(start, 0x5A000000u);
  ASSERT_EQ(authority.requests.size(), 1u);
  const Request& r = authority.requests[0];
  EXPECT_EQ(r.heap.range_start, 0x40000000u);
  EXPECT_EQ(r.heap.page_size, 0x10000u);
  EXPECT_EQ(r.low, 0x50000000u);
  EXPECT_EQ(r.high, 0x5FFFFFFFu);
  EXPECT_EQ(r.size, 0x20000u);  // rounded to the heap's pages
  EXPECT_EQ(r.alignment, 0x20000u);
  EXPECT_TRUE(r.top_down);
  EXPECT_EQ(memory.virtual_heap_64k().QuerySize(start), 0x20000u);
  // A refusal is the runtime's failure too.
  authority.answer = 0;
  // With the answer at zero the authority refuses, and Alloc fails instead of placing the block
  // itself.
  EXPECT_FALSE(memory.virtual_heap_64k().Alloc(0x10000, 0, false, &start));
  authority.fixed_ok = false;
  EXPECT_FALSE(memory.virtual_heap_64k().AllocFixed(0x60000000, 0x10000));
  // The refused fixed placement was asked once and not retried.
  EXPECT_EQ(authority.fixed.size(), 1u);
  // Releases reach the authority; heaps it does not handle are placed by the runtime itself.
  EXPECT_TRUE(memory.virtual_heap_64k().Release(0x5A000000));
  EXPECT_EQ(authority.released, std::vector<uint32_t>{0x5A000000});
  // The 4 KiB heap is not handled, so its placement never reaches the authority. The request count
  // stays at two: the first range request and the refused Alloc.
  ASSERT_TRUE(memory.virtual_heap_4k().Alloc(0x1000, 0, false, &start));
  EXPECT_EQ(start, 0x10000u) << "the first 64 KiB stay reserved";
  EXPECT_EQ(authority.requests.size(), 2u);
}

}  // namespace
