// The game module's description of its recompiled image, handed to the SDK runtime at set-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rex/ppc.h>

namespace rex {
namespace system {
class KernelState;
}

// One translated function: its guest address and the host code that runs it.
struct PPCFuncMapping {
  uint32_t guest;
  PPCFunc* host;
};

// Plain data, copied by value into the application.
struct PPCImageInfo {
  uint32_t image_base;
  uint32_t image_size;
  uint32_t code_base;
  uint32_t code_size;
  uint32_t entry_point;                        // guest address of the image's entry function
  const PPCFuncMapping* functions;             // ascending by guest address
  size_t function_count;
  void (*post_setup)(system::KernelState*);    // optional; run once right after the runtime's set-up
  bool rexcrt_heap;                            // the C-runtime heap is set up after the image loads
};

}  // namespace rex
