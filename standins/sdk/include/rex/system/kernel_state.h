// The SDK runtime's kernel state: the process-wide owner of the emulated console's objects.
#pragma once

#include <atomic>
#include <cstdint>

namespace rex::memory {
class Memory;
}

namespace rex::system {

class AchievementManager;

class KernelState {
 public:
  // The first kernel state made becomes the process-wide one until it is destroyed.
  explicit KernelState(memory::Memory* memory);
  ~KernelState();
  KernelState(const KernelState&) = delete;
  KernelState& operator=(const KernelState&) = delete;

  // The guest memory; null when the runtime has none.
  memory::Memory* memory() const { return memory_; }

  // Ends the running title's guest threads; returns promptly.
  void TerminateTitle();
  AchievementManager* achievement_manager();

  // The running title's id from its executable image; 0 before an image was loaded.
  uint32_t title_id() const { return title_id_.load(std::memory_order_acquire); }
  void set_title_id(uint32_t title_id) { title_id_.store(title_id, std::memory_order_release); }

 private:
  memory::Memory* memory_;
  std::atomic<uint32_t> title_id_{0};
};

// The process-wide kernel state, or null before the runtime made one.
KernelState* kernel_state();

}  // namespace rex::system
