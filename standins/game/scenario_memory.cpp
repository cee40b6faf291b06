// Guest memory through the kernel's memory imports: virtual and physical blocks of every page size,
// placed, written, queried and freed, and the statuses of refused calls.
#include "demo_guest.h"
#include "kernel/nt_status.h"

namespace {

namespace status = zq6k::status;

// The console's memory values the demo uses.
constexpr uint32_t kMemCommit = 0x1000;
constexpr uint32_t kMemReserve = 0x2000;
constexpr uint32_t kMemRelease = 0x8000;
constexpr uint32_t kMemFree = 0x10000;
constexpr uint32_t kMemLargePages = 0x20000000;
constexpr uint32_t kPageReadWrite = 0x04;

// One kind of guest memory the demo allocates: virtual with small or large pages, or physical in one of
// the windows.
struct MemoryKind {
  const char* name;
  bool physical;
  uint32_t type;  // virtual: allocation type; physical: protection with the page-size bits
  uint32_t page;
  uint32_t low, high;      // where its blocks must lie, high exclusive (never in the first 64 KiB)
  uint32_t physical_base;  // physical: the guest address of physical address 0 in its window
};
constexpr MemoryKind kMemoryKinds[] = {
    {"placement of virtual 4 KiB pages", false, kMemCommit | kMemReserve, 0x1000, 0x10000, 0x40000000, 0},
    {"placement of virtual 64 KiB pages", false, kMemCommit | kMemReserve | kMemLargePages, 0x10000, 0x40000000,
     0x7F000000, 0},
    {"placement of physical 64 KiB pages", true, kMemLargePages | kPageReadWrite, 0x10000, 0xA0000000, 0xC0000000,
     0xA0000000},
    {"placement of physical 4 KiB pages", true, kPageReadWrite, 0x1000, 0xE0000000, 0xFFFFFFFF, 0xDFFFF000},
};
constexpr uint32_t kBlockSize = 0x3000;

class MemoryCalls {
 public:
  explicit MemoryCalls(demo::Guest& guest) : guest_(guest) {}

  // Allocates a block, writes and reads it back, queries it, frees it and sees it gone.
  void Run(const MemoryKind& kind) {
    const uint32_t rounded = (kBlockSize + kind.page - 1) / kind.page * kind.page;
    const uint32_t block = Allocate(kind);
    guest_.Check(block >= kind.low && block < kind.high && block % kind.page == 0, kind.name);
    if (!block) return;
    guest_.Check(kind.physical || guest_.Load32(SizeWord()) == rounded, "virtual block size");
    for (uint32_t i = 0; i < rounded; i += 4) guest_.Store32(block + i, block + i);
    bool kept = true;
    for (uint32_t i = 0; i < rounded; i += 4) kept = kept && guest_.Load32(block + i) == block + i;
    guest_.Check(kept, "allocated memory keeps what was written");
    guest_.Check(guest_.Call(zq6lists::kImp_MmQueryAddressProtect, {block + rounded - 1}) == kPageReadWrite,
                 "address protection");
    guest_.Check(QueryState(block + 0x10) == kMemCommit && guest_.Load32(Info() + 4) == block, "query of a block");
    if (kind.physical) {
      guest_.Check(guest_.Call(zq6lists::kImp_MmQueryAllocationSize, {block}) == rounded, "physical allocation size");
      guest_.Check(guest_.Call(zq6lists::kImp_MmGetPhysicalAddress, {block}) == block - kind.physical_base,
                   "physical address");
      guest_.Call(zq6lists::kImp_MmFreePhysicalMemory, {0, block});
      guest_.Check(guest_.Call(zq6lists::kImp_MmQueryAllocationSize, {block}) == 0, "physical block freed");
    } else {
      guest_.Check(FreeVirtual(block) == 0 && guest_.Load32(SizeWord()) == rounded, "virtual block freed");
      guest_.Check(QueryState(block) == kMemFree, "freed block queries free");
    }
  }

  // The statuses the game sees for calls the kernel refuses.
  void Statuses() {
    guest_.Check(AllocateVirtual(0, 0, kMemCommit | kMemReserve) == status::kInvalidParameter, "allocation of no bytes");
    guest_.Check(guest_.Call(zq6lists::kImp_NtAllocateVirtualMemory, {0, SizeWord(), kMemCommit, kPageReadWrite}) ==
                     status::kInvalidParameter,
                 "allocation without a base word");
    guest_.Check(AllocateVirtual(0, kBlockSize, kMemCommit | kMemReserve) == 0, "allocation to free twice");
    const uint32_t block = guest_.Load32(BaseWord());
    guest_.Check(FreeVirtual(block) == 0 && FreeVirtual(block) == status::kMemoryNotAllocated, "second free refused");
    guest_.Check(guest_.Call(zq6lists::kImp_MmAllocatePhysicalMemoryEx, {0, 0, kPageReadWrite, 0, 0xFFFFFFFF, 0}) == 0,
                 "physical allocation of no bytes");
  }

 private:
  // The in/out words of the virtual-memory calls.
  uint32_t BaseWord() const { return guest_.scratch() + 0x600; }
  uint32_t SizeWord() const { return guest_.scratch() + 0x604; }
  uint32_t Info() const { return guest_.scratch() + 0x610; }  // 28 bytes of basic information

  uint32_t AllocateVirtual(uint32_t address, uint32_t size, uint32_t type) {
    guest_.Store32(BaseWord(), address);
    guest_.Store32(SizeWord(), size);
    return guest_.Call(zq6lists::kImp_NtAllocateVirtualMemory, {BaseWord(), SizeWord(), type, kPageReadWrite});
  }

  uint32_t FreeVirtual(uint32_t address) {
    guest_.Store32(BaseWord(), address);
    guest_.Store32(SizeWord(), 0);
    return guest_.Call(zq6lists::kImp_NtFreeVirtualMemory, {BaseWord(), SizeWord(), kMemRelease});
  }

  // The state word of the basic information of an address, 0 when the query fails.
  uint32_t QueryState(uint32_t address) {
    if (guest_.Call(zq6lists::kImp_NtQueryVirtualMemory, {address, Info()}) != 0) return 0;
    return guest_.Load32(Info() + 16);
  }

  // A block of the kind, placed where the kind's pages live; 0 when refused.
  uint32_t Allocate(const MemoryKind& kind) {
    if (kind.physical) {
      return guest_.Call(zq6lists::kImp_MmAllocatePhysicalMemoryEx, {0, kBlockSize, kind.type, 0, 0xFFFFFFFF, 0});
    }
    return AllocateVirtual(0, kBlockSize, kind.type) == 0 ? guest_.Load32(BaseWord()) : 0;
  }

  demo::Guest& guest_;
};

}  // namespace

DEMO_SCENARIO(300, "guest memory") {
  MemoryCalls calls(guest);
  for (const MemoryKind& kind : kMemoryKinds) calls.Run(kind);
  calls.Statuses();
}
