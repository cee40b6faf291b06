// Per-thread guest state of the SDK runtime: the guest register context a thread runs with.
#pragma once

#include <cstdint>
#include <memory>

#include <rex/ppc.h>

namespace rex::memory {
class Memory;
}

namespace rex::runtime {

class ThreadState {
 public:
  // A zeroed context with r1 = stack (top of the guest stack) and r13 = pcr.
  ThreadState(uint32_t thread_id, uint32_t stack, uint32_t pcr, memory::Memory* memory);
  // A state still bound to the destroying thread is unbound first.
  ~ThreadState();
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  PPCContext* context() { return context_.get(); }
  uint32_t thread_id() const { return thread_id_; }
  memory::Memory* memory() const { return memory_; }

  // Makes state the calling thread's current one (null unbinds).
  static void Bind(ThreadState* state);
  // The calling thread's bound state, or null.
  static ThreadState* Get();

 private:
  uint32_t thread_id_;
  memory::Memory* memory_;
  std::unique_ptr<PPCContext> context_;
};

}  // namespace rex::runtime
