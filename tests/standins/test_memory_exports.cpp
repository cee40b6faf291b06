// The SDK stand-in's guest-memory exports: the console's calling convention (arguments from r3, big-endian
// out-words, NTSTATUS in r3), placement in the right heap or physical window, and the statuses of refused
// calls.
#include <gtest/gtest.h>
#include <rex/memory.h>
#include <rex/ppc.h>
#include <rex/system/kernel_state.h>

#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

extern "C" {
// Each export takes the guest register context and the guest memory base; the tests pass arguments
// in r3 upward and read the status or result from r3.
void __imp__NtAllocateVirtualMemory(PPCContext&, uint8_t*);
void __imp__NtFreeVirtualMemory(PPCContext&, uint8_t*);
void __imp__NtQueryVirtualMemory(PPCContext&, uint8_t*);
void __imp__MmAllocatePhysicalMemoryEx(PPCContext&, uint8_t*);
void __imp__MmFreePhysicalMemory(PPCContext&, uint8_t*);
void __imp__MmQueryAllocationSize(PPCContext&, uint8_t*);
void __imp__MmQueryAddressProtect(PPCContext&, uint8_t*);
void __imp__MmGetPhysicalAddress(PPCContext&, uint8_t*);
void __imp__XamAlloc(PPCContext&, uint8_t*);
void __imp__XamFree(PPCContext&, uint8_t*);
}

namespace {

// Statuses the exports answer, compared against the low 32 bits of r3.
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidParameter = 0xC000000D;
constexpr uint32_t kNoMemory = 0xC0000017;
constexpr uint32_t kConflictingAddresses = 0xC0000018;
constexpr uint32_t kFreeVmNotAtBase = 0xC000009F;
constexpr uint32_t kMemoryNotAllocated = 0xC00000A0;

// Allocation type flags for the allocate and free calls; kCommit, kReserve and kFree also come
// back as the state word of a query, and kPrivate as its type word.
constexpr uint32_t kCommit = 0x1000;
constexpr uint32_t kReserve = 0x2000;
constexpr uint32_t kDecommit = 0x4000;
constexpr uint32_t kRelease = 0x8000;
constexpr uint32_t kFree = 0x10000;
constexpr uint32_t kPrivate = 0x20000;
constexpr uint32_t kTopDown = 0x100000;
constexpr uint32_t kNoZero = 0x800000;
constexpr uint32_t kLargePages = 0x20000000;
constexpr uint32_t k16MbPages = 0x80000000;
// Protection values; the page-size bits are ORed into these for the physical calls.
constexpr uint32_t kReadWrite = 0x04;
constexpr uint32_t kReadOnly = 0x02;

// Guest words the calls read and write, in the always-reserved first page.
constexpr uint32_t kBaseWord = 0x100;
// The base and size words sit inside the first 64 KiB, which TheFirst64KiBAreNeverTheGames shows
// no allocation can hand out, so no test allocation overwrites them.
constexpr uint32_t kSizeWord = 0x104;
constexpr uint32_t kInfo = 0x110;  // 28 bytes

class MemoryExports : public testing::Test {
 protected:
  // Guest words are big-endian; the byte swap puts them in host order on a little-endian host, and
  // SetWord does the reverse.
  uint32_t Word(uint32_t address) const {
    uint32_t value;
    std::memcpy(&value, base_ + address, 4);
    return __builtin_bswap32(value);
  }
  void SetWord(uint32_t address, uint32_t value) {
    value = __builtin_bswap32(value);
    std::memcpy(base_ + address, &value, 4);
  }

  // Calls an export with arguments from r3 up (the high halves dirty, as guest registers may be); r3 after.
  uint32_t Call(PPCFunc* function, std::initializer_list<uint32_t> args) {
    PPCContext ctx{};
    PPCRegister* registers[] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r8};
    size_t i = 0;
    // Dirty high halves, for example 0x104 becoming 0xDEAD000000000104, make any export that reads
    // all 64 bits of a register see a wrong address and fail the test.
    for (uint32_t arg : args) registers[i++]->u64 = 0xDEAD000000000000ull | arg;
    function(ctx, base_);
    // The status must be written as a full zero-extended 64-bit value, not just its low word.
    EXPECT_EQ(ctx.r3.u64 >> 32, 0u) << "the result is zero-extended";
    return ctx.r3.u32;
  }

  // The export reads the address and size through the two words and, on success, writes the
  // block's base and rounded size back into them.
  uint32_t Allocate(uint32_t address, uint32_t size, uint32_t type, uint32_t protection = kReadWrite) {
    SetWord(kBaseWord, address);
    SetWord(kSizeWord, size);
    return Call(__imp__NtAllocateVirtualMemory, {kBaseWord, kSizeWord, type, protection});
  }
  uint32_t FreeVirtual(uint32_t address, uint32_t size, uint32_t type) {
    SetWord(kBaseWord, address);
    SetWord(kSizeWord, size);
    return Call(__imp__NtFreeVirtualMemory, {kBaseWord, kSizeWord, type});
  }
  // The seven words of the basic information of an address.
  std::vector<uint32_t> Query(uint32_t address) {
    // Words come back in the order base, allocation base, allocation protection, size, state,
    // protection, type.
    EXPECT_EQ(Call(__imp__NtQueryVirtualMemory, {address, kInfo}), kSuccess) << std::hex << address;
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < 7; ++i) words.push_back(Word(kInfo + 4 * i));
    return words;
  }
  // The leading 0 fills r3; size, protection, lowest and highest physical address and alignment
  // follow in r4 to r8, and the result is the block's address or 0.
  uint32_t AllocatePhysical(uint32_t size, uint32_t protection, uint32_t low = 0, uint32_t high = 0xFFFFFFFF,
                            uint32_t alignment = 0) {
    return Call(__imp__MmAllocatePhysicalMemoryEx, {0, size, protection, low, high, alignment});
  }

  // Declaration order is construction order: memory_ must exist before kernel_ takes its address
  // and before base_ reads its membase.
  rex::memory::Memory memory_;
  rex::system::KernelState kernel_{&memory_};
  uint8_t* base_ = memory_.virtual_membase();
};

// Sizes round up to the page size: 0x1800 gives 0x2000 with 4 KiB pages and 0x10000 with 64 KiB
// pages. The unaligned 0x20000010 rounds down to 0x20000000, and its 0x1000 bytes then reach
// 0x20001010, so two pages, 0x2000.
TEST_F(MemoryExports, VirtualAllocationsLandInTheirHeapAndWriteBackTheBlock) {
  struct Case {
    const char* name;
    uint32_t address, size, type;
    uint32_t low, high;  // where the block must start, high exclusive
    uint32_t block_size;
  } cases[] = {
      {"small pages", 0, 0x1800, kCommit | kReserve, 0x10000, 0x40000000, 0x2000},
      {"small pages, top down", 0, 0x1000, kCommit | kReserve | kTopDown, 0x3FF00000, 0x40000000, 0x1000},
      {"large pages", 0, 0x1800, kReserve | kLargePages, 0x40000000, 0x7F000000, 0x10000},
      {"at an address, unaligned", 0x20000010, 0x1000, kCommit | kReserve, 0x20000000, 0x20000001, 0x2000},
      {"at an address of the 64 KiB heap", 0x50000000, 0x100, kReserve, 0x50000000, 0x50000001, 0x10000},
  };
  // A fixed-address case gives high as its address plus one, so the block must start exactly
  // there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Allocate(c.address, c.size, c.type), kSuccess);
    const uint32_t block = Word(kBaseWord);
    EXPECT_GE(block, c.low);
    EXPECT_LT(block, c.high);
    EXPECT_EQ(Word(kSizeWord), c.block_size);
    rex::memory::Heap::Region region;
    // Asks the heap itself, so the export's bookkeeping, not only the words it wrote, is checked.
    ASSERT_TRUE(memory_.LookupHeap(block)->Query(block, &region));
    EXPECT_EQ(region.allocation_base, block);
    EXPECT_EQ(region.committed, (c.type & kCommit) != 0);
    EXPECT_EQ(region.protection, kReadWrite);
  }
}

// Placement chosen by the heap starts at 0x10000 or above, and every call naming an address in the
// first 64 KiB is refused, so page 0 stays reserved.
TEST_F(MemoryExports, TheFirst64KiBAreNeverTheGames) {
  ASSERT_EQ(Allocate(0, 0x1000, kCommit | kReserve), kSuccess);
  EXPECT_GE(Word(kBaseWord), 0x10000u);
  for (uint32_t type : {kCommit | kReserve, kCommit}) {
    EXPECT_EQ(Allocate(0x1000, 0x1000, type), kInvalidParameter);
  }
  EXPECT_EQ(FreeVirtual(0, 0, kRelease), kInvalidParameter);
  EXPECT_EQ(FreeVirtual(0, 0, kDecommit), kInvalidParameter);
  EXPECT_EQ(Call(__imp__XamFree, {0}), kInvalidParameter);
  EXPECT_EQ(Query(0)[4], kReserve) << "still reserved, never committed";
}

// The reserved block at 0x30000000..0x30004000 gives the conflict cases something to collide with;
// after every refusal both words must still hold what the test wrote.
TEST_F(MemoryExports, RefusedAllocationsSayWhyAndLeaveTheWordsAlone) {
  ASSERT_EQ(Allocate(0x30000000, 0x4000, kReserve), kSuccess);
  struct Case {
    const char* name;
    uint32_t base_word, size_word, address, size, type, protection;
    uint32_t status;
  } cases[] = {
      {"no base word", 0, kSizeWord, 0, 0x1000, kCommit, kReadWrite, kInvalidParameter},
      {"no size word", kBaseWord, 0, 0, 0x1000, kCommit, kReadWrite, kInvalidParameter},
      {"no bytes", kBaseWord, kSizeWord, 0, 0, kCommit, kReadWrite, kInvalidParameter},
      {"neither commit nor reserve", kBaseWord, kSizeWord, 0, 0x1000, kTopDown, kReadWrite, kInvalidParameter},
      {"no protection", kBaseWord, kSizeWord, 0, 0x1000, kCommit, 0, kInvalidParameter},
      {"in the hole below 0x80000000", kBaseWord, kSizeWord, 0x7F000000, 0x1000, kCommit, kReadWrite,
       kInvalidParameter},
      {"in a physical window", kBaseWord, kSizeWord, 0xA0000000, 0x1000, kCommit, kReadWrite, kInvalidParameter},
      {"reserve over a block", kBaseWord, kSizeWord, 0x30001000, 0x1000, kReserve, kReadWrite,
       kConflictingAddresses},
      {"commit past the block's end", kBaseWord, kSizeWord, 0x30003000, 0x2000, kCommit, kReadWrite,
       kConflictingAddresses},
      {"past the heap's end", kBaseWord, kSizeWord, 0x3FFFF000, 0x2000, kReserve, kReadWrite,
       kConflictingAddresses},
      {"more than the heap", kBaseWord, kSizeWord, 0, 0xFFFFF001, kReserve, kReadWrite, kNoMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetWord(kBaseWord, c.address);
    SetWord(kSizeWord, c.size);
    // A base_word or size_word of 0 passes a null word address to the export.
    EXPECT_EQ(Call(__imp__NtAllocateVirtualMemory, {c.base_word, c.size_word, c.type, c.protection}), c.status);
    EXPECT_EQ(Word(kBaseWord), c.address);
    EXPECT_EQ(Word(kSizeWord), c.size);
  }
}

// The released block was filled with 0x5A first, so zeros at both ends of the reused range show
// XamAlloc clears the whole rounded block, 0x1800 rounded to 0x2000.
TEST_F(MemoryExports, XamAllocGivesZeroedBlocksThatXamFreeTakesBack) {
  ASSERT_EQ(Allocate(0, 0x2000, kCommit | kReserve), kSuccess);
  const uint32_t earlier = Word(kBaseWord);
  std::memset(base_ + earlier, 0x5A, 0x2000);
  ASSERT_EQ(FreeVirtual(earlier, 0, kRelease), kSuccess);  // leaves its bytes behind

  ASSERT_EQ(Call(__imp__XamAlloc, {0, 0x1800, kBaseWord}), kSuccess);
  const uint32_t block = Word(kBaseWord);
  EXPECT_EQ(block, earlier) << "first fit reuses the freed range";
  EXPECT_EQ(base_[block], 0);
  EXPECT_EQ(base_[block + 0x1FFF], 0);
  EXPECT_EQ(Call(__imp__MmQueryAddressProtect, {block}), kReadWrite);
  EXPECT_EQ(Call(__imp__XamFree, {block + 0x1000}), kInvalidParameter) << "not a block's start";
  EXPECT_EQ(Call(__imp__XamFree, {block}), kSuccess);
  EXPECT_EQ(Call(__imp__XamFree, {block}), kInvalidParameter);

  // Zero bytes, a null out-word and 0x40000000 bytes are refused before anything is written.
  SetWord(kBaseWord, 0x1234);
  EXPECT_EQ(Call(__imp__XamAlloc, {0, 0, kBaseWord}), kInvalidParameter);
  EXPECT_EQ(Call(__imp__XamAlloc, {0, 0x1000, 0}), kInvalidParameter);
  EXPECT_EQ(Call(__imp__XamAlloc, {0, 0x40000000, kBaseWord}), kNoMemory);
  EXPECT_EQ(Word(kBaseWord), 0x1234u) << "refusals leave the word alone";
}

// The assert fails if an earlier test left a kernel state behind. The run without one and the run
// with one whose memory is null both use a plain vector as guest memory.
TEST(MemoryExportsWithoutMemory, EveryCallIsRefused) {
  ASSERT_EQ(rex::system::kernel_state(), nullptr);
  std::vector<uint8_t> guest(0x1000);
  uint8_t* base = guest.data();
  auto call = [&](PPCFunc* function, std::initializer_list<uint32_t> args) {
    PPCContext ctx{};
    PPCRegister* registers[] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r8};
    size_t i = 0;
    for (uint32_t arg : args) registers[i++]->u64 = arg;
    function(ctx, base);
    return ctx.r3.u32;
  };
  for (bool with_kernel_state : {false, true}) {
    SCOPED_TRACE(with_kernel_state ? "a kernel state without memory" : "no kernel state");
    std::optional<rex::system::KernelState> kernel;
    if (with_kernel_state) kernel.emplace(nullptr);
    EXPECT_EQ(call(__imp__NtAllocateVirtualMemory, {kBaseWord, kSizeWord, kCommit | kReserve, kReadWrite}),
              kInvalidParameter);
    EXPECT_EQ(call(__imp__NtFreeVirtualMemory, {kBaseWord, kSizeWord, kRelease}), kInvalidParameter);
    EXPECT_EQ(call(__imp__NtQueryVirtualMemory, {0x10000, kInfo}), kInvalidParameter);
    // The physical, size and protection calls answer 0 rather than a status; MmFreePhysicalMemory
    // has no result and only has to return.
    EXPECT_EQ(call(__imp__MmAllocatePhysicalMemoryEx, {0, 0x1000, kReadWrite, 0, 0xFFFFFFFF, 0}), 0u);
    EXPECT_EQ(call(__imp__MmQueryAllocationSize, {0xE0001000}), 0u);
    EXPECT_EQ(call(__imp__MmQueryAddressProtect, {0x10000}), 0u);
    EXPECT_EQ(call(__imp__XamAlloc, {0, 0x1000, kBaseWord}), kInvalidParameter);
    EXPECT_EQ(call(__imp__XamFree, {0x10000}), kInvalidParameter);
    call(__imp__MmFreePhysicalMemory, {0, 0xE0001000});
  }
}

// The reserved bytes are filled with 0xAB before the commit, so zeros afterwards prove the commit
// cleared them.
TEST_F(MemoryExports, ACommitInsideAReservationAndFreshPagesReadZero) {
  ASSERT_EQ(Allocate(0x20000000, 0x4000, kReserve), kSuccess);
  EXPECT_EQ(Query(0x20000000)[4], kReserve);
  std::memset(base_ + 0x20000000, 0xAB, 0x4000);
  ASSERT_EQ(Allocate(0x20001000, 0x1000, kCommit, kReadOnly), kSuccess);
  EXPECT_EQ(Word(kBaseWord), 0x20001000u);
  EXPECT_EQ(Word(kSizeWord), 0x1000u);
  EXPECT_EQ(base_[0x20001000], 0) << "newly committed pages read as zeros, whatever the range held before";
  EXPECT_EQ(base_[0x20001FFF], 0);
  // 0x20003FFF lies in a page that was never committed, yet the query reports the protection of
  // the block's committed page.
  EXPECT_EQ(Call(__imp__MmQueryAddressProtect, {0x20003FFF}), kReadOnly) << "the whole block counts as committed";

  // A commit over committed and uncommitted pages clears only the new ones.
  base_[0x20001000] = 0x77;
  // Recommitting 0x20000000..0x20003000 spans the committed page at 0x20001000 and two reserved
  // pages around it.
  ASSERT_EQ(Allocate(0x20000000, 0x3000, kCommit, kReadOnly), kSuccess);
  EXPECT_EQ(base_[0x20001000], 0x77) << "pages committed before keep their bytes";
  EXPECT_EQ(base_[0x20000000], 0);
  EXPECT_EQ(base_[0x20002FFF], 0);
  base_[0x20002000] = 0x66;
  ASSERT_EQ(FreeVirtual(0x20002000, 0x1000, kDecommit), kSuccess);
  ASSERT_EQ(Allocate(0x20002000, 0x1000, kCommit), kSuccess);
  EXPECT_EQ(base_[0x20002000], 0) << "a decommitted page comes back as zeros";
  ASSERT_EQ(Allocate(0x20003000, 0x1000, kCommit | kNoZero), kSuccess);
  // Page 0x20003000 was never committed and still holds the 0xAB from the memset.
  EXPECT_EQ(base_[0x20003000], 0xAB) << "no zeroing when the caller asks for none";

  ASSERT_EQ(FreeVirtual(0x20000000, 0, kRelease), kSuccess);
  ASSERT_EQ(Allocate(0x20000000, 0x4000, kCommit | kReserve), kSuccess);
  EXPECT_EQ(base_[0x20000000], 0) << "a fresh commit reads as zeros";
  EXPECT_EQ(base_[0x20003FFF], 0);
  ASSERT_EQ(FreeVirtual(0x20000000, 0, kRelease), kSuccess);
  std::memset(base_ + 0x20000000, 0xCD, 0x10);
  ASSERT_EQ(Allocate(0x20000000, 0x4000, kCommit | kReserve | kNoZero), kSuccess);
  EXPECT_EQ(base_[0x20000000], 0xCD) << "unless the caller asked for no zeroing";
}

// The cases run in order on one block at 0x21000000..0x21003000 and each sees the state the case
// before it left. A refusal leaves both words as written; a successful call writes back the
// page-aligned range it acted on, so decommitting 0x10 bytes at 0x21001004 writes 0x21001000 and
// 0x1000, and size 0 covers the whole block.
TEST_F(MemoryExports, FreeReleasesAtTheBaseAndDecommitsRanges) {
  ASSERT_EQ(Allocate(0x21000000, 0x3000, kCommit | kReserve), kSuccess);
  struct Case {
    const char* name;
    uint32_t address, size, type;
    uint32_t status;
    uint32_t base_after, size_after;
    uint32_t state_after;  // state word of a query of 0x21000000
  } cases[] = {
      {"neither release nor decommit", 0x21000000, 0, kRelease | kDecommit, kInvalidParameter, 0x21000000, 0,
       kCommit},
      {"outside every block", 0x22000000, 0, kRelease, kMemoryNotAllocated, 0x22000000, 0, kCommit},
      {"release inside the block", 0x21001000, 0, kRelease, kFreeVmNotAtBase, 0x21001000, 0, kCommit},
      {"in a physical window", 0xA0000000, 0, kRelease, kInvalidParameter, 0xA0000000, 0, kCommit},
      {"decommit past the end", 0x21002000, 0x2000, kDecommit, kInvalidParameter, 0x21002000, 0x2000, kCommit},
      {"decommit a part", 0x21001004, 0x10, kDecommit, kSuccess, 0x21001000, 0x1000, kCommit},
      {"decommit all of it", 0x21000000, 0, kDecommit, kSuccess, 0x21000000, 0x3000, kReserve},
      {"release", 0x21000000, 0, kRelease, kSuccess, 0x21000000, 0x3000, kFree},
      {"release again", 0x21000000, 0, kRelease, kMemoryNotAllocated, 0x21000000, 0, kFree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FreeVirtual(c.address, c.size, c.type), c.status);
    EXPECT_EQ(Word(kBaseWord), c.base_after);
    EXPECT_EQ(Word(kSizeWord), c.size_after);
    EXPECT_EQ(Query(0x21000000)[4], c.state_after);
  }
  // Null word addresses are refused.
  EXPECT_EQ(Call(__imp__NtFreeVirtualMemory, {0, kSizeWord, kRelease}), kInvalidParameter);
  EXPECT_EQ(Call(__imp__NtFreeVirtualMemory, {kBaseWord, 0, kRelease}), kInvalidParameter);
}

// The committed 64 KiB-page block spans 0x40020000..0x40040000, so a query at 0x40031234 reports
// the page 0x40030000 and 0x10000 bytes to the block's end; the gap runs from 0x40040000 to the
// reserved block at 0x40080000, 0x40000 bytes.
TEST_F(MemoryExports, QueryWritesTheBasicInformationBigEndian) {
  ASSERT_EQ(Allocate(0x40020000, 0x20000, kCommit | kReserve | kLargePages), kSuccess);
  ASSERT_EQ(Allocate(0x40080000, 0x10000, kReserve | kLargePages, kReadOnly), kSuccess);
  const uint32_t physical = AllocatePhysical(0x2000, kReadWrite | 0x400);  // write-combined
  ASSERT_GE(physical, 0xE0000000u);
  struct Case {
    const char* name;
    uint32_t address;
    std::vector<uint32_t> words;  // base, allocation base, allocation protection, size, state, protection, type
  } cases[] = {
      {"inside a committed block", 0x40031234,
       {0x40030000, 0x40020000, kReadWrite, 0x10000, kCommit, kReadWrite, kPrivate}},
      {"a reserved block", 0x40080000, {0x40080000, 0x40080000, kReadOnly, 0x10000, kReserve, 0, kPrivate}},
      {"the gap between them", 0x40045000, {0x40040000, 0, 0, 0x40000, kFree, 0, 0}},
      {"a physical block", physical + 0x1800, {physical + 0x1000, physical, 0x404, 0x1000, kCommit, 0x404, kPrivate}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pre-filling with 0xEE means every word the export leaves unwritten shows up as a mismatch.
    std::memset(base_ + kInfo, 0xEE, 28);
    EXPECT_EQ(Query(c.address), c.words);
    // The first byte of the info is the high byte of the base word when the words are big-endian.
    EXPECT_EQ(base_[kInfo], c.words[0] >> 24) << "big-endian";
  }
  // A null info address and an address in the hole below 0x80000000 are refused.
  EXPECT_EQ(Call(__imp__NtQueryVirtualMemory, {0x40020000, 0}), kInvalidParameter);
  EXPECT_EQ(Call(__imp__NtQueryVirtualMemory, {0x7F000000, kInfo}), kInvalidParameter);
}

// The page-size bits pick the window: none gives 0xE0000000 up, kLargePages
// 0xA0000000..0xC0000000, k16MbPages 0xC0000000..0xE0000000. Sizes round to the window's granule,
// so 0x1800 becomes 0x2000, 0x10000 or 0x1000000.
TEST_F(MemoryExports, PhysicalBlocksLandInTheirPageSizesWindow) {
  struct Case {
    const char* name;
    uint32_t size, protection, alignment;
    uint32_t window, window_end, granule;
  } cases[] = {
      {"4 KiB pages", 0x1800, kReadWrite, 0, 0xE0000000, 0xFFFFFFFF, 0x1000},
      {"64 KiB pages", 0x1800, kReadWrite | kLargePages, 0, 0xA0000000, 0xC0000000, 0x10000},
      {"16 MiB pages", 0x1800, kReadWrite | k16MbPages, 0, 0xC0000000, 0xE0000000, 0x1000000},
      {"4 KiB pages aligned to 1 MiB", 0x1000, kReadWrite, 0x100000, 0xE0000000, 0xFFFFFFFF, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t block = AllocatePhysical(c.size, c.protection, 0, 0xFFFFFFFF, c.alignment);
    ASSERT_GE(block, c.window);
    EXPECT_LT(block, c.window_end);
    const uint32_t physical = Call(__imp__MmGetPhysicalAddress, {block});
    EXPECT_EQ(physical % std::max(c.granule, c.alignment), 0u);
    // The 4 KiB window is shifted by one page: block 0xE0000000 maps to physical 0x1000, hence the
    // offset 0xDFFFF000.
    EXPECT_EQ(block - physical, c.window == 0xE0000000 ? 0xDFFFF000 : c.window);
    const uint32_t rounded = (c.size + c.granule - 1) / c.granule * c.granule;
    EXPECT_EQ(Call(__imp__MmQueryAllocationSize, {block}), rounded);
    EXPECT_EQ(Call(__imp__MmQueryAllocationSize, {block + 0x1000}), 0u) << "only at the block's start";
    EXPECT_EQ(Call(__imp__MmQueryAddressProtect, {block}), kReadWrite) << "without the page-size bits";
    Call(__imp__MmFreePhysicalMemory, {0, block});
    EXPECT_EQ(Call(__imp__MmQueryAllocationSize, {block}), 0u);
    EXPECT_EQ(Call(__imp__MmQueryAddressProtect, {block}), 0u);
  }
  // 0x40000000 is in a virtual heap, so no physical address is reported.
  EXPECT_EQ(Call(__imp__MmGetPhysicalAddress, {0x40000000}), 0u) << "virtual memory has no physical pages here";
}

// Every refusal answers 0; the low 0x10000 above the high 0xFFFF is the empty-range case.
TEST_F(MemoryExports, PhysicalAllocationRefusalsAnswerZero) {
  struct Case {
    const char* name;
    uint32_t size, protection, low, high;
    uint32_t expected;
  } cases[] = {
      {"no bytes", 0, kReadWrite, 0, 0xFFFFFFFF, 0},
      {"more than physical memory", 0x20001000, kReadWrite | kLargePages, 0, 0xFFFFFFFF, 0},
      {"above the highest address", 0x1000, kReadWrite, 0x10000, 0xFFFF, 0},
      // The first 4 KiB page has no address in the shifted window; the second one is its first page.
      {"4 KiB pages only in the first page", 0x1000, kReadWrite, 0, 0xFFF, 0},
      {"4 KiB pages in the first two pages", 0x1000, kReadWrite, 0, 0x1FFF, 0xE0000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AllocatePhysical(c.size, c.protection, c.low, c.high), c.expected);
  }
  // Freeing an address outside the physical windows, and a window address with no block, must
  // leave the allocation size at 0.
  Call(__imp__MmFreePhysicalMemory, {0, 0x40000000});  // not physical: nothing happens
  Call(__imp__MmFreePhysicalMemory, {0, 0xE0000000});
  EXPECT_EQ(Call(__imp__MmQueryAllocationSize, {0xE0000000}), 0u);
}

// Records what the runtime asks and places like a heap would: the exports' placement is the authority's.
class PlacingAuthority : public rex::memory::HeapAuthority {
 public:
  // Takes over the physical heaps and the heap whose range starts at 0.
  bool Handles(const rex::memory::HeapDescriptor& heap) override { return heap.physical || heap.range_start == 0; }
  bool AllocRange(const rex::memory::HeapDescriptor& heap, uint32_t low, uint32_t high, uint32_t size,
                  uint32_t alignment, bool top_down, uint32_t* out) override {
    // Records each request, then places every physical block at 0x00400000 and every other block
    // at 0x00700000.
    asked.push_back({heap.physical != 0, low, high, size, alignment, top_down});
    *out = heap.physical ? 0x00400000 : 0x00700000;
    return true;
  }
  bool AllocFixed(const rex::memory::HeapDescriptor&, uint32_t, uint32_t) override { return true; }
  void Release(const rex::memory::HeapDescriptor& heap, uint32_t start) override { released.push_back(start); }

  struct Asked {
    bool physical;
    uint32_t low, high, size, alignment;
    bool top_down;
    bool operator==(const Asked&) const = default;
  };
  std::vector<Asked> asked;
  std::vector<uint32_t> released;
};

// The authority is installed before the Memory is built and removed only after the inner scope has
// destroyed it, so every heap call in between reaches the authority.
TEST(MemoryExportsAuthority, PlacementsAndReleasesAreTheAuthoritys) {
  PlacingAuthority authority;
  rex::memory::SetHeapAuthority(&authority);
  {
    rex::memory::Memory memory;
    rex::system::KernelState kernel(&memory);
    uint8_t* base = memory.virtual_membase();
    PPCContext ctx{};
    ctx.r4.u64 = 0x3000;
    ctx.r5.u64 = kReadWrite | kLargePages;
    ctx.r7.u64 = 0x0FFFFFFF;
    __imp__MmAllocatePhysicalMemoryEx(ctx, base);
    // The authority's 0x00400000 in the 64 KiB-page window starting at 0xA0000000 gives
    // 0xA0400000; the request it saw asked for 0x3000 rounded to 0x10000, aligned to 0x10000,
    // top-down, below 0x0FFFFFFF.
    EXPECT_EQ(ctx.r3.u32, 0xA0400000u);
    // The context is reused: r3 and r4 now point to the base and size words written below, and r5
    // and r6 carry type and protection.
    ctx.r3.u64 = 0x100;
    ctx.r4.u64 = 0x104;
    ctx.r5.u64 = kCommit | kReserve;
    ctx.r6.u64 = kReadWrite;
    std::memset(base + 0x100, 0, 4);
    const uint32_t size = __builtin_bswap32(0x1000);
    std::memcpy(base + 0x104, &size, 4);
    __imp__NtAllocateVirtualMemory(ctx, base);
    EXPECT_EQ(ctx.r3.u32, kSuccess);
    ctx.r3.u64 = 0;
    ctx.r4.u64 = 0xA0400000;
    // The release reaches the authority as the 0x00400000 it placed, not the window address
    // 0xA0400000.
    __imp__MmFreePhysicalMemory(ctx, base);
    const std::vector<PlacingAuthority::Asked> expected = {
        {true, 0, 0x0FFFFFFF, 0x10000, 0x10000, true},
        {false, 0, 0x3FFFFFFF, 0x1000, 0x1000, false},
    };
    EXPECT_EQ(authority.asked, expected);
    EXPECT_EQ(authority.released, std::vector<uint32_t>{0x00400000});
  }
  rex::memory::SetHeapAuthority(nullptr);
}

}  // namespace
