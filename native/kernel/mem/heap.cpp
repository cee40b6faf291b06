/*
 * A page-granular allocator whose registry maps each block's start to its Block, all behind one
 * mutex. The allocation paths round sizes up to the heap page, find or check a free gap, and
 * register the block. Alloc and AllocFixed set host protection only after releasing the lock.
 * Commit, Decommit and Protect act on a range that must lie inside a single registered block.
 * Release removes a block, discards its pages and makes them inaccessible. Host-side work is
 * widened to 4 KiB host pages.
 */
#include "kernel/mem/heap.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <iterator>

namespace zq6k::mem {
namespace {

constexpr uint64_t kHostPage = 4096;

// Alignment must be nonzero; for example, AlignUp(5000, 4096) = 9095 / 4096 * 4096 = 8192.
uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }
uint64_t AlignDown(uint64_t value, uint64_t alignment) { return value / alignment * alignment; }

int HostProtection(uint32_t protection) {
  if (protection == 0) return PROT_NONE;
  if (protection == 1) return PROT_READ;
  return PROT_READ | PROT_WRITE;
}

}  // namespace

Heap::Heap(uint8_t* host, uint32_t range_start, uint32_t range_size, uint32_t page_size, bool top_down,
           bool host_view, int64_t fd, int64_t file_delta, bool external_pages)
    : host_(host),
      range_start_(range_start),
      range_size_(range_size),
      page_size_(page_size),
      top_down_(top_down),
      fixed_protections_(host_view || external_pages),
      fd_(fd),
      file_delta_(file_delta),
      external_pages_(external_pages) {}

// The result is at least a page, and a request that is not a power of two falls back to the page
// size. With 4 KiB pages, 0x3000 gives 0x1000 and 0x10000 stays 0x10000.
uint64_t Heap::EffectiveAlignment(uint64_t requested) const {
  const uint64_t alignment = std::max<uint64_t>(requested, page_size_);
  return (alignment & (alignment - 1)) == 0 ? alignment : page_size_;
}

uint64_t Heap::RoundToPage(uint64_t size) const { return AlignUp(size, page_size_); }

bool Heap::FindGap(uint64_t size, uint64_t alignment, uint64_t low, uint64_t high, bool top_down,
                   uint32_t* out) const {
  if (!top_down) {
    // upper_bound gives the first block starting after low; the block before it may still cover
    // low, so low is moved to its end. A low above 32 bits has no block after it.
    auto next = low > UINT32_MAX ? registry_.end() : registry_.upper_bound(static_cast<uint32_t>(low));
    if (next != registry_.begin()) {
      const Block& before = std::prev(next)->second;
      low = std::max<uint64_t>(low, uint64_t{before.start} + before.size);
    }
    // Walks the blocks in address order and tries the aligned start of each gap. With low 0x1000,
    // size 0x1000 and a block at 0x2000, the candidate 0x1000 ends at 0x2000 and fits.
    for (;; ++next) {
      const uint64_t candidate = AlignUp(low, alignment);
      if (next == registry_.end()) {
        if (candidate + size > high) return false;
        *out = static_cast<uint32_t>(candidate);
        return true;
      }
      const Block& block = next->second;
      if (candidate + size <= std::min<uint64_t>(high, block.start)) {
        *out = static_cast<uint32_t>(candidate);
        return true;
      }
      // Once a block starts at or past high, no later gap lies inside the window.
      if (block.start >= high) return false;
      low = std::max<uint64_t>(low, uint64_t{block.start} + block.size);
    }
  }
  // Top-down: blocks starting at or above the ceiling are skipped, so begin below high.
  uint64_t ceiling = high;
  // lower_bound(high) is the first block starting at or above high, so stepping back visits blocks
  // below high from the top down.
  auto it = high > UINT32_MAX ? registry_.end() : registry_.lower_bound(static_cast<uint32_t>(high));
  while (it != registry_.begin()) {
    const Block& block = (--it)->second;
    const uint64_t block_end = uint64_t{block.start} + block.size;
    // Guards the unsigned subtraction below against wrapping when the ceiling is lower than size.
    if (ceiling >= size) {
      const uint64_t candidate = AlignDown(ceiling - size, alignment);
      // The highest aligned start under the ceiling is taken only if it clears the block and low.
      // A block that straddles the ceiling fails block_end <= ceiling, and the ceiling drops to
      // its start.
      if (block_end <= ceiling && candidate >= low && candidate >= block_end) {
        *out = static_cast<uint32_t>(candidate);
        return true;
      }
    }
    // A block reaching down to low leaves no room beneath it.
    if (block.start <= low) return false;
    ceiling = block.start;
  }
  // The last gap to try lies between low and the lowest ceiling.
  if (ceiling < low + size) return false;
  const uint64_t candidate = AlignDown(ceiling - size, alignment);
  if (candidate < low) return false;
  *out = static_cast<uint32_t>(candidate);
  return true;
}

// The caller holds the mutex. An uncommitted block records protection 0 whatever was asked for,
// and reserved_ counts the rounded size.
void Heap::Insert(uint32_t start, uint32_t size, uint32_t protection, bool commit) {
  registry_[start] = Block{start, size, commit ? protection : 0, commit};
  reserved_ += size;
  peak_reserved_ = std::max(peak_reserved_, reserved_);
}

// high is inclusive, hence the +1, and the window is clamped to the heap's range. For a heap at
// 0x40000000 of size 0x40000000, low 0 and high 0xFFFFFFFF give [0x40000000, 0x80000000).
bool Heap::AllocRange(uint32_t low, uint32_t high, uint32_t size, uint32_t alignment, bool top_down,
                      uint32_t* out) {
  if (size == 0) return false;
  const uint64_t align = EffectiveAlignment(alignment);
  const uint64_t rounded = RoundToPage(size);
  const uint64_t window_start = std::max<uint64_t>(AlignUp(low, align), range_start_);
  const uint64_t window_end = std::min<uint64_t>(range_end(), uint64_t{high} + 1);
  // The quick size check runs before the lock is taken.
  if (window_end <= window_start || window_end - window_start < rounded) return false;
  std::lock_guard lock(mutex_);
  uint32_t start = 0;
  if (!FindGap(rounded, align, window_start, window_end, top_down, &start)) return false;
  Insert(start, static_cast<uint32_t>(rounded), 0, false);
  *out = start;
  return true;
}

bool Heap::Alloc(uint32_t size, uint32_t alignment, uint32_t protection, bool commit, uint32_t* out) {
  const uint64_t rounded = RoundToPage(size);
  if (size == 0 || rounded > range_size_) return false;
  const uint64_t align = EffectiveAlignment(alignment);
  uint32_t start = 0;
  {
    std::lock_guard lock(mutex_);
    if (!FindGap(rounded, align, range_start_, range_end(), top_down_, &start)) return false;
    Insert(start, static_cast<uint32_t>(rounded), protection, commit);
  }
  // Runs outside the lock; the block is already registered, so no other allocation can take the
  // range.
  if (commit) Apply(start, static_cast<uint32_t>(rounded), protection);
  *out = start;
  return true;
}

bool Heap::AllocFixed(uint32_t start, uint32_t size, uint32_t protection, bool commit) {
  const uint64_t rounded = RoundToPage(size);
  // start + rounded is computed in 64 bits, so a block ending at the top of the address space
  // cannot wrap.
  if (size == 0 || start % page_size_ != 0 || start < range_start_ || start + rounded > range_end()) {
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    auto next = registry_.lower_bound(start);
    // Refused when the next block starts before the new end, or when the block before reaches past
    // start.
    if (next != registry_.end() && next->second.start < start + rounded) return false;
    if (next != registry_.begin()) {
      const Block& before = std::prev(next)->second;
      if (uint64_t{before.start} + before.size > start) return false;
    }
    Insert(start, static_cast<uint32_t>(rounded), protection, commit);
  }
  if (commit) Apply(start, static_cast<uint32_t>(rounded), protection);
  return true;
}

// The caller holds the mutex. The block taken is the last one starting at or below address, and
// the whole rounded range must end within it.
Block* Heap::Containing(uint32_t address, uint32_t size) {
  auto it = registry_.upper_bound(address);
  if (it == registry_.begin()) return nullptr;
  Block& block = std::prev(it)->second;
  if (address + RoundToPage(size) > uint64_t{block.start} + block.size) return nullptr;
  return &block;
}

bool Heap::Query(uint32_t address, Block* out) const {
  std::lock_guard lock(mutex_);
  auto it = registry_.upper_bound(address);
  if (it == registry_.begin()) return false;
  const Block& block = std::prev(it)->second;
  if (address >= uint64_t{block.start} + block.size) return false;
  *out = block;
  return true;
}

bool Heap::Commit(uint32_t address, uint32_t size, uint32_t protection) {
  std::lock_guard lock(mutex_);
  Block* block = Containing(address, size);
  if (!block) return false;
  Apply(address, size, protection);
  // The flag and protection are set for the whole block even when only part of it was committed.
  block->committed = true;
  block->protection = protection;
  return true;
}

bool Heap::Decommit(uint32_t address, uint32_t size) {
  std::lock_guard lock(mutex_);
  Block* block = Containing(address, size);
  if (!block) return false;
  // With fixed protections, the pages are neither discarded nor protected.
  if (!fixed_protections_) {
    Zero(address, size);
    Apply(address, size, 0);
  }
  // The block counts as uncommitted only when exactly the whole block is decommitted.
  if (address == block->start && RoundToPage(size) == block->size) block->committed = false;
  return true;
}

bool Heap::Protect(uint32_t address, uint32_t size, uint32_t protection) {
  std::lock_guard lock(mutex_);
  Block* block = Containing(address, size);
  if (!block) return false;
  Apply(address, size, protection);
  block->protection = protection;
  return true;
}

bool Heap::Release(uint32_t start, uint32_t* size) { return Release(start, size, nullptr); }

bool Heap::Release(uint32_t start, uint32_t* size, const std::function<void(uint32_t, uint32_t)>& while_held) {
  std::lock_guard lock(mutex_);
  auto it = registry_.find(start);
  // Only a block starting exactly at start is released; an address inside a block is refused.
  if (it == registry_.end()) return false;
  const uint32_t block_size = it->second.size;
  if (while_held) while_held(start, block_size);
  registry_.erase(it);
  if (size) *size = block_size;
  // Discarding and protecting happen after the erase but still under the lock, so no allocation
  // can hand out the range before its pages are cleared.
  Zero(start, block_size);
  Apply(start, block_size, 0);
  reserved_ -= block_size;
  return true;
}

void Heap::Zero(uint32_t address, uint32_t size) {
  if (external_pages_) return;
  // Widened to host pages. In a 4 KiB heap, address 0x1800 with size 0x800 rounds to end 0x2800,
  // which becomes begin 0x1000 and length 0x2000.
  const uint64_t begin = AlignDown(address, kHostPage);
  const uint64_t length = AlignUp(uint64_t{address} + RoundToPage(size), kHostPage) - begin;
  madvise(host_ + begin, length, MADV_DONTNEED);
  // On a shared file mapping, MADV_DONTNEED only drops this mapping's pages. Punching a hole in
  // the file makes every aliasing view read zeros.
  if (fd_ >= 0) {
    fallocate(static_cast<int>(fd_), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
              static_cast<off_t>(file_delta_ + static_cast<int64_t>(begin)), static_cast<off_t>(length));
  }
}

void Heap::Apply(uint32_t address, uint32_t size, uint32_t protection) {
  if (fixed_protections_) return;
  const uint64_t begin = AlignDown(address, kHostPage);
  const uint64_t length = AlignUp(uint64_t{address} + RoundToPage(size), kHostPage) - begin;
  // The process's own mprotect (native/render/write_watch_interposers.cpp) first drops the renderer's
  // write watch of these pages, which the new protection would otherwise end unseen.
  mprotect(host_ + begin, length, HostProtection(protection));
}

size_t Heap::blocks() const {
  std::lock_guard lock(mutex_);
  return registry_.size();
}

uint64_t Heap::reserved_bytes() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

uint64_t Heap::peak_reserved_bytes() const {
  std::lock_guard lock(mutex_);
  return peak_reserved_;
}

}  // namespace zq6k::mem
