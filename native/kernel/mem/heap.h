// A page-granular range allocator over one guest address range, with a registry of its blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace zq6k::mem {

// Protection values: 0 no access, 1 read-only, anything else read-write.
struct Block {
  uint32_t start = 0;
  uint32_t size = 0;
  uint32_t protection = 0;
  bool committed = false;
};

class Heap {
 public:
  // host: host address of the heap's address 0 (for the physical heap, the host-only physical view).
  // host_view or external_pages make protections fixed (no mprotect); external_pages also means the
  // pages belong to someone else (never discarded). fd (or -1) and file_delta locate the heap's pages
  // in the memory file for hole punching: file offset of address A = file_delta + A.
  Heap(uint8_t* host, uint32_t range_start, uint32_t range_size, uint32_t page_size, bool top_down,
       bool host_view, int64_t fd, int64_t file_delta, bool external_pages);
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  // Searches [low, high) (high exclusive) for size bytes at the alignment; the mutex must be held.
  bool FindGap(uint64_t size, uint64_t alignment, uint64_t low, uint64_t high, bool top_down,
               uint32_t* out) const;
  // Reserves size bytes anywhere in [low, high] (high inclusive), uncommitted, protection 0.
  bool AllocRange(uint32_t low, uint32_t high, uint32_t size, uint32_t alignment, bool top_down,
                  uint32_t* out);
  // Reserves anywhere in the heap, searching in the heap's own direction.
  bool Alloc(uint32_t size, uint32_t alignment, uint32_t protection, bool commit, uint32_t* out);
  bool AllocFixed(uint32_t start, uint32_t size, uint32_t protection, bool commit);
  bool Query(uint32_t address, Block* out) const;
  bool Commit(uint32_t address, uint32_t size, uint32_t protection);
  bool Decommit(uint32_t address, uint32_t size);
  bool Protect(uint32_t address, uint32_t size, uint32_t protection);
  // Removes the block that starts exactly at start; its size goes to *size (may be null).
  bool Release(uint32_t start, uint32_t* size);
  // Release that first calls `while_held(start, size)` under the heap's lock, while the block is still
  // the caller's: what it does to the pages cannot reach a thread that is handed the range next.
  bool Release(uint32_t start, uint32_t* size, const std::function<void(uint32_t, uint32_t)>& while_held);
  // Discards the pages of a range (unless external); no registry change.
  void Zero(uint32_t address, uint32_t size);
  // Sets the host protection of a range (unless fixed); no registry change.
  void Apply(uint32_t address, uint32_t size, uint32_t protection);

  size_t blocks() const;
  uint64_t reserved_bytes() const;
  uint64_t peak_reserved_bytes() const;
  uint8_t* host() const { return host_; }
  uint32_t range_start() const { return range_start_; }
  uint32_t range_size() const { return range_size_; }
  uint64_t range_end() const { return uint64_t{range_start_} + range_size_; }
  uint32_t page_size() const { return page_size_; }
  bool top_down() const { return top_down_; }

 private:
  using Registry = std::map<uint32_t, Block>;

  uint64_t EffectiveAlignment(uint64_t requested) const;
  uint64_t RoundToPage(uint64_t size) const;
  void Insert(uint32_t start, uint32_t size, uint32_t protection, bool commit);
  // The block whose range holds [address, address + size rounded to the page); null when none.
  Block* Containing(uint32_t address, uint32_t size);

  uint8_t* host_;
  uint32_t range_start_;
  uint32_t range_size_;
  uint32_t page_size_;
  bool top_down_;
  bool fixed_protections_;
  int64_t fd_;
  int64_t file_delta_;
  bool external_pages_;
  mutable std::mutex mutex_;
  Registry registry_;
  uint64_t reserved_ = 0;
  uint64_t peak_reserved_ = 0;
};

}  // namespace zq6k::mem
