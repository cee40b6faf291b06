// The console's guest-memory exports over the runtime's guest memory (whose heaps ask the heap authority
// for placement when one is installed). Arguments come from r3 up, guest out-parameters are big-endian
// words, and the NTSTATUS (or the export's own result) goes to r3.
#include <rex/memory.h>
#include <rex/system/kernel_state.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "guest_be.h"
#include "kernel_exports.h"
#include "zq6_lists.h"

namespace rex::kernel {
namespace {

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusNoMemory = 0xC0000017;
constexpr uint32_t kStatusConflictingAddresses = 0xC0000018;
constexpr uint32_t kStatusFreeVmNotAtBase = 0xC000009F;
constexpr uint32_t kStatusMemoryNotAllocated = 0xC00000A0;

constexpr uint32_t kMemCommit = 0x1000;
constexpr uint32_t kMemReserve = 0x2000;
constexpr uint32_t kMemDecommit = 0x4000;
constexpr uint32_t kMemRelease = 0x8000;
constexpr uint32_t kMemFree = 0x10000;
constexpr uint32_t kMemPrivate = 0x20000;
constexpr uint32_t kMemTopDown = 0x100000;
constexpr uint32_t kMemNoZero = 0x800000;
constexpr uint32_t kMemLargePages = 0x20000000;  // 64 KiB pages
constexpr uint32_t kMem16MbPages = 0x80000000;
constexpr uint32_t kPageReadWrite = 0x04;

// Physical memory is seen through three windows: 64 KiB pages at 0xA0000000, 16 MiB pages at 0xC0000000
// and 4 KiB pages at 0xE0000000, the last shifted by one page.
constexpr uint32_t kPhysicalWindows = 0xA0000000;
// Below it lies the runtime's reservation that keeps guest null pointers out of every block.
constexpr uint32_t kFirstGameAddress = 0x10000;
constexpr uint32_t kPage4K = 0x1000;
constexpr uint32_t kPage64K = 0x10000;
constexpr uint32_t kPage16M = 0x1000000;

using guest::Load32;
using guest::Store32;

uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

memory::Memory* GuestMemory() {
  system::KernelState* state = system::kernel_state();
  return state ? state->memory() : nullptr;
}

uint32_t PhysicalOffset(uint32_t address) {
  if (address >= 0xE0000000) return address + 0x20001000;
  return address < 0xC0000000 ? address + 0x60000000 : address + 0x40000000;
}

uint32_t WindowBase(uint32_t page) {
  if (page == kPage16M) return 0xC0000000;
  return page == kPage64K ? 0xA0000000 : 0xE0000000 - kPage4K;
}

// A guest address as its heap sees it: physical-window addresses are physical offsets.
struct Located {
  memory::Heap* heap;
  uint32_t address;
};

Located Locate(memory::Memory& memory, uint32_t address) {
  if (address >= kPhysicalWindows) return {&memory.physical_heap(), PhysicalOffset(address)};
  return {memory.LookupHeap(address), address};
}

// The heaps the game allocates virtually from: everything below the physical windows, except the
// runtime's own reservation of the first 64 KiB.
memory::Heap* VirtualHeap(memory::Memory& memory, uint32_t address) {
  return address >= kFirstGameAddress && address < kPhysicalWindows ? memory.LookupHeap(address) : nullptr;
}

// r3 address of the base word (0: anywhere), r4 address of the size word, r5 type, r6 protection.
// Both words get the page-aligned block actually reserved or committed.
uint32_t AllocateVirtual(uint8_t* base, uint32_t base_word, uint32_t size_word, uint32_t type, uint32_t protection) {
  memory::Memory* memory = GuestMemory();
  if (!memory || !base_word || !size_word || !(type & (kMemCommit | kMemReserve)) || !protection) {
    return kStatusInvalidParameter;
  }
  const uint32_t wanted = Load32(base, base_word);
  const uint32_t size = Load32(base, size_word);
  memory::Heap* heap = wanted                     ? VirtualHeap(*memory, wanted)
                       : type & kMemLargePages ? &memory->virtual_heap_64k()
                                               : &memory->virtual_heap_4k();
  if (size == 0 || !heap) return kStatusInvalidParameter;
  const bool commit = type & kMemCommit;
  uint32_t start = 0;
  uint64_t length = 0;
  if (wanted) {
    start = wanted / heap->page_size() * heap->page_size();
    length = AlignUp(uint64_t{wanted} + size - start, heap->page_size());
    memory::Heap::Region region;
    heap->Query(start, &region);
    if (region.allocated) {
      // Only a commit may land in a block that is already reserved, and only inside it.
      if ((type & kMemReserve) || start + length > uint64_t{region.base} + region.size) {
        return kStatusConflictingAddresses;
      }
    } else if (length > UINT32_MAX || !heap->AllocFixed(start, static_cast<uint32_t>(length))) {
      return kStatusConflictingAddresses;
    }
  } else {
    if (!heap->Alloc(size, heap->page_size(), type & kMemTopDown, &start)) return kStatusNoMemory;
    length = heap->QuerySize(start);
  }
  std::vector<memory::Heap::Span> fresh;
  if (commit) {
    heap->Commit(start, static_cast<uint32_t>(length), protection, &fresh);
  } else {
    heap->SetState(start, protection, false);
  }
  // Newly committed pages of the console read as zeros, whatever an earlier block left there; pages
  // committed before keep their bytes.
  if (!(type & kMemNoZero)) {
    for (const memory::Heap::Span& span : fresh) std::memset(base + span.start, 0, span.size);
  }
  Store32(base, base_word, start);
  Store32(base, size_word, static_cast<uint32_t>(length));
  return kStatusSuccess;
}

// r3 address of the base word, r4 address of the size word, r5 type (release or decommit).
uint32_t FreeVirtual(uint8_t* base, uint32_t base_word, uint32_t size_word, uint32_t type) {
  memory::Memory* memory = GuestMemory();
  if (!memory || !base_word || !size_word || (type != kMemRelease && type != kMemDecommit)) {
    return kStatusInvalidParameter;
  }
  const uint32_t address = Load32(base, base_word);
  memory::Heap* heap = VirtualHeap(*memory, address);
  memory::Heap::Region region;
  if (!heap || !heap->Query(address, &region)) return kStatusInvalidParameter;
  if (!region.allocated) return kStatusMemoryNotAllocated;
  uint32_t start = region.base;
  uint32_t length = region.size;
  if (type == kMemRelease) {
    if (address != region.allocation_base) return kStatusFreeVmNotAtBase;
    heap->Release(address, &length);
  } else {
    // A size of 0 decommits up to the block's end; the block counts as decommitted only when all of it is.
    const uint32_t size = Load32(base, size_word);
    const uint64_t span = size ? AlignUp(uint64_t{address} + size - start, heap->page_size()) : region.size;
    if (span > region.size) return kStatusInvalidParameter;
    length = static_cast<uint32_t>(span);
    heap->Decommit(start, length);
  }
  Store32(base, base_word, start);
  Store32(base, size_word, length);
  return kStatusSuccess;
}

// r3 guest address, r4 address of the 28-byte basic information: base, allocation base, allocation
// protection, region size, state, protection, type.
uint32_t QueryVirtual(uint8_t* base, uint32_t address, uint32_t info) {
  memory::Memory* memory = GuestMemory();
  if (!memory || !info) return kStatusInvalidParameter;
  const Located at = Locate(*memory, address);
  memory::Heap::Region region;
  if (!at.heap || !at.heap->Query(at.address, &region)) return kStatusInvalidParameter;
  const uint32_t to_guest = address - at.address;
  const uint32_t state = !region.allocated ? kMemFree : region.committed ? kMemCommit : kMemReserve;
  const uint32_t words[7] = {region.base + to_guest,
                             region.allocated ? region.allocation_base + to_guest : 0,
                             region.protection,
                             region.size,
                             state,
                             region.committed ? region.protection : 0,
                             region.allocated ? kMemPrivate : 0};
  for (uint32_t i = 0; i < 7; ++i) Store32(base, info + 4 * i, words[i]);
  return kStatusSuccess;
}

// r4 size, r5 protection with the page-size bits, r6 lowest and r7 highest physical address, r8 alignment.
// The guest address of the block in its page size's window, or 0.
uint32_t AllocatePhysical(uint32_t size, uint32_t protection, uint32_t low, uint32_t high, uint32_t alignment) {
  memory::Memory* memory = GuestMemory();
  if (!memory || size == 0) return 0;
  const uint32_t page = protection & kMem16MbPages ? kPage16M : protection & kMemLargePages ? kPage64K : kPage4K;
  memory::Heap& heap = memory->physical_heap();
  const uint64_t rounded = AlignUp(size, page);
  if (rounded > heap.range_size()) return 0;
  // The first 4 KiB page cannot be reached through the shifted 4 KiB window.
  if (page == kPage4K) low = std::max(low, kPage4K);
  const uint32_t align = alignment > page && (alignment & (alignment - 1)) == 0 ? alignment : page;
  uint32_t offset = 0;
  if (!heap.AllocRange(low, high, static_cast<uint32_t>(rounded), align, true, &offset)) return 0;
  heap.SetState(offset, protection & ~(kMemLargePages | kMem16MbPages), true);
  return offset + WindowBase(page);
}

// r3 flags (unused), r4 size, r5 address of the word that gets the block: a committed read-write block of
// the 4 KiB heap.
uint32_t XamAllocate(uint8_t* base, uint32_t size, uint32_t out_word) {
  memory::Memory* memory = GuestMemory();
  if (!memory || size == 0 || !out_word) return kStatusInvalidParameter;
  memory::Heap& heap = memory->virtual_heap_4k();
  uint32_t start = 0;
  if (!heap.Alloc(size, heap.page_size(), false, &start)) return kStatusNoMemory;
  heap.SetState(start, kPageReadWrite, true);
  std::memset(base + start, 0, heap.QuerySize(start));
  Store32(base, out_word, start);
  return kStatusSuccess;
}

// r3 a block XamAlloc gave.
uint32_t XamRelease(uint32_t address) {
  memory::Memory* memory = GuestMemory();
  if (!memory || address < kFirstGameAddress || !memory->virtual_heap_4k().Release(address)) {
    return kStatusInvalidParameter;
  }
  return kStatusSuccess;
}

void NtAllocateVirtualMemory(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = AllocateVirtual(base, ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32);
}

void NtFreeVirtualMemory(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = FreeVirtual(base, ctx.r3.u32, ctx.r4.u32, ctx.r5.u32);
}

void NtQueryVirtualMemory(PPCContext& ctx, uint8_t* base) { ctx.r3.u64 = QueryVirtual(base, ctx.r3.u32, ctx.r4.u32); }

void XamAlloc(PPCContext& ctx, uint8_t* base) { ctx.r3.u64 = XamAllocate(base, ctx.r4.u32, ctx.r5.u32); }

void XamFree(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = XamRelease(ctx.r3.u32); }

void MmAllocatePhysicalMemoryEx(PPCContext& ctx, uint8_t*) {
  ctx.r3.u64 = AllocatePhysical(ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, ctx.r7.u32, ctx.r8.u32);
}

// r3 type (unused), r4 guest address of the block.
void MmFreePhysicalMemory(PPCContext& ctx, uint8_t*) {
  memory::Memory* memory = GuestMemory();
  if (memory && ctx.r4.u32 >= kPhysicalWindows) memory->physical_heap().Release(PhysicalOffset(ctx.r4.u32));
  ctx.r3.u64 = 0;
}

// r3 guest address of a physical block's start: its size, else 0.
void MmQueryAllocationSize(PPCContext& ctx, uint8_t*) {
  memory::Memory* memory = GuestMemory();
  const uint32_t address = ctx.r3.u32;
  ctx.r3.u64 = memory && address >= kPhysicalWindows ? memory->physical_heap().QuerySize(PhysicalOffset(address)) : 0;
}

// r3 guest address: the protection of its committed page, else 0.
void MmQueryAddressProtect(PPCContext& ctx, uint8_t*) {
  memory::Memory* memory = GuestMemory();
  memory::Heap::Region region;
  const Located at = memory ? Locate(*memory, ctx.r3.u32) : Located{nullptr, 0};
  ctx.r3.u64 = at.heap && at.heap->Query(at.address, &region) && region.committed ? region.protection : 0;
}

// r3 guest address: its physical address. Only the physical windows are backed by physical memory here;
// any other address answers 0.
void MmGetPhysicalAddress(PPCContext& ctx, uint8_t*) {
  ctx.r3.u64 = ctx.r3.u32 >= kPhysicalWindows ? PhysicalOffset(ctx.r3.u32) : 0;
}

}  // namespace

std::span<const ExportAnswer> MemoryExportAnswers() {
  static constexpr ExportAnswer kAnswers[] = {
      {zq6lists::kImp_MmAllocatePhysicalMemoryEx, &MmAllocatePhysicalMemoryEx},
      {zq6lists::kImp_MmFreePhysicalMemory, &MmFreePhysicalMemory},
      {zq6lists::kImp_MmGetPhysicalAddress, &MmGetPhysicalAddress},
      {zq6lists::kImp_MmQueryAddressProtect, &MmQueryAddressProtect},
      {zq6lists::kImp_MmQueryAllocationSize, &MmQueryAllocationSize},
      {zq6lists::kImp_NtAllocateVirtualMemory, &NtAllocateVirtualMemory},
      {zq6lists::kImp_NtFreeVirtualMemory, &NtFreeVirtualMemory},
      {zq6lists::kImp_NtQueryVirtualMemory, &NtQueryVirtualMemory},
      {zq6lists::kImp_XamAlloc, &XamAlloc},
      {zq6lists::kImp_XamFree, &XamFree},
  };
  return kAnswers;
}

}  // namespace rex::kernel
