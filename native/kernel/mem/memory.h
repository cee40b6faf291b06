// The five heaps of the console's address space over an arena, guest stacks with guard pages and the
// pages of guest threads' records (both kept for reuse), and the console's physical-memory windows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/mem/arena.h"
#include "kernel/mem/heap.h"

namespace zq6k::mem {

// Ranges of a heap that their owner gave back, kept reserved (pages and protections as they are) for
// the next request of the same size, up to a bound of bytes. Thread-safe.
class KeptRanges {
 public:
  explicit KeptRanges(uint64_t bound) : bound_(bound) {}
  // The start of a kept range of exactly size bytes, taken out of the keeping (the last kept first);
  // 0 when none.
  uint32_t Take(uint32_t size);
  // Keeps the range; false when that would pass the bound, and the caller releases it.
  bool Keep(uint32_t start, uint32_t size);

 private:
  struct Range {
    uint32_t start, size;
  };
  std::mutex mutex_;
  std::vector<Range> ranges_;
  uint64_t bytes_ = 0;
  const uint64_t bound_;
};

class Memory {
 public:
  // A guest stack: [start, start + size) including a guard page at each end; the body is [low, high).
  struct Stack {
    uint32_t start = 0;
    uint32_t size = 0;
    uint32_t low = 0;
    uint32_t high = 0;
  };

  // The live configuration: heaps over an arena owned elsewhere, whose pages the SDK runtime owns.
  static std::unique_ptr<Memory> Over(Arena* arena);
  // A memory with its own arena, for hosts without the SDK's heaps; empty with *error on failure.
  static std::unique_ptr<Memory> Create(std::string* error);
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  Arena* arena() const { return arena_; }
  uint8_t* base() const { return arena_->base(); }
  Heap& heap_4k() const { return *heaps_[0]; }
  Heap& heap_64k() const { return *heaps_[1]; }
  Heap& executable_heap_64k() const { return *heaps_[2]; }
  Heap& executable_heap_4k() const { return *heaps_[3]; }
  Heap& physical_heap() const { return *heaps_[4]; }

  // The heap of a guest address of the virtual or executable ranges; null for the 16 MiB at
  // 0x7F000000 and for the physical windows from 0xA0000000 on.
  Heap* HeapFor(uint32_t address) const;
  // Physical offset of an address in the 0xA0000000, 0xC0000000 or 0xE0000000 window.
  static uint32_t PhysicalOffset(uint32_t address);
  bool PhysicalAlloc(uint32_t size, uint32_t alignment, uint32_t page_size, uint32_t protection,
                     uint32_t* guest_address);
  bool PhysicalFree(uint32_t guest_address, uint32_t* size);
  // Size of the physical block that starts exactly at the address; 0 when none.
  uint32_t PhysicalAllocationSize(uint32_t guest_address) const;
  // A stack with inaccessible guard pages around a read-write body filled with 0xBE. A thread's life
  // costs no mapping change: a freed stack is kept, guards and all, for the next of its size (up to
  // kKeptStackBytes of them); only past that bound is it released.
  static constexpr uint64_t kKeptStackBytes = 16u << 20;
  bool AllocStack(uint32_t requested_size, Stack* out);
  void FreeStack(const Stack& stack);
  // Gives a stack back to the heap at once, inaccessible and discarded.
  void ReleaseStack(const Stack& stack);

  // Whole read-write pages of the 4 KiB heap (0x30000000-0x3FFFFFFF) for a small record the host keeps in
  // guest memory; 0 when none are left.
  uint32_t AllocRecordPages(uint32_t size);
  // The same for one of a thread's records (PCR, KTHREAD, TLS block). Freed records are kept for the next
  // of the same page count (up to kKeptRecordBytes of them), so a reused one holds what its last thread
  // left there: the caller zeroes what it takes, as it does a new one.
  static constexpr uint64_t kKeptRecordBytes = 1u << 20;
  uint32_t AllocThreadRecord(uint32_t size);
  void FreeThreadRecord(uint32_t address, uint32_t size);
  // Gives a record's pages back to the heap at once.
  void ReleaseThreadRecord(uint32_t address);

 private:
  Memory() = default;

  std::unique_ptr<Arena> owned_arena_;
  Arena* arena_ = nullptr;
  std::unique_ptr<Heap> heaps_[5];
  KeptRanges kept_stacks_{kKeptStackBytes};
  KeptRanges kept_records_{kKeptRecordBytes};
};

// The process-wide memory, or null while the native heaps are off.
Memory* GlobalMemory();
void SetGlobalMemory(Memory* memory);

}  // namespace zq6k::mem
