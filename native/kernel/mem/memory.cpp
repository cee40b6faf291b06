#include "kernel/mem/memory.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstring>

namespace zq6k::mem {
namespace {

constexpr uint32_t kStackWindowLow = 0x70000000;
constexpr uint32_t kStackWindowHigh = 0x7EFFFFFF;
constexpr uint32_t kSmallestStackBody = 0x4000;
constexpr uint8_t kStackFill = 0xBE;
constexpr uint32_t kRecordWindowLow = 0x30000000;
constexpr uint32_t kRecordWindowHigh = 0x3FFFFFFF;
constexpr uint32_t kRecordPage = 4096;
constexpr uint32_t kReadWrite = 3;

std::atomic<Memory*> g_memory{nullptr};

struct Granule {
  uint32_t size;
  uint32_t window_base;  // guest address of physical offset 0 in the granule's window
};

uint32_t Start(const GuestWindow& w) { return static_cast<uint32_t>(w.start); }
uint32_t Size(const GuestWindow& w) { return static_cast<uint32_t>(w.end - w.start); }
// How far a window's file bytes lie from its guest addresses (the 4 KiB executable window shows the 64 KiB
// one's pages).
int64_t FileShift(const GuestWindow& w) { return static_cast<int64_t>(w.file_offset) - static_cast<int64_t>(w.start); }

Granule GranuleFor(uint32_t page_size) {
  if (page_size >= 0x1000000) return {0x1000000, PhysicalZeroIn(kPhysical16MWindow)};
  if (page_size >= 0x10000) return {0x10000, PhysicalZeroIn(kPhysical64KWindow)};
  return {0x1000, PhysicalZeroIn(kPhysical4KWindow)};  // that window is shifted by one page
}

// The whole pages a record of size bytes takes; 0 for none or more than the address space.
uint32_t RecordPages(uint32_t size) {
  const uint64_t pages = (uint64_t{size} + kRecordPage - 1) / kRecordPage * kRecordPage;
  return pages > UINT32_MAX ? 0 : static_cast<uint32_t>(pages);
}

}  // namespace

uint32_t KeptRanges::Take(uint32_t size) {
  std::lock_guard lock(mutex_);
  for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it) {
    if (it->size != size) continue;
    const uint32_t start = it->start;
    ranges_.erase(std::next(it).base());
    bytes_ -= size;
    return start;
  }
  return 0;
}

bool KeptRanges::Keep(uint32_t start, uint32_t size) {
  std::lock_guard lock(mutex_);
  if (bytes_ + size > bound_) return false;
  ranges_.push_back(Range{start, size});
  bytes_ += size;
  return true;
}

std::unique_ptr<Memory> Memory::Over(Arena* arena) {
  std::unique_ptr<Memory> memory(new Memory());
  memory->arena_ = arena;
  uint8_t* base = arena->base();
  auto& h = memory->heaps_;
  h[0] = std::make_unique<Heap>(base, 0x00000000, 0x40000000, 0x1000, false, false, -1, 0, true);
  h[1] = std::make_unique<Heap>(base, 0x40000000, 0x3F000000, 0x10000, false, false, -1, 0, true);
  h[2] = std::make_unique<Heap>(base, Start(kExecutable64KWindow), Size(kExecutable64KWindow), 0x10000, false, false,
                                -1, 0, true);
  h[3] = std::make_unique<Heap>(base, Start(kExecutable4KWindow), Size(kExecutable4KWindow), 0x1000, false, false,
                                -1, 0, true);
  h[4] = std::make_unique<Heap>(arena->physical_view(), 0, kPhysicalMemorySize, 0x1000, true, true, -1, 0, true);
  return memory;
}

std::unique_ptr<Memory> Memory::Create(std::string* error) {
  std::unique_ptr<Arena> arena = Arena::Create(error);
  if (!arena) return nullptr;
  std::unique_ptr<Memory> memory(new Memory());
  memory->arena_ = arena.get();
  uint8_t* base = arena->base();
  const int64_t fd = arena->fd();
  auto& h = memory->heaps_;
  h[0] = std::make_unique<Heap>(base, 0x00000000, 0x40000000, 0x1000, false, false, fd, 0, false);
  h[1] = std::make_unique<Heap>(base, 0x40000000, 0x3F000000, 0x10000, false, false, fd, 0, false);
  h[2] = std::make_unique<Heap>(base, Start(kExecutable64KWindow), Size(kExecutable64KWindow), 0x10000, false, false,
                                fd, FileShift(kExecutable64KWindow), false);
  // The executable 4 KiB range shows the file pages of the executable 64 KiB range.
  h[3] = std::make_unique<Heap>(base, Start(kExecutable4KWindow), Size(kExecutable4KWindow), 0x1000, false, false,
                                fd, FileShift(kExecutable4KWindow), false);
  h[4] = std::make_unique<Heap>(arena->physical_view(), 0, 0x1FD01000, 0x1000, true, true, fd,
                                static_cast<int64_t>(kPhysicalViewOffset), false);
  mprotect(base + 0x00000000, 0x40000000, PROT_NONE);
  mprotect(base + 0x40000000, 0x3F000000, PROT_NONE);
  mprotect(base + kExecutable64KWindow.start, kExecutable4KWindow.end - kExecutable64KWindow.start, PROT_NONE);
  // Guest null pointers never point into a block.
  h[0]->AllocFixed(0, 0x10000, 0, false);
  memory->owned_arena_ = std::move(arena);
  return memory;
}

// Heaps go first (physical down to 4 KiB), then the owned arena: the member order gives exactly that.
Memory::~Memory() = default;

Heap* Memory::HeapFor(uint32_t address) const {
  if (address < 0x40000000) return heaps_[0].get();
  if (address < 0x7F000000) return heaps_[1].get();
  if (address < kExecutable64KWindow.start) return nullptr;
  if (address < kExecutable64KWindow.end) return heaps_[2].get();
  if (address < kExecutable4KWindow.end) return heaps_[3].get();
  return nullptr;
}

uint32_t Memory::PhysicalOffset(uint32_t address) { return PhysicalAddress(address); }

bool Memory::PhysicalAlloc(uint32_t size, uint32_t alignment, uint32_t page_size, uint32_t protection,
                           uint32_t* guest_address) {
  const Granule granule = GranuleFor(page_size);
  const uint64_t rounded = (uint64_t{size} + granule.size - 1) / granule.size * granule.size;
  if (rounded > UINT32_MAX) return false;
  Heap& physical = physical_heap();
  uint32_t offset = 0;
  // An alignment the heap cannot use (not a power of two) falls back to the granule, never to the heap's
  // 4 KiB page: a large-page block always starts on its page size.
  const uint32_t wanted = std::max(granule.size, alignment);
  const uint32_t effective = std::has_single_bit(wanted) ? wanted : granule.size;
  if (!physical.Alloc(static_cast<uint32_t>(rounded), effective, protection, true, &offset)) {
    return false;
  }
  if (granule.size == 0x1000 && offset < 0x1000) {
    // Physical page 0 is not reachable through the shifted 4 KiB-page window.
    physical.Release(offset, nullptr);
    return false;
  }
  *guest_address = offset + granule.window_base;
  return true;
}

bool Memory::PhysicalFree(uint32_t guest_address, uint32_t* size) {
  if (guest_address < kPhysical64KWindow.start) return false;
  const uint32_t offset = PhysicalOffset(guest_address);
  uint32_t freed = 0;
  // The hole is punched while the block is still held: punched after the release, it could wipe what
  // a thread that was just handed the same pages has written there.
  const int fd = static_cast<int>(arena_->fd());
  const bool released = physical_heap().Release(offset, &freed, [fd](uint32_t start, uint32_t length) {
    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(kPhysicalViewOffset + start),
              length);
  });
  if (!released) return false;
  if (size) *size = freed;
  return true;
}

uint32_t Memory::PhysicalAllocationSize(uint32_t guest_address) const {
  if (guest_address < kPhysical64KWindow.start) return 0;
  Block block;
  const uint32_t offset = PhysicalOffset(guest_address);
  if (!physical_heap().Query(offset, &block) || block.start != offset) return 0;
  return block.size;
}

bool Memory::AllocStack(uint32_t requested_size, Stack* out) {
  Heap& heap = heap_64k();
  const uint64_t page = heap.page_size();
  const uint64_t body = (std::max(uint64_t{requested_size}, uint64_t{kSmallestStackBody}) + page - 1) / page * page;
  const uint64_t total = body + 2 * page;
  if (total > UINT32_MAX) return false;
  // A kept stack still has its guard pages and its read-write body.
  uint32_t start = kept_stacks_.Take(static_cast<uint32_t>(total));
  if (!start) {
    if (!heap.AllocRange(kStackWindowLow, kStackWindowHigh, static_cast<uint32_t>(total), static_cast<uint32_t>(page),
                         false, &start)) {
      return false;
    }
    uint8_t* host = heap.host() + start;
    mprotect(host, page, PROT_NONE);
    mprotect(host + page + body, page, PROT_NONE);
    if (mprotect(host + page, body, PROT_READ | PROT_WRITE) != 0) {
      heap.Release(start, nullptr);
      return false;
    }
  }
  std::memset(heap.host() + start + page, kStackFill, body);
  const uint32_t low = start + static_cast<uint32_t>(page);
  *out = Stack{start, static_cast<uint32_t>(total), low, low + static_cast<uint32_t>(body)};
  return true;
}

void Memory::FreeStack(const Stack& stack) {
  if (!kept_stacks_.Keep(stack.start, stack.size)) ReleaseStack(stack);
}

void Memory::ReleaseStack(const Stack& stack) {
  uint8_t* host = heap_64k().host() + stack.start;
  mprotect(host, stack.size, PROT_NONE);
  madvise(host, stack.size, MADV_DONTNEED);
  heap_64k().Release(stack.start, nullptr);
}

uint32_t Memory::AllocRecordPages(uint32_t size) {
  const uint32_t pages = RecordPages(size);
  if (pages == 0) return 0;
  Heap& heap = heap_4k();
  uint32_t address = 0;
  if (!heap.AllocRange(kRecordWindowLow, kRecordWindowHigh, pages, kRecordPage, false, &address)) return 0;
  if (!heap.Commit(address, pages, kReadWrite)) {
    heap.Release(address, nullptr);
    return 0;
  }
  return address;
}

uint32_t Memory::AllocThreadRecord(uint32_t size) {
  const uint32_t pages = RecordPages(size);
  if (pages == 0) return 0;
  if (const uint32_t kept = kept_records_.Take(pages)) return kept;
  return AllocRecordPages(pages);
}

void Memory::FreeThreadRecord(uint32_t address, uint32_t size) {
  if (!kept_records_.Keep(address, RecordPages(size))) ReleaseThreadRecord(address);
}

void Memory::ReleaseThreadRecord(uint32_t address) { heap_4k().Release(address, nullptr); }

Memory* GlobalMemory() { return g_memory.load(std::memory_order_acquire); }

void SetGlobalMemory(Memory* memory) { g_memory.store(memory, std::memory_order_release); }

}  // namespace zq6k::mem
