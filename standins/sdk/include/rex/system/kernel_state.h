// The SDK runtime's kernel state: the process-wide owner of the emulated console's objects.
#pragma once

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

 private:
  memory::Memory* memory_;
};

// The process-wide kernel state, or null before the runtime made one.
KernelState* kernel_state();

}  // namespace rex::system
