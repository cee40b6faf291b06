// Guest memory of the runtime: laid over the host's arena when one is set, placement asked from the
// host's heap authority when one is installed.
#include <rex/memory.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "guest_threads.h"

namespace rex::memory {
namespace {

// Size of the host reservation made when no external arena is set. The destructor unmaps exactly
// this size, so the two must stay equal.
constexpr uint64_t kReservationSize = 0x120000000ull;
// Length of the fixed block the constructor places at guest address 0 in heaps_[0]. It is a whole
// number of that heap's 0x1000 pages, so rounding leaves it at 0x10000.
constexpr uint32_t kNullGuardSize = 0x10000;

// Guards g_external_arena only. The authority pointer is atomic and is read without this lock.
std::mutex g_config_mutex;
ExternalArena g_external_arena;
// Each Heap method loads this once per call, so a concurrent SetHeapAuthority takes effect from
// the next call on.
std::atomic<HeapAuthority*> g_authority{nullptr};

// Both helpers need a power-of-two alignment: AlignUp(0x1001, 0x1000) = 0x2000 and
// AlignDown(0x1FFF, 0x1000) = 0x1000. Working in 64 bits keeps rounding near 0xFFFFFFFF from
// wrapping to 0.
uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }
uint64_t AlignDown(uint64_t value, uint64_t alignment) { return value & ~(alignment - 1); }

// The block of `blocks` holding address, or end().
template <typename Blocks>
auto Holding(Blocks& blocks, uint32_t address) -> decltype(blocks.begin()) {
  // upper_bound finds the first block starting after address, so only its predecessor can contain
  // it. The unsigned difference tests address < start + size without overflow: for a block at
  // 0x1000 of size 0x2000, 0x2FFF is held and 0x3000 is not.
  auto next = blocks.upper_bound(address);
  if (next == blocks.begin()) return blocks.end();
  auto block = std::prev(next);
  return address - block->first < block->second.size ? block : blocks.end();
}

// Takes the larger of the request and the page, falling back to the page when that is not a power
// of two. With 0x1000 pages, a request of 0x3000 gives 0x1000, 0x10000 gives 0x10000, and 0 gives
// 0x1000.
uint32_t EffectiveAlignment(uint32_t requested, uint32_t page) {
  uint32_t a = requested > page ? requested : page;
  return (a & (a - 1)) == 0 ? a : page;
}

}  // namespace

// Memory reads the arena once, in its constructor, so only Memory objects built after this call
// use it.
void SetExternalArena(const ExternalArena& arena) {
  std::lock_guard lock(g_config_mutex);
  g_external_arena = arena;
}

// Only the pointer is stored. The object must stay alive as long as any Heap call may load it.
void SetHeapAuthority(HeapAuthority* authority) { g_authority.store(authority); }

Heap::Heap(const HeapDescriptor& descriptor, uint32_t range_size)
    : descriptor_(descriptor), range_size_(range_size) {}

// high is inclusive, so range_start + range_size_ - 1 is the heap's last byte and the whole range
// is searched.
bool Heap::Alloc(uint32_t size, uint32_t alignment, bool top_down, uint32_t* out) {
  return AllocRange(range_start(), range_start() + range_size_ - 1, size, alignment, top_down, out);
}

bool Heap::AllocRange(uint32_t low, uint32_t high, uint32_t size, uint32_t alignment, bool top_down,
                      uint32_t* out) {
  // Rounds to whole pages in 64 bits before the range check, so a size near 4 GiB is refused
  // instead of wrapping to a small block. A zero size is refused too.
  const uint64_t rounded64 = AlignUp(size, page_size());
  if (size == 0 || rounded64 > range_size_) return false;
  const uint32_t rounded = static_cast<uint32_t>(rounded64);
  std::lock_guard lock(mutex_);
  uint32_t start = 0;
  HeapAuthority* authority = g_authority.load();
  // A handling authority decides placement and the registry only records its answer. Otherwise
  // Place runs first fit over blocks_.
  if (authority && authority->Handles(descriptor_)) {
    if (!authority->AllocRange(descriptor_, low, high, rounded, alignment, top_down, &start)) return false;
  } else if (!Place(low, high, rounded, alignment, top_down, &start)) {
    return false;
  }
  // insert_or_assign replaces any record already keyed at start.
  blocks_.insert_or_assign(start, Block(rounded, page_size()));
  *out = start;
  return true;
}

bool Heap::AllocFixed(uint32_t start, uint32_t size) {
  // The start must be page-aligned while the size is rounded up, so AllocFixed(0, 1) reserves one
  // full page.
  if (size == 0 || start % page_size() != 0) return false;
  const uint64_t rounded = AlignUp(size, page_size());
  const uint64_t end = uint64_t{range_start()} + range_size_;
  if (start < range_start() || start + rounded > end) return false;
  std::lock_guard lock(mutex_);
  HeapAuthority* authority = g_authority.load();
  if (authority && authority->Handles(descriptor_)) {
    if (!authority->AllocFixed(descriptor_, start, static_cast<uint32_t>(rounded))) return false;
  } else {
    // The first block at or after start must begin at or past start + rounded, and the block
    // before it must end at or before start.
    auto next = blocks_.lower_bound(start);
    if (next != blocks_.end() && next->first < start + rounded) return false;
    if (next != blocks_.begin()) {
      auto prev = std::prev(next);
      if (uint64_t{prev->first} + prev->second.size > start) return false;
    }
  }
  // The block is recorded even when the authority placed it, so QuerySize, Query and the
  // page-state methods behave the same either way.
  blocks_.insert_or_assign(start, Block(static_cast<uint32_t>(rounded), page_size()));
  return true;
}

// Only an exact block start matches. An address inside a block gives 0, as does an unknown one.
uint32_t Heap::QuerySize(uint32_t start) const {
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(start);
  return it == blocks_.end() ? 0 : it->second.size;
}

// Only a block's start releases it. The record is erased before the authority hears of it, and
// size may be null.
bool Heap::Release(uint32_t start, uint32_t* size) {
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(start);
  if (it == blocks_.end()) return false;
  if (size) *size = it->second.size;
  blocks_.erase(it);
  HeapAuthority* authority = g_authority.load();
  if (authority && authority->Handles(descriptor_)) authority->Release(descriptor_, start);
  return true;
}

bool Heap::Query(uint32_t address, Region* out) const {
  const uint64_t range_end = uint64_t{range_start()} + range_size_;
  // Outside the heap's range the query fails. Inside, a free address yields the gap from its page
  // up to the next block or the range end.
  if (address < range_start() || address >= range_end) return false;
  Region region;
  // Size counts from the address's page. With 0x1000 pages, address 0x12345 in a block at 0x10000
  // of size 0x8000 gives base 0x12000 and size 0x6000.
  region.base = static_cast<uint32_t>(AlignDown(address, page_size()));
  std::lock_guard lock(mutex_);
  uint64_t end = range_end;
  if (auto block = Holding(blocks_, address); block != blocks_.end()) {
    region.allocation_base = block->first;
    region.protection = block->second.protection;
    region.allocated = true;
    // This reports whether any page of the whole block is committed, not whether the queried page
    // is.
    region.committed = block->second.committed_pages > 0;
    end = uint64_t{block->first} + block->second.size;
  } else if (auto next = blocks_.upper_bound(address); next != blocks_.end()) {
    end = next->first;
  }
  region.size = static_cast<uint32_t>(end - region.base);
  *out = region;
  return true;
}

// Acts on the whole holding block, whatever offset address has: the protection is replaced and
// every page is set to committed.
bool Heap::SetState(uint32_t address, uint32_t protection, bool committed) {
  std::lock_guard lock(mutex_);
  auto block = Holding(blocks_, address);
  if (block == blocks_.end()) return false;
  block->second.protection = protection;
  return MarkPages(block, block->first, block->second.size, committed, nullptr);
}

// The protection changes only when the page range fits the block. fresh receives the pages that
// were not committed before, merged into spans.
bool Heap::Commit(uint32_t address, uint32_t length, uint32_t protection, std::vector<Span>* fresh) {
  std::lock_guard lock(mutex_);
  auto block = Holding(blocks_, address);
  if (block == blocks_.end() || !MarkPages(block, address, length, true, fresh)) return false;
  block->second.protection = protection;
  return true;
}

bool Heap::Decommit(uint32_t address, uint32_t length) {
  std::lock_guard lock(mutex_);
  auto block = Holding(blocks_, address);
  return block != blocks_.end() && MarkPages(block, address, length, false, nullptr);
}

bool Heap::MarkPages(Blocks::iterator it, uint32_t address, uint64_t length, bool committed,
                     std::vector<Span>* changed) {
  // The bound test runs before the loop, so a range past the block's last page changes nothing.
  // committed_pages tracks how many entries in pages are true.
  if (length == 0) return false;
  const uint32_t block_start = it->first;
  Block& block = it->second;
  // first rounds down and end rounds up. For a block at 0x1000 with 0x1000 pages, address 0x1800
  // and length 0x1000 give first 0 and end 2, so two pages are marked.
  const uint64_t first = (address - block_start) / page_size();
  const uint64_t end = AlignUp(uint64_t{address} - block_start + length, page_size()) / page_size();
  if (end > block.pages.size()) return false;
  for (uint64_t page = first; page < end; ++page) {
    if (block.pages[page] == committed) continue;
    block.pages[page] = committed;
    if (committed) {
      ++block.committed_pages;
    } else {
      --block.committed_pages;
    }
    if (!changed) continue;
    const uint32_t at = block_start + static_cast<uint32_t>(page) * page_size();
    // A page directly after the last span extends it: three fresh pages in a row make one span. An
    // already-set page in between starts a new span.
    if (!changed->empty() && changed->back().start + changed->back().size == at) {
      changed->back().size += page_size();
    } else {
      changed->push_back({at, page_size()});
    }
  }
  return true;
}

// First fit over the registry, bottom-up or top-down, inside [low, high].
bool Heap::Place(uint32_t low, uint32_t high, uint32_t size, uint32_t alignment, bool top_down,
                 uint32_t* out) const {
  const uint64_t align = EffectiveAlignment(alignment, page_size());
  // lo is the later of low and the range start, aligned up. hi is one past the last allowed byte,
  // computed in 64 bits so high = 0xFFFFFFFF does not wrap, and capped at the range end.
  uint64_t lo = AlignUp(low > range_start() ? low : range_start(), align);
  const uint64_t range_end = uint64_t{range_start()} + range_size_;
  const uint64_t hi = uint64_t{high} + 1 < range_end ? uint64_t{high} + 1 : range_end;
  if (lo >= hi || hi - lo < size) return false;
  // Gaps between blocks, in address order: [gap_start, gap_end).
  uint64_t best = 0;
  bool found = false;
  uint64_t gap_start = lo;
  // Checks the gap [gap_start, min(gap_end, hi)). Bottom-up keeps the first fit at its aligned
  // start; top-down overwrites best with each fitting gap's highest aligned start. Example, 0x1000
  // pages, range [0, 0x10000), one block at 0x8000 of size 0x2000, size 0x1000, top-down:
  // candidates 0x7000 then 0xF000, so 0xF000 wins.
  auto consider = [&](uint64_t gap_end) {
    gap_end = gap_end < hi ? gap_end : hi;
    if (gap_end <= gap_start || gap_end - gap_start < size) return;
    uint64_t candidate = top_down ? AlignDown(gap_end - size, align) : AlignUp(gap_start, align);
    if (candidate < gap_start || candidate + size > gap_end) return;
    if (!found || top_down) best = candidate;
    found = true;
  };
  for (const auto& [start, block] : blocks_) {
    const uint32_t block_size = block.size;
    // Blocks wholly below the current gap are skipped. The walk stops at the first block starting
    // at or past hi.
    if (uint64_t{start} + block_size <= gap_start) continue;
    if (start >= hi) break;
    consider(start);
    if (found && !top_down) break;
    gap_start = std::max<uint64_t>(gap_start, uint64_t{start} + block_size);
  }
  // The trailing gap up to hi is checked when bottom-up found nothing, and always when top-down,
  // since it is the highest.
  if (!found || top_down) consider(hi);
  if (found) *out = static_cast<uint32_t>(best);
  return found;
}

Memory::Memory() {
  ExternalArena arena;
  {
    std::lock_guard lock(g_config_mutex);
    arena = g_external_arena;
  }
  // An external arena is used as is and never unmapped here. Otherwise the reservation is
  // anonymous with MAP_NORESERVE, so host pages are backed only when touched.
  if (arena.base) {
    base_ = arena.base;
  } else {
    void* p = mmap(nullptr, kReservationSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      // Nothing can run without guest memory: the process ends with the reason and a failure status,
      // before any guest code or guest thread exists.
      std::perror("rex::memory: reserving guest memory");
      std::fflush(nullptr);
      std::_Exit(1);
    }
    base_ = static_cast<uint8_t*>(p);
    owned_ = true;
  }
  // Heap ranges: 0 covers 0x00000000–0x3FFFFFFF, 1 covers 0x40000000–0x7EFFFFFF, 2 covers
  // 0x80000000–0x8FFFFFFF and 3 covers 0x90000000–0x9FFFFFFF. LookupHeap's bounds follow these
  // sizes.
  heaps_[0] = std::make_unique<Heap>(HeapDescriptor{0x00000000, 0x1000, 0}, 0x40000000);
  heaps_[1] = std::make_unique<Heap>(HeapDescriptor{0x40000000, 0x10000, 0}, 0x3F000000);
  heaps_[2] = std::make_unique<Heap>(HeapDescriptor{0x80000000, 0x10000, 0}, 0x10000000);
  heaps_[3] = std::make_unique<Heap>(HeapDescriptor{0x90000000, 0x1000, 0}, 0x10000000);
  heaps_[4] = std::make_unique<Heap>(HeapDescriptor{0x00000000, 0x1000, 1}, 0x20000000);
  // The console never hands out its first 64 KiB, so that a guest null pointer never points into a block.
  heaps_[0]->AllocFixed(0, kNullGuardSize);
}

Memory::~Memory() {
  kernel::ForgetProcessRecord(this);
  // A guest thread the game left waiting at exit still reads its objects here (its waits look again every
  // millisecond): while one runs, the guest memory stays for the rest of the process.
  if (owned_ && !kernel::GuestThreadsRunning()) munmap(base_, kReservationSize);
}

Heap* Memory::LookupHeap(uint32_t guest_address) {
  // Addresses 0x7F000000–0x7FFFFFFF belong to no heap and give nullptr. Everything from 0xA0000000
  // up goes to heaps_[4].
  if (guest_address < 0x40000000) return heaps_[0].get();
  if (guest_address < 0x7F000000) return heaps_[1].get();
  if (guest_address < 0x80000000) return nullptr;
  if (guest_address < 0x90000000) return heaps_[2].get();
  if (guest_address < 0xA0000000) return heaps_[3].get();
  return heaps_[4].get();
}

}  // namespace rex::memory
