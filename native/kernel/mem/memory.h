// The five heaps of the console's address space over an arena, guest stacks with guard pages, and
// the console's physical-memory windows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kernel/mem/arena.h"
#include "kernel/mem/heap.h"

namespace zq6k::mem {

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
  bool AllocStack(uint32_t requested_size, Stack* out);
  void FreeStack(const Stack& stack);

 private:
  Memory() = default;

  std::unique_ptr<Arena> owned_arena_;
  Arena* arena_ = nullptr;
  std::unique_ptr<Heap> heaps_[5];
};

// The process-wide memory, or null while the native heaps are off.
Memory* GlobalMemory();
void SetGlobalMemory(Memory* memory);

}  // namespace zq6k::mem
