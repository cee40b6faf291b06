// Runs translated guest functions by guest address, for the runtime's own callers of guest code (the
// audio system's render-driver callbacks).
#pragma once

#include <cstdint>

#include <rex/ppc.h>

namespace rex::memory {
class Memory;
}

namespace rex::runtime {

class FunctionDispatcher {
 public:
  explicit FunctionDispatcher(memory::Memory* memory) : memory_(memory) {}

  memory::Memory* memory() const { return memory_; }
  // Runs the guest function at guest_address with ctx (its arguments in r3 up, its results left there);
  // false, running nothing, when the image has no function at that address.
  bool Execute(PPCContext& ctx, uint32_t guest_address) const;

 private:
  memory::Memory* memory_;
};

}  // namespace rex::runtime
