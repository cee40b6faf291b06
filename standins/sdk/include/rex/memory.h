// Guest memory of the SDK runtime and its two extension points: an external arena that the runtime's
// guest memory is laid over, and a heap authority that decides where every heap allocation goes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace rex::memory {

// A reservation made by the host: base = host address of guest address 0; fd = its memory file or -1.
struct ExternalArena {
  uint8_t* base = nullptr;
  int64_t fd = -1;
};

// Names one of the runtime's five address-space heaps to the authority.
struct HeapDescriptor {
  uint32_t range_start = 0;
  uint32_t page_size = 0;
  uint8_t physical = 0;  // 1 for the physical heap, whose addresses are physical offsets
};

// Decides placement for the heaps it handles; the runtime keeps page protections and contents.
class HeapAuthority {
 public:
  virtual ~HeapAuthority() = default;
  virtual bool Handles(const HeapDescriptor& heap) = 0;
  // A block of size bytes anywhere in [low, high] (high inclusive); the start goes to *out.
  virtual bool AllocRange(const HeapDescriptor& heap, uint32_t low, uint32_t high, uint32_t size,
                          uint32_t alignment, bool top_down, uint32_t* out) = 0;
  virtual bool AllocFixed(const HeapDescriptor& heap, uint32_t start, uint32_t size) = 0;
  virtual void Release(const HeapDescriptor& heap, uint32_t start) = 0;
};

// Takes effect for Memory objects constructed afterwards; a null base clears it.
void SetExternalArena(const ExternalArena& arena);
// Consulted by every heap allocation from now on; null removes it. The authority is not owned.
void SetHeapAuthority(HeapAuthority* authority);

// One of the runtime's heaps. Keeps the registry of its own blocks (start -> size, protection, commit
// state of each page); placement is the authority's when one handles this heap, else first fit in the heap's range.
class Heap {
 public:
  // What Query tells of an address, as the console's memory queries report it: from the address's page
  // to the end of the block (or of the free gap) that holds it.
  struct Region {
    uint32_t allocation_base = 0;  // the block's start; 0 in a free gap
    uint32_t base = 0;             // the address rounded down to the page size
    uint32_t size = 0;             // from base to the end of the block or gap
    uint32_t protection = 0;       // as last set on the block; 0 in a free gap
    bool allocated = false;
    bool committed = false;  // while any page of the block is committed
  };

  // A run of pages: its first address (for the physical heap, a physical offset) and its size in bytes.
  struct Span {
    uint32_t start = 0;
    uint32_t size = 0;
    bool operator==(const Span&) const = default;
  };

  Heap(const HeapDescriptor& descriptor, uint32_t range_size);
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  const HeapDescriptor& descriptor() const { return descriptor_; }
  uint32_t range_start() const { return descriptor_.range_start; }
  uint32_t range_size() const { return range_size_; }
  uint32_t page_size() const { return descriptor_.page_size; }
  // Added to virtual_membase() + guest address to reach the host bytes of this heap's addresses.
  uint32_t host_address_offset() const { return 0; }

  bool Alloc(uint32_t size, uint32_t alignment, bool top_down, uint32_t* out);
  bool AllocRange(uint32_t low, uint32_t high, uint32_t size, uint32_t alignment, bool top_down,
                  uint32_t* out);
  bool AllocFixed(uint32_t start, uint32_t size);
  // Size of the block that starts exactly at start, 0 when none.
  uint32_t QuerySize(uint32_t start) const;
  // Frees the block that starts at start; its size goes to *size (may be null). False when none.
  bool Release(uint32_t start, uint32_t* size = nullptr);
  // Describes an address of this heap (for the physical heap, a physical offset); false outside it.
  bool Query(uint32_t address, Region* out) const;
  // Records the protection of the block that holds address and commits (or decommits) every page of it;
  // false when no block holds address.
  bool SetState(uint32_t address, uint32_t protection, bool committed);
  // Commits the pages of [address, address + length) of the block that holds them, which takes the
  // protection. The runs of pages that were not committed before go to *fresh (may be null): their old
  // bytes are still there for the caller to clear. False when no single block holds the range.
  bool Commit(uint32_t address, uint32_t length, uint32_t protection, std::vector<Span>* fresh = nullptr);
  // Decommits the pages of [address, address + length); false when no single block holds the range.
  bool Decommit(uint32_t address, uint32_t length);

 private:
  struct Block {
    Block(uint32_t size, uint32_t page_size) : size(size), pages(size / page_size) {}
    uint32_t size;
    uint32_t protection = 0;
    std::vector<bool> pages;  // committed or not, one entry per page
    uint32_t committed_pages = 0;
  };
  using Blocks = std::map<uint32_t, Block>;

  // Sets the commit state of the pages of `block` that [address, address + length) touches; the runs of
  // pages whose state changed go to *changed (may be null). False when the range is empty or leaves the
  // block. Called with the mutex held.
  bool MarkPages(Blocks::iterator block, uint32_t address, uint64_t length, bool committed,
                 std::vector<Span>* changed);

  bool Place(uint32_t low, uint32_t high, uint32_t size, uint32_t alignment, bool top_down,
             uint32_t* out) const;

  HeapDescriptor descriptor_;
  uint32_t range_size_;
  mutable std::mutex mutex_;
  Blocks blocks_;
};

// The runtime's guest memory: the 4 GiB guest space plus a host-only view of the 512 MiB of physical
// memory at virtual_membase() + 4 GiB. Guest addresses below 0x10000 are reserved from the start. Laid over the external arena when one is set; otherwise it
// reserves its own (read-write, not aliased).
class Memory {
 public:
  Memory();
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  uint8_t* virtual_membase() const { return base_; }
  uint8_t* physical_membase() const { return base_ + 0x100000000ull; }
  bool owns_reservation() const { return owned_; }

  template <typename T = uint8_t>
  T* TranslateVirtual(uint32_t guest_address) const {
    return reinterpret_cast<T*>(base_ + guest_address);
  }

  // The heap that serves a guest address; the physical windows from 0xA0000000 up are served by
  // the physical heap. Null for the 16 MiB at 0x7F000000.
  Heap* LookupHeap(uint32_t guest_address);
  Heap& virtual_heap_4k() { return *heaps_[0]; }
  Heap& virtual_heap_64k() { return *heaps_[1]; }
  Heap& executable_heap_64k() { return *heaps_[2]; }
  Heap& executable_heap_4k() { return *heaps_[3]; }
  Heap& physical_heap() { return *heaps_[4]; }

 private:
  uint8_t* base_ = nullptr;
  bool owned_ = false;
  std::unique_ptr<Heap> heaps_[5];
};

}  // namespace rex::memory
