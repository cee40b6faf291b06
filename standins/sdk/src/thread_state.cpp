/*
 * Each ThreadState owns a guest context starting with r1 at its stack and r13 at its PCR, and Bind
 * makes it the calling thread's state for Get.
 */
#include <rex/runtime/thread_state.h>

namespace rex::runtime {
namespace {
thread_local ThreadState* tl_bound = nullptr;
}  // namespace

ThreadState::ThreadState(uint32_t thread_id, uint32_t stack, uint32_t pcr, memory::Memory* memory)
    : thread_id_(thread_id), memory_(memory), context_(std::make_unique<PPCContext>()) {
  context_->r1.u64 = stack;
  context_->r13.u64 = pcr;
}

ThreadState::~ThreadState() {
  // tl_bound is per thread, so this clears only the destroying thread's binding.
  if (tl_bound == this) tl_bound = nullptr;
}

void ThreadState::Bind(ThreadState* state) { tl_bound = state; }

ThreadState* ThreadState::Get() { return tl_bound; }

}  // namespace rex::runtime
