/*
 * Answers the SDK runtime's heap requests by routing each heap descriptor to one of the five Heaps
 * laid over the arena, and counts successes, fixed allocations, releases and refusals in relaxed
 * atomics. A background thread prints a statistics line every 10 s until the destructor sets stop_
 * and wakes it.
 */
#include "kernel/mem/heap_authority.h"

#include <chrono>
#include <cstdio>

#include "os/thread_start.h"

namespace zq6k::mem {

// memory_ is declared before statistics_, so it is built before the thread that reads it starts.
NativeHeapAuthority::NativeHeapAuthority(Arena* arena)
    : memory_(Memory::Over(arena)),
      statistics_(zq6os::StartOptionalThread("HEAPS statistics thread", [this] { RunStatistics(); })) {}

NativeHeapAuthority::~NativeHeapAuthority() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (statistics_.joinable()) statistics_.join();
}

// A physical descriptor is handled only at range start 0, and range start 0 only with 4096-byte
// pages. Any other descriptor routes to null, which Handles reports as false.
Heap* NativeHeapAuthority::Route(const rex::memory::HeapDescriptor& heap) const {
  if (heap.physical) return heap.range_start == 0 ? &memory_->physical_heap() : nullptr;
  switch (heap.range_start) {
    case 0x80000000: return &memory_->executable_heap_64k();
    case 0x90000000: return &memory_->executable_heap_4k();
    case 0x40000000: return &memory_->heap_64k();
    case 0x00000000: return heap.page_size == 4096 ? &memory_->heap_4k() : nullptr;
    default: return nullptr;
  }
}

bool NativeHeapAuthority::Handles(const rex::memory::HeapDescriptor& heap) { return Route(heap) != nullptr; }

bool NativeHeapAuthority::AllocRange(const rex::memory::HeapDescriptor& heap, uint32_t low, uint32_t high,
                                     uint32_t size, uint32_t alignment, bool top_down, uint32_t* out) {
  Heap* target = Route(heap);
  if (!target || !target->AllocRange(low, high, size, alignment, top_down, out)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  allocations_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool NativeHeapAuthority::AllocFixed(const rex::memory::HeapDescriptor& heap, uint32_t start, uint32_t size) {
  Heap* target = Route(heap);
  // The block is reserved uncommitted, so Insert records protection 0 despite the 3 passed here.
  if (!target || !target->AllocFixed(start, size, 3, false)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  fixed_allocations_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void NativeHeapAuthority::Release(const rex::memory::HeapDescriptor& heap, uint32_t start) {
  Heap* target = Route(heap);
  if (!target) return;
  target->Release(start, nullptr);
  // Counted whether or not a block started at start.
  releases_.fetch_add(1, std::memory_order_relaxed);
}

std::string NativeHeapAuthority::StatisticsLine(int seconds) const {
  char line[512];
  std::snprintf(line, sizeof line,
                "HEAPS T+%ds native allocations %llu (fixed %llu), releases %llu, refused %llu | live blocks: "
                "4K %zu, 64K %zu, xex %zu+%zu, physical %zu (%.1f MB)",
                seconds, static_cast<unsigned long long>(allocations_.load()),
                static_cast<unsigned long long>(fixed_allocations_.load()),
                static_cast<unsigned long long>(releases_.load()), static_cast<unsigned long long>(refused_.load()),
                memory_->heap_4k().blocks(), memory_->heap_64k().blocks(), memory_->executable_heap_64k().blocks(),
                memory_->executable_heap_4k().blocks(), memory_->physical_heap().blocks(),
                static_cast<double>(memory_->physical_heap().reserved_bytes()) / 1048576.0);
  return line;
}

void NativeHeapAuthority::RunStatistics() {
  const auto started = std::chrono::steady_clock::now();
  std::unique_lock lock(stop_mutex_);
  for (int seconds = 10;; seconds += 10) {
    // Deadlines count from the start, so delays in printing don't shift later lines. A true result
    // means stop_ was set, and the thread returns; a timeout prints the line.
    if (stop_cv_.wait_until(lock, started + std::chrono::seconds(seconds), [this] { return stop_; })) return;
    std::fprintf(stderr, "%s\n", StatisticsLine(seconds).c_str());
  }
}

}  // namespace zq6k::mem
