// Plugs the native heaps into the SDK runtime: the runtime asks where every allocation of its five
// address-space heaps goes; page protections and contents stay with the runtime.
#pragma once

#include <rex/memory.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kernel/mem/memory.h"

namespace zq6k::mem {

class NativeHeapAuthority final : public rex::memory::HeapAuthority {
 public:
  // Lays the heaps over the arena and starts the statistics thread (one line every 10 s).
  explicit NativeHeapAuthority(Arena* arena);
  // Stops the statistics thread; the process-wide authority is never destroyed.
  ~NativeHeapAuthority() override;

  bool Handles(const rex::memory::HeapDescriptor& heap) override;
  bool AllocRange(const rex::memory::HeapDescriptor& heap, uint32_t low, uint32_t high, uint32_t size,
                  uint32_t alignment, bool top_down, uint32_t* out) override;
  bool AllocFixed(const rex::memory::HeapDescriptor& heap, uint32_t start, uint32_t size) override;
  void Release(const rex::memory::HeapDescriptor& heap, uint32_t start) override;

  Memory& memory() const { return *memory_; }
  // The statistics line for T seconds since start, without the line end.
  std::string StatisticsLine(int seconds) const;

 private:
  Heap* Route(const rex::memory::HeapDescriptor& heap) const;
  void RunStatistics();

  std::unique_ptr<Memory> memory_;
  std::atomic<uint64_t> allocations_{0};
  std::atomic<uint64_t> fixed_allocations_{0};
  std::atomic<uint64_t> releases_{0};
  std::atomic<uint64_t> refused_{0};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread statistics_;
};

}  // namespace zq6k::mem
